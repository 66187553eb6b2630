// The assembled demo payload has every entry of the product's payload tree.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "standins/standin_tree.h"

namespace qv6::testing {
namespace {

namespace fs = std::filesystem;

TEST(DemoPayload, HasEveryEntryOfThePayloadTree) {
  const fs::path tree = kDemoPayload;
  ASSERT_TRUE(fs::is_directory(tree));
  // data holds linux_amd64 and nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.parent_path()), fs::directory_iterator()), 1);

  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(tree)) top.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted first. The comparison is exact: an
  // extra entry fails as surely as a missing one.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"marlod", "marlod.toml", "qv6-webrest", "qv6-wrk", "qvseula.pdf", "roots",
                                           "templates"}));
  for (const char* program : {"marlod", "qv6-webrest", "qv6-wrk"}) {
    EXPECT_TRUE(fs::is_regular_file(tree / program));
    EXPECT_EQ(modeOf(tree / program), 0755u) << program;
  }
  // The packaged qv6-wrk must be byte for byte the program the other tests run; the other two are
  // checked for type and mode.
  EXPECT_EQ(readFile(tree / "qv6-wrk"), readFile(kWrk));
  EXPECT_TRUE(readFile(tree / "qvseula.pdf").starts_with("%PDF-1.4\n"));
  EXPECT_TRUE(readFile(tree / "qvseula.pdf").ends_with("%%EOF\n"));

  for (const char* root : {"admin", "setup", "superadmin", "webclient"}) {
    const fs::path dir = tree / "roots" / root;
    SCOPED_TRACE(root);
    for (const char* file : {"index.html", "favicon.ico", "favicon.png", "3rdpartylicenses.txt"}) {
      // This overload of file_size throws when the file is missing, so absence fails the test as
      // well as emptiness.
      EXPECT_GT(fs::file_size(dir / file), 0u) << file;
    }
    int scripts = 0, styles = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      // A name counts when its first and last dots differ: in main.ab12.js they are at 4 and 9,
      // while in main.js both are at 4.
      scripts += name.ends_with(".js") && name.find('.') != name.rfind('.');  // hashed: main.<hash>.js
      styles += name.ends_with(".css");
    }
    EXPECT_GE(scripts, 2);
    EXPECT_GE(styles, 1);
    EXPECT_TRUE(fs::is_directory(dir / "assets/empty"));
    // A copy step that handles files alone would lose an empty folder, so it is checked separately
    // from the zero-byte file below.
    EXPECT_TRUE(fs::is_empty(dir / "assets/empty"));
    EXPECT_TRUE(fs::is_regular_file(dir / "assets/images/placeholder.txt"));
    EXPECT_EQ(fs::file_size(dir / "assets/images/placeholder.txt"), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "assets/icons/ui"));
    EXPECT_TRUE(readFile(dir / "favicon.png").starts_with("\x89PNG\r\n\x1a\n"));
    // The length 4 is needed: built from the bare literal, the string would end at the first NUL
    // and be empty, and every file starts with an empty string.
    EXPECT_TRUE(readFile(dir / "favicon.ico").starts_with(std::string("\0\0\1\0", 4)));
  }

  std::vector<std::string> templates;
  for (const auto& entry : fs::directory_iterator(tree / "templates")) {
    templates.push_back(entry.path().filename().string());
  }
  std::sort(templates.begin(), templates.end());
  // Sorting again makes the exact comparison independent of directory order.
  EXPECT_EQ(templates, (std::vector<std::string>{"notification.html", "notification.txt"}));
  std::string html = readFile(tree / "templates/notification.html");
  for (const char* field : {"{{.ID}}", "{{.CreatedAt}}", "{{.Kind}}", "{{.VirtualSite}}", "{{.NodeID}}", "{{.Subject}}",
                            "{{.Body}}"}) {
    EXPECT_NE(html.find(field), std::string::npos) << field;
  }
  // The size is pinned, so an edit that changes the length of this template must be matched here.
  EXPECT_EQ(fs::file_size(tree / "templates/notification.txt"), 5u);
}

}  // namespace
}  // namespace qv6::testing
