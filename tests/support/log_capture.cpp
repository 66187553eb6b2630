#include "support/log_capture.h"

#include <algorithm>

namespace qv6::testing {
namespace {

class MemorySink : public logger::Sink {
 public:
  explicit MemorySink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  void write(logger::Level level, std::string_view message) override {
    lines_->push_back(std::string(logger::levelName(level)) + ":" + std::string(message));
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
  const std::string prefix = std::string(logger::levelName(level)) + ":";
  std::vector<std::string> out;
  for (const auto& line : *lines_) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

bool LogCapture::has(logger::Level level, const std::string& message) const {
  const std::string wanted = std::string(logger::levelName(level)) + ":" + message;
  return std::find(lines_->begin(), lines_->end(), wanted) != lines_->end();
}

}  // namespace qv6::testing
