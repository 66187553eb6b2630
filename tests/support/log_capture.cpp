/*
 * Routes the installer log into a vector of strings that the capture and its sink own jointly, so
 * the capture can read lines while the logger owns the sink. Each line is stored as level name,
 * space and message, and at() and has() rebuild the same prefix through prefixOf() to find lines
 * again.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace qv6::testing {
namespace {

std::string prefixOf(logger::Level level) { return std::string(logger::levelName(level)) + " "; }

class MemorySink : public logger::Sink {
 public:
  explicit MemorySink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  void write(logger::Level level, std::string_view message) override {
    lines_->push_back(prefixOf(level) + std::string(message));
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace

LogCapture::LogCapture(logger::Level level) : lines_(std::make_shared<std::vector<std::string>>()) {
  logger::install(level, std::make_unique<MemorySink>(lines_));
}

LogCapture::~LogCapture() { logger::uninstall(); }

std::vector<std::string> LogCapture::at(logger::Level level) const {
  const std::string prefix = prefixOf(level);
  std::vector<std::string> out;
  for (const auto& line : *lines_) {
    // The space at the end of the prefix makes the level name match as a whole word.
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

bool LogCapture::has(logger::Level level, const std::string& message) const {
  return std::find(lines_->begin(), lines_->end(), prefixOf(level) + message) != lines_->end();
}

std::vector<std::string> LogCapture::withoutRunner() const {
  std::vector<std::string> kept;
  for (const auto& line : *lines_) {
    // The bracket is part of both patterns, so a trace line for a longer name such as
    // "+executeCommandX(" is kept.
    if (!line.starts_with("trace +executeCommand(") && !line.starts_with("trace -executeCommand(")) kept.push_back(line);
  }
  return kept;
}

}  // namespace qv6::testing
