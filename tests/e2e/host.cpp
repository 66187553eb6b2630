/*
 * Gives the end-to-end tests a fake machine to install onto and the means to judge the result.
 * Paths are written as the installed program sees them and mapped to real sandbox paths just
 * before use. Faults and unit states are plain files under two control folders, which the test
 * doubles share with the test; a fault must be planted before the call it should affect. After a
 * run, the same folders and the log are read back as sorted names, text lines or a manifest.
 * Separate helpers pack further releases and check log lines as JSON.
 */
#include "e2e/host.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qv6::e2e {
namespace fs = std::filesystem;
namespace {

// Parent folders are created first because an output stream does not create them. An existing file
// is truncated, so a repeated call replaces the content.
void writeText(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

// With the error code overload a missing folder gives the end iterator, hence an empty list rather
// than an exception. Directory order is unspecified, so the names are sorted to make comparisons
// stable.
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Both paths are inside the sandbox and must go through host() before the test itself opens them.
constexpr const char* kDoubleState = "/run/qv6-systemctl-double";
constexpr const char* kStandinControl = "/run/qv6-standins";

// The message text behind its JSON escapes.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
        i += 4;
        break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Host::Host() {
  // The program runs systemctl by its path, /usr/bin/systemctl: the double
  // sits there in the sandbox's /usr/bin overlay, not only first in PATH.
  fs::copy_file(QV6_SYSTEMCTL_DOUBLE, host("/usr/bin/systemctl"));
  fs::create_directories(host(kStandinControl));
  fs::create_directories(host(std::string(kDoubleState) + "/control"));
}

RunResult Host::setup(const std::vector<std::string>& args, RunOptions options) const {
  std::vector<std::string> argv{sandbox_.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  // try_emplace leaves a value the caller has already set untouched.
  options.env.try_emplace("NO_COLOR", "1");
  return sandbox_.run(argv, options);
}

void Host::standinFault(const std::string& name, const std::string& content) const {
  writeText(host(std::string(kStandinControl) + "/" + name), content);
}

void Host::systemctlFault(const std::string& name, const std::string& content) const {
  writeText(host(std::string(kDoubleState) + "/control/" + name), content);
}

void Host::addWorker(const std::string& unit, bool active) const {
  writeText(host("/etc/systemd/system/" + unit), "[Service]\nExecStart=/opt/Tellurix/ServerV6/bin/qv6-wrk\n");
  // An empty file named after the unit marks it as active; activeUnits() lists the same folder.
  if (active) writeText(host(std::string(kDoubleState) + "/active/" + unit), "");
}

std::vector<std::string> Host::systemctlCalls() const { return lines(readText(host(std::string(kDoubleState) + "/calls"))); }
std::vector<std::string> Host::standinCalls() const {
  return lines(readText(host(std::string(kStandinControl) + "/calls.log")));
}
std::vector<std::string> Host::enabledUnits() const { return names(host(std::string(kDoubleState) + "/enabled")); }
std::vector<std::string> Host::activeUnits() const { return names(host(std::string(kDoubleState) + "/active")); }

std::string Host::log() const { return readText(host("/tmp/qv6-setup.log")); }

std::vector<std::string> Host::datedLogs() const {
  std::vector<std::string> out;
  for (const std::string& name : names(host("/tmp"))) {
    // The undated name also passes both tests, since its single ".log" dot satisfies prefix and
    // suffix at once, so it has to be excluded by name.
    if (name.starts_with("qv6-setup.") && name.ends_with(".log") && name != "qv6-setup.log") out.push_back(name);
  }
  return out;
}

Manifest hostManifest(const Host& h, const std::vector<std::string>& testFiles) {
  const std::string root = h.sandbox().root();
  // Sandbox folder -> the path the program sees.
  static const std::pair<const char*, const char*> kSeenAs[] = {
      {"/opt", "/opt"},   {"/units", "/etc/systemd/system"}, {"/usrbin", "/usr/bin"},
      {"/tmp", "/tmp"},   {"/run", "/run"},                  {"/varlib", "/var/lib"},
  };
  auto skipped = [&](const std::string& seen) {
    if (seen.starts_with("/tmp/qv6-setup.") || seen == "/run/qv6-setup.lock") return true;
    for (const char* prefix :
         {"/run/qv6-standins", "/run/qv6-systemctl-double/control", "/run/qv6-systemctl-double/checks"}) {
      // The added slash limits the match to whole path components: "/run/qv6-standins/x" is
      // skipped, "/run/qv6-standins2" is not.
      if (seen == prefix || seen.starts_with(std::string(prefix) + "/")) return true;
    }
    if (seen == "/run/qv6-systemctl-double/calls") return true;
    return std::find(testFiles.begin(), testFiles.end(), seen) != testFiles.end();
  };
  Manifest out;
  for (const auto& [folder, seenAs] : kSeenAs) {
    const std::string base = root + folder;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      // The sandbox folder is replaced by the path seen inside: root + "/units/a.service" becomes
      // "/etc/systemd/system/a.service".
      const std::string seen = seenAs + path.substr(base.size());
      if (skipped(seen)) {
        // Without this the iterator would still descend into a skipped folder and list its
        // children, for example those of a folder named in testFiles. A link to a folder is not
        // followed by default, so it has nothing to disable.
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      // lstat describes a link itself, not its target. An entry that disappeared since the listing
      // is left out.
      if (::lstat(path.c_str(), &st) != 0) continue;
      // The double's own folders come and go with its first call; the units
      // it holds enabled or active inside them count.
      if (S_ISDIR(st.st_mode) && seen.starts_with("/run/qv6-systemctl-double")) continue;
      // The numbers are printed in decimal: a regular file with mode 0644 owned by root starts
      // "type=32768 mode=420 owner=0:0".
      std::string entry = "type=" + std::to_string(st.st_mode & S_IFMT) + " mode=" +
                          std::to_string(st.st_mode & 07777) + " owner=" + std::to_string(st.st_uid) + ":" +
                          std::to_string(st.st_gid);
      if (S_ISLNK(st.st_mode)) {
        entry += " -> " + fs::read_symlink(path).string();
      } else if (S_ISREG(st.st_mode)) {
        // std::hash promises equal results only within one execution of a program, so manifests
        // may be compared inside a test process but not stored for a later one.
        entry += " hash=" + std::to_string(std::hash<std::string>{}(readText(path)));
      }
      out[seen] = entry;
    }
  }
  return out;
}

std::string manifestDiff(const Manifest& before, const Manifest& after) {
  std::string out;
  // This pass finds removed and changed entries; the second needs to look only for paths that are
  // new.
  for (const auto& [path, entry] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out += "- " + path + "\n";
    } else if (it->second != entry) {
      out += "~ " + path + " (" + entry + " -> " + it->second + ")\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) out += "+ " + path + "\n";
  }
  return out;
}

std::string packRelease(const Host& host, const std::string& name, const Release& release) {
  const std::string folder = host.sandbox().root() + "/exe/" + name;
  fs::create_directories(folder);
  const std::string key = release.signingKey.empty() ? QV6_SIGNING_KEY_FILE : release.signingKey;
  std::string publicKey;
  if (release.signedElsewhere) {
    // The SubjectPublicKeyInfo of an Ed25519 key in base64: a fixed prefix of
    // 16 characters, then the key.
    RunResult pub = runPlain({QV6_OPENSSL, "pkey", "-in", key, "-pubout"});
    EXPECT_EQ(pub.status, 0) << pub.err;
    for (const std::string& line : lines(pub.out)) {
      // Drops the PEM BEGIN and END lines and joins the base64 lines between them.
      if (line.rfind("-----", 0) != 0) publicKey += line;
    }
    // The prefix is 12 bytes, which base64 turns into exactly 16 characters, so the cut falls on a
    // clean boundary. Of the 60 characters for 44 bytes, 44 remain for the 32-byte key.
    publicKey.erase(0, 16);
  }
  // Another version carries other programs: the stand-ins of the demo
  // payload with their version appended (the programs run as before).
  std::string payload = QV6_PAYLOAD_DIR;
  if (release.version != Release{}.version) {
    payload = folder + "/payload";
    // Clears what an earlier call with the same name left, so the programs are not copied over old
    // ones or stamped twice.
    fs::remove_all(payload);
    fs::copy(QV6_PAYLOAD_DIR, payload, fs::copy_options::recursive);
    for (const char* program : {"marlod", "qv6-webrest", "qv6-wrk"}) {
      std::ofstream(payload + "/data/linux_amd64/" + program, std::ios::app | std::ios::binary)
          << "\nqv6-standin-version=" << release.version << "\n";
    }
  }
  const std::string program = folder + "/qv6-setup";
  // The definitions must precede -P, because cmake reads them before it runs the script. Exactly
  // one way of signing is passed: SIGNING_KEY is empty for a release signed elsewhere, PUBLIC_KEY
  // is empty otherwise.
  RunResult r = runPlain({QV6_CMAKE_COMMAND, std::string("-DPROGRAM=") + QV6_SETUP_ELF,
                          "-DPAYLOAD_DIR=" + payload, std::string("-DMANIFEST=") + QV6_PAYLOAD_LIST,
                          "-DOUTPUT=" + program, std::string("-DPACKER=") + QV6_PACK_TOOL, "-DPACK_OPTIONS=",
                          "-DVERSION=" + release.version, std::string("-DOPENSSL=") + QV6_OPENSSL,
                          "-DSIGNING_KEY=" + (release.signedElsewhere ? std::string() : key),
                          "-DPUBLIC_KEY=" + publicKey, "-DROTATIONS=" + release.rotations, "-P", QV6_PACK_SCRIPT});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (release.signedElsewhere) {
    // The message signed is the 64-byte binary SHA-512 digest of the packed program, not the
    // program itself. The signature stays beside the program as ".sig", while the digest is only a
    // temporary file.
    EXPECT_EQ(runPlain({QV6_OPENSSL, "dgst", "-sha512", "-binary", "-out", program + ".digest", program}).status, 0);
    EXPECT_EQ(runPlain({QV6_OPENSSL, "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", program + ".digest", "-out",
                        program + ".sig"})
                  .status,
              0);
    fs::remove(program + ".digest");
  }
  return program;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The steady clock is not moved by changes of the system time. The condition is tested before
  // the deadline, so even a zero limit evaluates it once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  // A final line feed adds no extra element, but empty lines inside are kept: "a\n\n" gives "a"
  // and "".
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> transcript(const std::string& out) {
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  std::vector<std::string> result;
  for (std::string line : lines(out)) {
    // Each redraw of a bar starts with a carriage return, so the text after the last one is what
    // stays visible: "10%\r100%" becomes "100%". Lines without one keep their colour sequences.
    if (auto cr = line.rfind('\r'); cr != std::string::npos) {
      line = std::regex_replace(line.substr(cr + 1), kColour, "");
    }
    result.push_back(line);
  }
  return result;
}

std::vector<std::string> logMessages(const std::string& log, const std::string& level) {
  // The message group is greedy and runs to the last quote before the closing brace, so escaped
  // quotes stay inside it. A line without a message yields an empty string.
  static const std::regex kLine(R"re(^\{"time":"[^"]*","level":"([a-z]+)"(?:,"message":"(.*)")?\}$)re");
  std::vector<std::string> out;
  for (const std::string& line : lines(log)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      // Reported whatever level was asked for, so a broken line makes any exact comparison of
      // messages fail.
      out.push_back("<malformed> " + line);
      continue;
    }
    if (level.empty() || m[1] == level) out.push_back(unescape(m[2]));
  }
  return out;
}

namespace {

// A strict JSON reader that only says whether its text is valid.
class JsonCheck {
 public:
  // Only a view is kept: the text must outlive the checker.
  explicit JsonCheck(std::string_view text) : text_(text) {}

  // Empty when the text is one JSON object; otherwise the reason.
  std::string object() {
    space();
    if (!peek('{')) return "not an object";
    if (!value()) return why_;
    space();
    if (pos_ != text_.size()) return "text after the value";
    return {};
  }

 private:
  bool fail(std::string why) {
    why_ = std::move(why) + " at byte " + std::to_string(pos_);
    return false;
  }
  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("bad literal");
    pos_ += word.size();
    return true;
  }
  // Chooses the parser from the first character. Whatever starts no other kind of value goes to
  // number(), which rejects it when no digit is found.
  bool value() {
    space();
    if (pos_ >= text_.size()) return fail("missing value");
    const char c = text_[pos_];
    if (c == '{') return members('}', true);
    if (c == '[') return members(']', false);
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }
  // Reads an object or an array, starting on its opening bracket; `keyed` adds the "name": part.
  // It calls value() for each element, which calls back here for nested containers.
  bool members(char close, bool keyed) {
    ++pos_;
    space();
    // An empty container is accepted only here, before the loop. After a comma another element is
    // required, so "[1,]" fails as a bad number and an object with a trailing comma as a bad key.
    if (peek(close)) return ++pos_, true;
    for (;;) {
      space();
      if (keyed) {
        // Replaces the reason string() may have set, so a broken key is reported as "bad key" at
        // the byte where reading stopped.
        if (!peek('"') || !string()) return fail("bad key");
        space();
        if (!peek(':')) return fail("missing ':'");
        ++pos_;
      }
      if (!value()) return false;
      space();
      if (peek(',')) {
        ++pos_;
        continue;
      }
      if (peek(close)) return ++pos_, true;
      return fail("missing ',' or close");
    }
  }
  bool number() {
    const std::size_t start = pos_;
    if (peek('-')) ++pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (!digits()) return fail("bad number");
    // The comma operator steps over the point before digits() runs, so "1." fails for want of a
    // digit after it.
    if (peek('.') && (++pos_, !digits())) return fail("bad fraction");
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!digits()) return fail("bad exponent");
    }
    return pos_ > start;
  }
  bool string() {
    ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return fail("raw control character");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) return fail("truncated escape");
        const char e = text_[pos_];
        if (e == 'u') {
          // The position is on the 'u', so the last digit is at pos_ + 4 and must lie inside the
          // text. The step of 5 below covers the 'u' and its digits.
          if (pos_ + 4 >= text_.size()) return fail("truncated \\u");
          for (std::size_t i = 1; i <= 4; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(text_[pos_ + i]))) return fail("bad \\u");
          }
          pos_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++pos_;
        } else {
          return fail("bad escape");
        }
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      // UTF-8: the shortest form only, no surrogates, nothing above U+10FFFF.
      std::size_t length = 0;
      // The bounds for the second byte only; later bytes may use the full range 0x80 to 0xbf.
      // After 0xe0 the minimum 0xa0 refuses overlong forms, after 0xed the maximum 0x9f refuses
      // U+D800 and up, and after 0xf4 the maximum 0x8f stops at U+10FFFF.
      unsigned char low = 0x80;
      unsigned char high = 0xbf;
      // 0xc0 and 0xc1 are left out because they could only encode characters that fit in one byte.
      if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
      } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
      } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
      } else {
        return fail("invalid UTF-8 byte");
      }
      if (pos_ + length > text_.size()) return fail("truncated UTF-8");
      for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text_[pos_ + i]);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return fail("invalid UTF-8 sequence");
      }
      pos_ += length;
    }
    return fail("unterminated string");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string why_;
};

}  // namespace

std::string invalidJsonLines(const std::string& log) {
  const std::vector<std::string> all = lines(log);
  // Stops at the first bad line and counts from 1. An empty line is bad too, as it holds no
  // object.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (std::string why = JsonCheck(all[i]).object(); !why.empty()) {
      return "line " + std::to_string(i + 1) + ": " + why + ": " + all[i];
    }
  }
  return {};
}

std::string checkLog(const std::string& log) {
  // Must come first: back() is undefined on an empty string.
  if (log.empty()) return "no log";
  if (log.back() != '\n') return "the log does not end with a whole line";
  return invalidJsonLines(log);
}

}  // namespace qv6::e2e
