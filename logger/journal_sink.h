// The system journal as a second destination of the installer log.
//
// Every entry the log admits is sent to the journal with the fields an
// operator filters on:
//   MESSAGE            the line as the log file has it (secrets are masked
//                      before a line is logged, so they are masked here too)
//   PRIORITY           from the level: trace and debug 7, info 6, warn 4,
//                      error 3
//   SYSLOG_IDENTIFIER  qv6-setup
//   QV6_RUN_ID         one random 128-bit ID per run, 32 hex digits
//   QV6_COMMAND        install or uninstall (never the arguments: they may
//                      hold a password)
//   QV6_STEP           the step in progress, when one is
//   MESSAGE_ID         on the entries of the run's events (start, success,
//                      failure, rollback, recovery), see kMessageIds
// The log file is not changed by any of this. Without a journal (no
// journald in a container, a socket that refuses) the run goes on: the
// log set-up leaves the sink out, and a sink whose send fails stops trying.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logger/logger.h"

namespace qv6 {

struct MessageIdInfo {
  logger::MessageId id;
  std::string_view hex;      // 128 bits, 32 lower-case hex digits
  std::string_view subject;  // the catalog's subject line
  std::string_view text;     // the catalog's explanation
};

// The fixed IDs of the run's events.
extern const std::vector<MessageIdInfo> kMessageIds;

// The ID of an event; empty for MessageId::None.
std::string_view messageIdHex(logger::MessageId id);

// The fields of one entry as the journal gets them, "NAME=value" each.
std::vector<std::string> journalFields(const logger::Entry& entry, std::string_view runId, std::string_view command);

// A fresh run ID: 16 bytes from the system's random source as 32 hex digits.
Result<std::string> newRunId();

// The journal's catalog entries of the event IDs, in the format of
// systemd's catalog files (journalctl --update-catalog, journalctl -x).
std::string journalCatalog();

// Where the local journal listens; a run without it keeps no journal.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

class JournalSink final : public logger::Sink {
 public:
  // Sends one entry's fields; 0 on success, a negative errno otherwise.
  using Send = std::function<int(const std::vector<std::string>& fields)>;

  // `send` defaults to sd_journal_sendv.
  JournalSink(std::string runId, std::string command, Send send = {});

  void write(logger::Level level, std::string_view message) override;
  void record(const logger::Entry& entry) override;

 private:
  std::string runId_;
  std::string command_;
  Send send_;
  bool failed_ = false;
};

}  // namespace qv6
