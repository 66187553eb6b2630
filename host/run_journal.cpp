#include "host/run_journal.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace qv6 {
namespace {

// A small JSON reader: exactly what the journal needs (objects, arrays,
// strings, null, booleans, integers), strict about everything else. Its
// own rather than the JSON library's because the names in "root_before" are
// file names, which are bytes: one that is no UTF-8 must come back exactly
// as it was written, where the library refuses or replaces such bytes.
struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  long long number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in file order

  [[nodiscard]] const Value* member(std::string_view name) const {
    for (const auto& [key, value] : members) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Value> document() {
    skipSpace();
    if (pos_ == text_.size()) return Error(text_.empty() ? "empty file" : "blank file");
    auto value = parse(0);
    if (!value) return value;
    skipSpace();
    if (pos_ != text_.size()) return fail("text after the object");
    return value;
  }

 private:
  Error fail(std::string_view why) const {
    if (pos_ >= text_.size()) {
      return Error(fmt::format("unexpected end of JSON at offset {}", pos_));
    }
    return Error(fmt::format("{} at offset {}", why, pos_));
  }
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<Value> parse(int depth) {
    if (depth > 16) return fail("nesting too deep");
    skipSpace();
    if (pos_ >= text_.size()) return fail("");
    Value v;
    const char c = text_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto s = string();
      if (!s) return s.error();
      v.type = Value::Type::String;
      v.text = std::move(*s);
      return v;
    }
    if (literal("null")) return v;
    if (literal("true") || literal("false")) {
      v.type = Value::Type::Bool;
      v.boolean = text_[pos_ - 1] == 'e' && text_[pos_ - 2] == 'u';  // "true", not "false"
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = pos_;
      if (c == '-') ++pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ - start > 18 || pos_ == start + (c == '-' ? 1 : 0)) return fail("bad number");
      if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
        return fail("not an integer");
      }
      v.type = Value::Type::Number;
      v.number = std::stoll(std::string(text_.substr(start, pos_ - start)));
      return v;
    }
    for (std::string_view word : {"null", "true", "false"}) {
      if (word.size() > text_.size() - pos_ && word.starts_with(text_.substr(pos_))) {
        pos_ = text_.size();
        return fail("");  // cut off inside a word
      }
    }
    return fail("unexpected character");
  }

  Result<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return fail("");
          }
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            char h = text_[pos_++];
            code <<= 4;
            if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
            else return fail("bad \\u escape");
          }
          // The journal's own texts are ASCII; keep the rest of the BMP as UTF-8.
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("");
  }

  Result<Value> array(int depth) {
    ++pos_;
    Value v;
    v.type = Value::Type::Array;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return v;
    }
    while (true) {
      auto item = parse(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skipSpace();
      if (pos_ >= text_.size()) return fail("");
      if (text_[pos_] == ']') {
        ++pos_;
        return v;
      }
      if (text_[pos_] != ',') return fail("expected , or ]");
      ++pos_;
    }
  }

  Result<Value> object(int depth) {
    ++pos_;
    Value v;
    v.type = Value::Type::Object;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return v;
    }
    while (true) {
      skipSpace();
      if (pos_ >= text_.size()) return fail("");
      if (text_[pos_] != '"') return fail("expected a key");
      auto key = string();
      if (!key) return key.error();
      if (v.member(*key) != nullptr) return fail("duplicate key");
      skipSpace();
      if (pos_ >= text_.size()) return fail("");
      if (text_[pos_] != ':') return fail("expected :");
      ++pos_;
      auto item = parse(depth + 1);
      if (!item) return item;
      v.members.emplace_back(std::move(*key), std::move(*item));
      skipSpace();
      if (pos_ >= text_.size()) return fail("");
      if (text_[pos_] == '}') {
        ++pos_;
        return v;
      }
      if (text_[pos_] != ',') return fail("expected , or }");
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Error invalid(std::string_view why) { return Error(fmt::format("not a valid run journal: {}", why)); }

Result<std::string> textMember(const Value& object, std::string_view name) {
  const Value* v = object.member(name);
  if (v == nullptr || v->type != Value::Type::String) return invalid(fmt::format("\"{}\" is not a text", name));
  return v->text;
}

Result<bool> boolMember(const Value& object, std::string_view name) {
  const Value* value = object.member(name);
  if (value == nullptr || value->type != Value::Type::Bool) return invalid(fmt::format("no \"{}\" boolean", name));
  return value->boolean;
}

Result<RootSnapshot> rootBeforeMember(const Value& object) {
  if (object.type != Value::Type::Object) return invalid("\"root_before\" is not an object");
  RootSnapshot before;
  for (auto [name, field] : {std::pair{"existed", &before.existed}, std::pair{"folder", &before.folder},
                             std::pair{"mount_point", &before.mountPoint}}) {
    auto flag = boolMember(object, name);
    if (!flag) return flag.error();
    *field = *flag;
  }
  const Value* entries = object.member("entries");
  if (entries == nullptr || entries->type != Value::Type::Array) return invalid("no \"entries\" list");
  for (const Value& entry : entries->items) {
    if (entry.type != Value::Type::String) return invalid("\"entries\" holds a non-text");
    before.entries.push_back(entry.text);
  }
  // The rollback looks entries up by binary search.
  if (!std::is_sorted(before.entries.begin(), before.entries.end())) return invalid("\"entries\" out of order");
  return before;
}

Result<RunKind> kindMember(const Value& object) {
  auto name = textMember(object, "kind");
  if (!name) return name.error();
  auto kind = runKindFromName(*name);
  if (!kind) return invalid(fmt::format("unknown run kind \"{}\"", *name));
  return *kind;
}

constexpr std::string_view kTemporaryPrefix = "journal.json.new-";

}  // namespace

std::string_view runKindName(RunKind kind) {
  switch (kind) {
    case RunKind::NewInstallation: return "new-installation";
    case RunKind::Update: return "update";
    case RunKind::Repair: return "repair";
    case RunKind::Removal: return "removal";
    case RunKind::Rollback: return "rollback";
  }
  return "unknown";
}

std::optional<RunKind> runKindFromName(std::string_view name) {
  for (RunKind kind : {RunKind::NewInstallation, RunKind::Update, RunKind::Repair, RunKind::Removal,
                       RunKind::Rollback}) {
    if (runKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string formatJournal(const Journal& journal) {
  std::string out = fmt::format("{{\n  \"format\": {},\n  \"version\": {},\n  \"run\": ", kJournalFormat,
                                quoted(journal.version));
  if (!journal.run) {
    out += "null";
  } else {
    const JournalRun& run = *journal.run;
    out += fmt::format("{{\"kind\": {}, \"step\": {}, \"started_at\": {}", quoted(runKindName(run.kind)),
                       quoted(run.step), quoted(run.startedAt));
    if (run.kind == RunKind::Update || run.kind == RunKind::Repair) {
      out += ", \"active_workers\": [";
      for (std::size_t i = 0; i < run.activeWorkers.size(); ++i) {
        out += (i == 0 ? "" : ", ") + quoted(run.activeWorkers[i]);
      }
      out += "]";
    }
    if (run.rootBefore) {
      const RootSnapshot& before = *run.rootBefore;
      out += fmt::format(", \"root_before\": {{\"existed\": {}, \"folder\": {}, \"mount_point\": {}, \"entries\": [",
                         before.existed, before.folder, before.mountPoint);
      for (std::size_t i = 0; i < before.entries.size(); ++i) {
        out += (i == 0 ? "" : ", ") + quoted(before.entries[i]);
      }
      out += "]}";
    }
    out += "}";
  }
  out += ",\n  \"last_run\": ";
  if (!journal.lastRun) {
    out += "null";
  } else {
    out += fmt::format("{{\"kind\": {}, \"result\": {}, \"finished_at\": {}}}",
                       quoted(runKindName(journal.lastRun->kind)), quoted(journal.lastRun->result),
                       quoted(journal.lastRun->finishedAt));
  }
  return out + "\n}\n";
}

Result<Journal> parseJournal(std::string_view text) {
  auto document = Reader(text).document();
  if (!document) return invalid(document.error().text());
  const Value& root = *document;
  if (root.type != Value::Type::Object) return invalid("not a JSON object");
  const Value* format = root.member("format");
  if (format == nullptr || format->type != Value::Type::Number) return invalid("no \"format\" number");
  if (format->number != kJournalFormat) return Error(fmt::format("unknown journal format {}", format->number));

  Journal journal;
  auto version = textMember(root, "version");
  if (!version) return version.error();
  journal.version = std::move(*version);

  const Value* run = root.member("run");
  if (run == nullptr) return invalid("no \"run\"");
  if (run->type == Value::Type::Object) {
    JournalRun r;
    auto kind = kindMember(*run);
    if (!kind) return kind.error();
    r.kind = *kind;
    auto step = textMember(*run, "step");
    if (!step) return step.error();
    r.step = std::move(*step);
    auto started = textMember(*run, "started_at");
    if (!started) return started.error();
    r.startedAt = std::move(*started);
    if (const Value* workers = run->member("active_workers"); workers != nullptr) {
      if (workers->type != Value::Type::Array) return invalid("\"active_workers\" is not a list");
      for (const Value& w : workers->items) {
        if (w.type != Value::Type::String) return invalid("\"active_workers\" holds a non-text");
        r.activeWorkers.push_back(w.text);
      }
    } else if (r.kind == RunKind::Update || r.kind == RunKind::Repair) {
      return invalid("a maintenance without \"active_workers\"");
    }
    if (const Value* before = run->member("root_before"); before != nullptr) {
      auto snapshot = rootBeforeMember(*before);
      if (!snapshot) return snapshot.error();
      r.rootBefore = std::move(*snapshot);
    } else if (r.kind == RunKind::NewInstallation || r.kind == RunKind::Rollback) {
      return invalid("a new installation without \"root_before\"");
    }
    journal.run = std::move(r);
  } else if (run->type != Value::Type::Null) {
    return invalid("\"run\" is neither an object nor null");
  }

  const Value* last = root.member("last_run");
  if (last == nullptr) return invalid("no \"last_run\"");
  if (last->type == Value::Type::Object) {
    JournalLastRun l;
    auto kind = kindMember(*last);
    if (!kind) return kind.error();
    l.kind = *kind;
    auto result = textMember(*last, "result");
    if (!result) return result.error();
    if (*result != "success" && *result != "failure" && *result != "completed-with-errors") {
      return invalid(fmt::format("unknown result \"{}\"", *result));
    }
    l.result = std::move(*result);
    auto finished = textMember(*last, "finished_at");
    if (!finished) return finished.error();
    l.finishedAt = std::move(*finished);
    journal.lastRun = std::move(l);
  } else if (last->type != Value::Type::Null) {
    return invalid("\"last_run\" is neither an object nor null");
  }
  return journal;
}

Result<std::optional<Journal>> readJournal(const std::string& folder) {
  const std::string path = folder + "/" + std::string(kJournalName);
  auto dir = openFile(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    if (dir.error().sysErrno() == ENOENT) return std::optional<Journal>();
    return dir.error();
  }
  // O_NONBLOCK: a FIFO at the name is opened without waiting for a writer,
  // then refused as not a regular file.
  auto fd = openAt(dir->get(), std::string(kJournalName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().sysErrno() == ENOENT) return std::optional<Journal>();
    return Error::fromErrno(fd.error().sysErrno(), "open", path);
  }
  if (auto err = requireRegularFile(fd->get(), path)) return err;
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read", path);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) return Error(fmt::format("{}: not a valid run journal: larger than 1 MiB", path));
  }
  auto journal = parseJournal(text);
  if (!journal) return Error(fmt::format("{}: {}", path, journal.error().text()));
  return std::optional<Journal>(std::move(*journal));
}

Error writeJournal(const std::string& folder, const Journal& journal) {
  const std::string path = folder + "/" + std::string(kJournalName);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The new folder's entry in its parent is made durable too.
    const std::string parent = folder.substr(0, folder.find_last_of('/'));
    auto up = openFile(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (!up) return up.error();
    if (::fsync(up->get()) != 0) return Error::fromErrno(errno, "fsync", parent);
  } else if (errno != EEXIST) {
    return Error::fromErrno(errno, "mkdir", folder);
  }
  auto dir = openFile(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return dir.error();
  // What is at the name now: nothing or a regular file, else refused.
  struct stat st {};
  if (::fstatat(dir->get(), std::string(kJournalName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error::fromErrno(ELOOP, "open", path);
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("open {}: not a regular file", path));
  } else if (errno != ENOENT) {
    return Error::fromErrno(errno, "stat", path);
  }

  const std::string temporary = fmt::format("{}{}", kTemporaryPrefix, ::getpid());
  const std::string temporaryPath = folder + "/" + temporary;
  (void)::unlinkat(dir->get(), temporary.c_str(), 0);  // left by an earlier run of the same process ID
  auto fd = openAt(dir->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return Error::fromErrno(fd.error().sysErrno(), "open", temporaryPath);
  const std::string text = formatJournal(journal);
  Error err = writeAll(fd->get(), text.data(), text.size());
  if (!err && ::fsync(fd->get()) != 0) err = Error::fromErrno(errno, "fsync", temporaryPath);
  if (!err && ::close(fd->release()) != 0) err = Error::fromErrno(errno, "close", temporaryPath);
  if (!err && ::renameat(dir->get(), temporary.c_str(), dir->get(), std::string(kJournalName).c_str()) != 0) {
    err = Error::fromErrno(errno, "rename", temporaryPath);
  }
  if (err) {
    (void)::unlinkat(dir->get(), temporary.c_str(), 0);
    return err;
  }
  if (::fsync(dir->get()) != 0) return Error::fromErrno(errno, "fsync", folder);
  return {};
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

}  // namespace qv6
