/*
 * Plants a state file through writeStateFile, then spoils the owner or mode of either the folder
 * or the file, one case at a time. After that, readStateFile and writeStateFile must both fail
 * with the same text, the spoiled path followed by the reason. The planted content must outlive
 * the refused write.
 */
#include "host/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/temp_dir.h"

namespace qv6 {
namespace {

using testing::ScopedTempDir;

// State that another user could have written is neither read nor replaced.
TEST(StateFiles, StateAnotherUserCanChangeIsRefused) {
  const struct {
    const char* name;
    std::function<void(const std::string& folder, const std::string& file)> spoil;
    std::string error;  // after the spoiled path
  } cases[] = {
      {"folder of another user", [](const std::string& d, const std::string&) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
       ": owned by user 65534, not by the user running setup"},
      {"folder writable by all", [](const std::string& d, const std::string&) { ASSERT_EQ(::chmod(d.c_str(), 01777), 0); },
       ": writable by group or others (mode 1777)"},
      {"file of another user", [](const std::string&, const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 0), 0); },
       ": owned by user 65534, not by the user running setup"},
      {"file writable by the group", [](const std::string&, const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0620), 0); },
       ": writable by group or others (mode 0620)"},
  };
  // Root is not held back by mode bits, so the refusals below cannot come from the kernel's own
  // permission check.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string folder = dir / "state", file = folder + "/journal.json";
    ASSERT_FALSE(writeStateFile(folder, "journal.json", "planted"));
    ASSERT_TRUE(readStateFile(folder, "journal.json"));
    c.spoil(folder, file);
    // The first word of the case name picks the path the error must name, so a new case has to
    // start with "folder" or "file".
    const std::string spoiled = std::string(c.name).starts_with("folder") ? folder : file;
    auto read = readStateFile(folder, "journal.json");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), spoiled + c.error);
    Error written = writeStateFile(folder, "journal.json", "new");
    EXPECT_EQ(written.text(), spoiled + c.error);
    EXPECT_EQ(testing::readFile(file), "planted");
  }
}

}  // namespace
}  // namespace qv6
