// Entry point of qv6-setup.
#include <csignal>
#include <span>
#include <string>
#include <vector>

#include "base/cpu_quota.h"
#include "cmd/command_tree.h"
#include "cmd/secret_arguments.h"
#include "console/console.h"
#include "flows/history.h"
#include "flows/install_or_update.h"
#include "flows/plan.h"
#include "flows/status.h"
#include "flows/verify_installation.h"
#include "flows/uninstall.h"
#include "flows/version_rollback.h"
#include "base/stdout.h"
#include "host/self_image.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  // A console nobody reads any more (`install | tee log` over a lost
  // connection) must not end the run: a write then fails with EPIPE instead,
  // the run goes on, and the rollback and the log's last lines still happen.
  // Programs the setup runs get the default disposition back (the command
  // runner resets every signal before the exec).
  (void)std::signal(SIGPIPE, SIG_IGN);
  qv6::setStdoutFailureHandler([](const qv6::Error& err) {
    qv6::logger::Warn("Console output failed, setup goes on without it: {}", err.text());
  });
  // Deployment runs no more worker threads than the control group's CPU quota.
  qv6::capThreadsAtCpuQuota();
  // The running image is opened once, at start: the signature check and the
  // payload read these very bytes, whatever happens to the file's path later.
  (void)qv6::SelfImage::running();
  qv6::console::initColour();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The parser reads the copies; ps, /proc and the journal's _CMDLINE no
  // longer show a password given on the command line.
  qv6::hideSecretArguments(std::span<char*>(argv, static_cast<std::size_t>(argc)));
  return qv6::Execute(args, {.doInstall = qv6::InstallOrUpdate,
                                   .doUninstall = qv6::Uninstall,
                                   .doStatus = qv6::Status,
                                   .doVerify = qv6::VerifyInstallation,
                                   .doHistory = qv6::History,
                                   .doInstallPlan = qv6::PlanInstall,
                                   .doUninstallPlan = qv6::PlanUninstall,
                                   .doRollback = qv6::Rollback});
}
