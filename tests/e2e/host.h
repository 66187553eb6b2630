// A sandboxed host for the installation flows: the sandbox of sandbox.h with
// the systemctl test double at /usr/bin/systemctl, the stand-ins' control folder in
// place, and helpers to read what a run left behind.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/sandbox.h"

namespace qv6::e2e {

class Host {
 public:
  Host();

  [[nodiscard]] const Sandbox& sandbox() const { return sandbox_; }
  [[nodiscard]] std::string host(const std::string& inside) const { return sandbox_.host(inside); }

  // Runs qv6-setup with `args` (NO_COLOR=1 unless `env` says otherwise).
  RunResult setup(const std::vector<std::string>& args, RunOptions options = {}) const;

  // Fault files: a stand-in's (<program>.<command>.<suffix>) and the
  // systemctl double's (<command>@<unit>.<fault>, or <command>.<fault>).
  void standinFault(const std::string& name, const std::string& content = "") const;
  void systemctlFault(const std::string& name, const std::string& content = "") const;

  // A worker unit file in /etc/systemd/system, started when `active`.
  void addWorker(const std::string& unit, bool active) const;

  // The double's record of systemctl calls, one line each ("stop qv6-webrest").
  [[nodiscard]] std::vector<std::string> systemctlCalls() const;
  // The stand-ins' record: one JSON object per call.
  [[nodiscard]] std::vector<std::string> standinCalls() const;
  // Units the double holds enabled / active ("qv6-marlodb.service").
  [[nodiscard]] std::vector<std::string> enabledUnits() const;
  [[nodiscard]] std::vector<std::string> activeUnits() const;

  // The installer log (the file behind /tmp/qv6-setup.log).
  [[nodiscard]] std::string log() const;
  // The names of the dated logs in /tmp, sorted (a run refused by the lock
  // leaves its own there without moving the link).
  [[nodiscard]] std::vector<std::string> datedLogs() const;

 private:
  Sandbox sandbox_;
};

// Every entry of a sandboxed host by path ("/opt/Tellurix/..."), with its
// type, mode, owner and content (a link's target), leaving out what a run
// may add without changing the host: the installer logs in /tmp, the run
// lock, the stand-ins' and the double's call records and controls, and the
// files a test itself writes there (`testFiles`, paths inside).
using Manifest = std::map<std::string, std::string>;
Manifest hostManifest(const Host& h, const std::vector<std::string>& testFiles = {});

// The entries in which two manifests differ, one line each ("+ path", "- path",
// "~ path"); empty when they are the same.
std::string manifestDiff(const Manifest& before, const Manifest& after);

// Another release of the same program without compiling it again: the
// build's program packed with the payload of product `version`, signed with
// `signingKey` (a PEM; the build's key when empty) and carrying the rotation
// statements in the file `rotations` (none when empty), through the build's
// own packing step. A version other than the build's carries programs that
// differ from the build's (the stand-ins with "qv6-standin-version=<version>"
// appended). Returns its path below the sandbox; fails the test when the
// packing fails.
struct Release {
  std::string version = "6.2.60";
  std::string signingKey;
  std::string rotations;
  // Packed unsigned with the key's public half given, then signed with the
  // openssl command line, as a release signed elsewhere is.
  bool signedElsewhere = false;
};
std::string packRelease(const Host& host, const std::string& name, const Release& release);

// Polls `done` every 20 ms until it holds; false after `limit`.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit);

// Console output as the operator reads it: every progress bar reduced to the
// last line it drew, colour sequences removed from the bar lines.
std::vector<std::string> transcript(const std::string& out);

// The whole content of a file; empty when it cannot be read.
std::string readText(const std::string& path);

// Lines of a text.
std::vector<std::string> lines(const std::string& text);

// The messages of the log lines of `level` ("info"), in order; all levels
// when empty.
std::vector<std::string> logMessages(const std::string& log, const std::string& level = "");

// Checks every line of a log as a strict JSON text (RFC 8259, UTF-8 only):
// empty when each line is one valid JSON object, else the first bad line's
// number, a reason and the line.
std::string invalidJsonLines(const std::string& log);

// The log file the run left: intact (not empty, ends in a line feed) and
// valid JSON line by line; the failure text, or empty.
std::string checkLog(const std::string& log);

}  // namespace qv6::e2e
