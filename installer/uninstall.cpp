/*
 * Sets up the log before the first message, then prints the banner with its own word.
 */
#include "installer/uninstall.h"

#include "installer/banner.h"
#include "installer/log_setup.h"
#include "logger/logger.h"

namespace qv6 {

int Uninstall() {
  initInstallerLog();
  logger::Info("Starting uninstaller");
  printBanner("Uninstaller");
  return 0;
}

}  // namespace qv6
