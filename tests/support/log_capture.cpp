#include "support/log_capture.h"

#include <memory>

#include "logger/logger.h"

namespace qv6::testing {
namespace {

class MemorySink : public logger::Sink {
 public:
  explicit MemorySink(std::vector<std::string>* lines) : lines_(lines) {}
  void write(logger::Level level, std::string_view message) override {
    lines_->push_back(std::string(logger::levelName(level)) + " " + std::string(message));
  }

 private:
  std::vector<std::string>* lines_;
};

}  // namespace

LogCapture::LogCapture() : lines_(new std::vector<std::string>()) {
  logger::install(logger::Level::Trace, std::make_unique<MemorySink>(lines_));
}

LogCapture::~LogCapture() {
  logger::uninstall();
  delete lines_;
}

std::vector<std::string> LogCapture::withoutRunner() const {
  std::vector<std::string> kept;
  for (const auto& line : *lines_) {
    if (!line.starts_with("trace +executeCommand(") && !line.starts_with("trace -executeCommand(")) kept.push_back(line);
  }
  return kept;
}

}  // namespace qv6::testing
