#include "standins/control.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/unique_fd.h"
#include "standins/files.h"

namespace qv6::standin {
namespace {

constexpr const char* kFixedControlFolder = "/run/qv6-standins";

std::string findControlFolder() {
  const char* env = std::getenv("QV6_STANDIN_CONTROL");
  if (env != nullptr && *env != '\0') return isDirectory(env) ? std::string(env) : std::string();
  return isDirectory(kFixedControlFolder) ? std::string(kFixedControlFolder) : std::string();
}

bool isDevNull(int fd) {
  struct stat in {}, null {};
  if (::fstat(fd, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
  // Device numbers are compared rather than paths, so the null device is recognised whatever name
  // it was opened by. st_rdev means something only for device files, hence the two type checks
  // first.
  return S_ISCHR(in.st_mode) && S_ISCHR(null.st_mode) && in.st_rdev == null.st_rdev;
}

std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), ms);
}

std::string currentFolder() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

void writeFd(int fd, std::string_view text) { (void)writeAll(fd, text.data(), text.size()); }

}  // namespace

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

CallControl::CallControl(std::string program, std::string command)
    : program_(std::move(program)), command_(std::move(command)), folder_(findControlFolder()) {}

std::string CallControl::file(std::string_view suffix) const {
  if (!active()) return {};
  return fmt::format("{}/{}.{}.{}", folder_, program_, command_, suffix);
}

bool CallControl::has(std::string_view suffix) const {
  if (!active()) return false;
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as present. As an "exit"
  // control it then cannot be read and gives status 1.
  return ::lstat(file(suffix).c_str(), &st) == 0;
}

void CallControl::record(int argc, char** argv) const {
  if (!active()) return;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ',';
    args += jsonQuote(argv[i]);
  }
  std::string line = fmt::format(
      R"({{"time":"{}","pid":{},"program":{},"command":{},"args":[{}],"cwd":{},"stdin_tty":{},"stdout_tty":{},"stdin_devnull":{}}})"
      "\n",
      utcNow(), ::getpid(), jsonQuote(program_), jsonQuote(command_), args, jsonQuote(currentFolder()),
      ::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1, isDevNull(STDIN_FILENO));

  std::string path = folder_ + "/calls.log";
  auto fd = openFile(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  Error err = fd ? Error() : fd.error();
  if (!err && ::flock(fd->get(), LOCK_EX) != 0) err = Error::fromErrno(errno, "lock", path);
  if (!err) err = writeAll(fd->get(), line.data(), line.size());
  if (err) writeFd(STDERR_FILENO, fmt::format("{}: cannot record the call: {}\n", program_, err.text()));
}

std::optional<int> CallControl::applyFaults() const {
  if (!active()) return std::nullopt;
  while (has("pause")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto [suffix, fd] : {std::pair{"stderr", STDERR_FILENO}, std::pair{"stdout", STDOUT_FILENO}}) {
    if (!has(suffix)) continue;
    auto text = readTextFile(file(suffix));
    if (text) writeFd(fd, *text);
  }
  if (has("hang")) {
    // pause() returns after a handled signal; the loop goes back to sleep, so only a signal that
    // ends the process gets out.
    for (;;) ::pause();
  }
  if (!has("exit")) return std::nullopt;
  auto text = readTextFile(file("exit"));
  if (!text) return 1;
  std::string_view digits = *text;
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
  int code = 1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // The number must fill the whole trimmed text: "3\n" gives 3, but "3x" stops early and gives 1,
  // as do "", "-1" and "256".
  if (ec != std::errc() || end != digits.data() + digits.size() || code < 0 || code > 255) return 1;
  return code;
}

std::optional<int> enterCall(std::string_view program, std::string_view command, int argc, char** argv) {
  CallControl call{std::string(program), std::string(command)};
  call.record(argc, argv);
  return call.applyFaults();
}

}  // namespace qv6::standin
