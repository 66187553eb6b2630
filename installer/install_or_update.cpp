/*
 * Sets up the log before the first message, which would otherwise find no sink, then prints the
 * banner.
 */
#include "installer/install_or_update.h"

#include "installer/banner.h"
#include "installer/log_setup.h"
#include "logger/logger.h"

namespace qv6 {

int InstallOrUpdate() {
  initInstallerLog();
  logger::Info("Starting installer");
  printBanner("Installer");
  return 0;
}

}  // namespace qv6
