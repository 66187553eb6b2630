/*
 * Turns log entries into "NAME=value" fields and hands them to the system journal. JournalSink
 * holds the run ID and command, journalFields joins them with the entry, and the send function
 * delivers the result. The same table of event IDs feeds both the MESSAGE_ID field and the printed
 * catalog, so the two agree.
 */
#include "logger/journal_sink.h"

#include <sys/random.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cerrno>

#include <fmt/format.h>

namespace qv6 {

// The journal finds a catalog text by its ID, so changing an ID cuts entries off from catalogs
// already installed. journalctl fills each @NAME@ from the entry's field of that name, so these
// names must match the ones journalFields writes.
const std::vector<MessageIdInfo> kMessageIds = {
    {logger::MessageId::RunStart, "9e6b06943b364303a515c3833cc67516", "qv6-setup run started",
     "qv6-setup @QV6_COMMAND@ started (run @QV6_RUN_ID@). Every entry of this run carries the same QV6_RUN_ID:\n"
     "journalctl -o verbose QV6_RUN_ID=@QV6_RUN_ID@ shows the whole run."},
    {logger::MessageId::RunSuccess, "280d3df32c6949f1a2df711a828a6079", "qv6-setup run succeeded",
     "qv6-setup @QV6_COMMAND@ ended with exit status 0 (run @QV6_RUN_ID@). A maintenance or removal that\n"
     "completed with errors also ends with 0: its Warn entries name what was left."},
    {logger::MessageId::RunFailure, "30edb7a4ddde4f61843f94f969e4b157", "qv6-setup run failed",
     "qv6-setup @QV6_COMMAND@ ended with a non-zero exit status (run @QV6_RUN_ID@). The Error entries of\n"
     "the same run ID, and QV6_STEP, say what failed; qv6-setup status shows the state of the host."},
    {logger::MessageId::Rollback, "8a371f3339b7493080e6bcc38e99a0c1", "qv6-setup rolls back a new installation",
     "A step of a new installation failed (QV6_STEP names it); qv6-setup removes the units and what the run\n"
     "made below the installation root."},
    {logger::MessageId::Recovery, "3cf1f2ffc5464cb897c63dcf067f08a1", "qv6-setup recovers an interrupted run",
     "qv6-setup found a run that ended without a chance to react (a power cut, kill -9) in its run journal\n"
     "and finishes or continues it before anything else."},
};

std::string_view messageIdHex(logger::MessageId id) {
  for (const MessageIdInfo& info : kMessageIds) {
    if (info.id == id) return info.hex;
  }
  // MessageId::None has no row and ends here; journalFields then leaves MESSAGE_ID out.
  return {};
}

namespace {

// Syslog priorities, where a lower number is more urgent.
int priorityOf(logger::Level level) {
  switch (level) {
    case logger::Level::Trace:
    case logger::Level::Debug: return 7;
    case logger::Level::Info: return 6;
    case logger::Level::Warn: return 4;
    case logger::Level::Error: return 3;
  }
  return 6;
}

int sendToJournal(const std::vector<std::string>& fields) {
  std::vector<iovec> vectors;
  vectors.reserve(fields.size());
  for (const std::string& field : fields) {
    // iovec takes a non-const pointer although sending only reads. The vectors borrow the strings'
    // memory, so `fields` must stay unchanged until the call returns.
    vectors.push_back({const_cast<char*>(field.data()), field.size()});
  }
  return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace

std::vector<std::string> journalFields(const logger::Entry& entry, std::string_view runId, std::string_view command) {
  std::vector<std::string> fields = {
      fmt::format("MESSAGE={}", entry.message),
      fmt::format("PRIORITY={}", priorityOf(entry.level)),
      "SYSLOG_IDENTIFIER=qv6-setup",
      fmt::format("QV6_RUN_ID={}", runId),
      fmt::format("QV6_COMMAND={}", command),
  };
  if (!entry.step.empty()) fields.push_back(fmt::format("QV6_STEP={}", entry.step));
  if (auto hex = messageIdHex(entry.id); !hex.empty()) fields.push_back(fmt::format("MESSAGE_ID={}", hex));
  return fields;
}

Result<std::string> newRunId() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `filled` until all 16 are there.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "getrandom");
    filled += static_cast<std::size_t>(n);
  }
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a gives "0a", and 16 bytes give 32 digits.
  for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::string journalCatalog() {
  std::string out = "# Journal catalog of qv6-setup: the MESSAGE_IDs of its runs' events.\n"
                    "# Install: qv6-setup journal-catalog > /usr/lib/systemd/catalog/qv6-setup.catalog\n"
                    "#          journalctl --update-catalog\n";
  for (const MessageIdInfo& info : kMessageIds) {
    // In the catalog format "-- ID" opens an entry and an empty line ends its headers.
    out += fmt::format("\n-- {}\nSubject: {}\nDefined-By: qv6-setup\n\n{}\n", info.hex, info.subject, info.text);
  }
  return out;
}

JournalSink::JournalSink(std::string runId, std::string command, Send send)
    : runId_(std::move(runId)), command_(std::move(command)), send_(send ? std::move(send) : Send(sendToJournal)) {}

// Carries no event ID, so the entry gets no MESSAGE_ID.
void JournalSink::write(logger::Level level, std::string_view message) { record({.level = level, .message = message}); }

void JournalSink::record(const logger::Entry& entry) {
  // A journal that refused once (gone, full, a socket nobody reads) is not
  // asked again: the run and its log file go on without it.
  if (failed_) return;
  if (send_(journalFields(entry, runId_, command_)) < 0) failed_ = true;
}

}  // namespace qv6
