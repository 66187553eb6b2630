// Test control of the stand-in server programs: call recording and faults.
//
// The stand-ins play the product's server programs in tests and demos. When a
// control folder exists, every call of every stand-in is recorded there and
// can be made to fail, hang or pause; without one they simply do their work.
//
// Control folder: the folder named by the environment variable
// QV6_STANDIN_CONTROL when it is set and not empty (recording is off when that
// folder does not exist), otherwise /run/qv6-standins when it exists.
//
// Call record: one line per call appended to <control>/calls.log (created
// 0600), one JSON object per line, written with a single write under an
// exclusive lock, before any fault control is applied:
//   {"time":"2026-12-15T14:30:00.123Z","pid":4242,"program":"marlod",
//    "command":"svc-install","args":["svc","install","-s","qv6-marlodb"],
//    "cwd":"/opt/Tellurix/ServerV6/bin","stdin_tty":false,"stdout_tty":false,
//    "stdin_devnull":true}
// "args" are the arguments after the program name, verbatim (passwords too:
// the folder exists only in tests). Strings are JSON-escaped; bytes that are
// not ASCII are copied unchanged. "stdin_devnull" is true when standard input
// is the /dev/null device.
//
// Command names: marlod "svc-install", "makeclientcert", "serve"; qv6-webrest
// "genssc", "initfrombak", "dbcmd", "serve"; qv6-wrk "run" (also with no
// arguments). Any other first argument is its own command name; none at all
// is "none".
//
// Fault controls, files <control>/<program>.<command>.<suffix>, applied in
// this order after the call is recorded:
//   .pause   wait (polling every 20 ms) until the file is removed, then go on;
//   .stderr  its content is written to standard error;
//   .stdout  its content is written to standard output;
//   .hang    sleep until killed by a signal;
//   .exit    a decimal exit status (0..255): exit with it at once, without
//            doing the command's work (unreadable or invalid content: 1).
// Without .exit the command then does its normal work. Example: the files
// qv6-webrest.genssc.stdout and qv6-webrest.genssc.exit (containing 0) make
// genssc print exactly that hand-over text and succeed.
//
// Program-specific switches in the same folder:
//   qv6-webrest.dbcmd.connect  dbcmd contacts the database; without it dbcmd
//                              succeeds without contacting it while a control
//                              folder exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv6::standin {

// The control context of one call of a stand-in.
class CallControl {
 public:
  // Finds the control folder (see above) for `program` running `command`.
  CallControl(std::string program, std::string command);

  // True when a control folder exists.
  [[nodiscard]] bool active() const { return !folder_.empty(); }
  [[nodiscard]] const std::string& folder() const { return folder_; }

  // <control>/<program>.<command>.<suffix>; empty when not active.
  [[nodiscard]] std::string file(std::string_view suffix) const;

  // True when the control file with `suffix` exists.
  [[nodiscard]] bool has(std::string_view suffix) const;

  // Appends the call record to calls.log. A failure to record is reported on
  // standard error and does not stop the program.
  void record(int argc, char** argv) const;

  // Applies pause, stderr, stdout, hang and exit in that order. Returns the
  // exit status to end with now, or nothing to go on with the work.
  [[nodiscard]] std::optional<int> applyFaults() const;

 private:
  std::string program_;
  std::string command_;
  std::string folder_;
};

// Records the call and applies its fault controls: the first thing every
// stand-in does. Returns the exit status to end with now, if any.
std::optional<int> enterCall(std::string_view program, std::string_view command, int argc, char** argv);

// `text` as a JSON string literal, quotes included.
std::string jsonQuote(std::string_view text);

}  // namespace qv6::standin
