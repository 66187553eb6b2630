// The installation root as a symbolic link to a folder elsewhere: every run
// refuses it at the start, before it changes or removes anything, and
// advises a bind mount, which install and uninstall then serve whole.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "e2e/host.h"
#include "e2e/manifest.h"

namespace qv6::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kRoot = "/opt/Tellurix/ServerV6";
const std::string kDisk = "/opt/bigdisk/ServerV6";  // the "bigger disk"

class LinkedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  }
};

std::vector<std::string> refusal(const std::string& banner, const std::string& target, const std::string& folder) {
  return {banner,
          ":: The installation root " + kRoot + " is a symbolic link to " + target + ", setup cannot continue",
          "!! Setup does not follow a link at the installation root; to keep the installation on another disk, mount "
          "its folder there instead:",
          "!! rm " + kRoot + " && mkdir " + kRoot + " && mount --bind " + folder + " " + kRoot +
              " (and the same bind mount in /etc/fstab), then run setup again"};
}

// An installation moved to the other disk, the root a link to it.
void linkedInstallation(const Host& h) {
  ASSERT_EQ(h.setup({"install"}).status, 0);
  fs::create_directories(fs::path(h.host(kDisk)).parent_path());
  fs::rename(h.host(kRoot), h.host(kDisk));
  fs::create_symlink(kDisk, h.host(kRoot));
}

// Each run meets the link: it is refused right after the banner, nothing is
// written through the link (no keys made on the other disk), nothing is
// removed (the installation behind it keeps its keys and units), exit 1.
TEST_F(LinkedRootTest, EveryRunRefusesALinkedRoot) {
  const std::string installer = "Quorvane v6.2.60 (linux-amd64) Installer";
  const std::string uninstaller = "Quorvane v6.2.60 (linux-amd64) Uninstaller";
  struct Case {
    const char* name;
    std::function<void(const Host&)> arrange;
    std::vector<std::string> args;
    std::vector<std::string> transcript;
  };
  const std::vector<Case> cases = {
      {"a new installation onto an empty folder",
       [](const Host& h) {
         fs::create_directories(h.host(kDisk));
         fs::create_directories(h.host("/opt/Tellurix"));
         fs::create_symlink(kDisk, h.host(kRoot));
       },
       {"install"}, refusal(installer, kDisk, kDisk)},
      {"a repair of a linked installation", linkedInstallation, {"install", "--repair"},
       refusal(installer, kDisk, kDisk)},
      {"an update of a linked installation", linkedInstallation, {"install"}, refusal(installer, kDisk, kDisk)},
      {"the removal of a linked installation", linkedInstallation, {"uninstall", "-s"},
       refusal(uninstaller, kDisk, kDisk)},
      {"a relative link that leads nowhere",
       [](const Host& h) {
         fs::create_directories(h.host("/opt/Tellurix"));
         fs::create_symlink("../bigdisk/missing", h.host(kRoot));
       },
       {"install"}, refusal(installer, "../bigdisk/missing", "../bigdisk/missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    c.arrange(h);
    if (HasFatalFailure()) return;
    const HostManifest before = persistentManifest(h);
    const std::vector<std::string> calls = h.systemctlCalls();
    const std::vector<std::string> active = h.activeUnits();
    RunResult r = h.setup(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(transcript(r.out), c.transcript) << r.out;
    EXPECT_EQ(persistentManifest(h), before);
    EXPECT_EQ(h.systemctlCalls(), calls);
    EXPECT_EQ(h.activeUnits(), active);
    expectLogIntact(h, c.transcript[1].substr(3) +
                           ": setup does not follow a link at the installation root; mount the folder there instead");
  }
}

// The advice holds: with the folder bind-mounted at the root, a new
// installation, an update and the removal act on the other disk, and the
// removal leaves nothing there, keys included, with the mount in place.
TEST_F(LinkedRootTest, ABindMountedRootIsServedWhole) {
  Host h;
  fs::create_directories(h.host(kDisk));
  fs::create_directories(h.host(kRoot));
  const std::string script = "mount --bind " + kDisk + " " + kRoot + " && \"$0\" install > /tmp/install.out && \"$0\" install > /tmp/update.out && "
                             "find " + kDisk + " -name '*.key' > /tmp/keys && \"$0\" uninstall -s; status=$?; find " +
                             kDisk + " > /tmp/after; mountpoint -q " + kRoot + " && echo mounted >> /tmp/after; exit $status";
  RunResult r = h.sandbox().run({"/bin/sh", "-c", script, h.sandbox().exe()}, {.env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(readText(h.host("/tmp/install.out")).find("Success!"), std::string::npos);
  EXPECT_NE(readText(h.host("/tmp/update.out")).find("Maintenance completed successfully."), std::string::npos);
  EXPECT_NE(readText(h.host("/tmp/keys")), "") << "the installation's keys were made on the other disk";
  EXPECT_EQ(transcript(r.out).back(), "Uninstallation completed successfully.") << r.out;
  EXPECT_EQ(readText(h.host("/tmp/after")), kDisk + "\nmounted\n");
  EXPECT_FALSE(fs::exists(h.host("/etc/systemd/system/qv6-webrest.service")));
  EXPECT_FALSE(fs::exists(h.host("/etc/systemd/system/qv6-marlodb.service")));
  EXPECT_TRUE(fs::is_empty(h.host(kDisk)));
}

}  // namespace
}  // namespace qv6::e2e
