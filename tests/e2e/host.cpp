#include "e2e/host.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qv6::e2e {
namespace fs = std::filesystem;
namespace {

void writeText(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* kDoubleState = "/run/qv6-systemctl-double";
constexpr const char* kStandinControl = "/run/qv6-standins";

// The message text behind its JSON escapes.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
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
  fs::copy_file(QV6_SYSTEMCTL_DOUBLE, sandbox_.root() + "/bin/systemctl");
  fs::create_directories(host(kStandinControl));
  fs::create_directories(host(std::string(kDoubleState) + "/control"));
}

RunResult Host::setup(const std::vector<std::string>& args, RunOptions options) const {
  std::vector<std::string> argv{sandbox_.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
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
  if (active) writeText(host(std::string(kDoubleState) + "/active/" + unit), "");
}

std::vector<std::string> Host::systemctlCalls() const { return lines(readText(host(std::string(kDoubleState) + "/calls"))); }
std::vector<std::string> Host::standinCalls() const {
  return lines(readText(host(std::string(kStandinControl) + "/calls.log")));
}
std::vector<std::string> Host::enabledUnits() const { return names(host(std::string(kDoubleState) + "/enabled")); }
std::vector<std::string> Host::activeUnits() const { return names(host(std::string(kDoubleState) + "/active")); }

std::string Host::log() const { return readText(host("/tmp/qv6-setup.log")); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> transcript(const std::string& out) {
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  std::vector<std::string> result;
  for (std::string line : lines(out)) {
    if (auto cr = line.rfind('\r'); cr != std::string::npos) {
      line = std::regex_replace(line.substr(cr + 1), kColour, "");
    }
    result.push_back(line);
  }
  return result;
}

std::vector<std::string> logMessages(const std::string& log, const std::string& level) {
  static const std::regex kLine(R"re(^\{"time":"[^"]*","level":"([a-z]+)"(?:,"message":"(.*)")?\}$)re");
  std::vector<std::string> out;
  for (const std::string& line : lines(log)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      out.push_back("<malformed> " + line);
      continue;
    }
    if (level.empty() || m[1] == level) out.push_back(unescape(m[2]));
  }
  return out;
}

}  // namespace qv6::e2e
