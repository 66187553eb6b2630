/*
 * Shows a refusal twice: as one Error log line, whose wording may differ, then as the console's
 * lines.
 */
#include "flows/refusal.h"

#include "console/console.h"
#include "logger/logger.h"

namespace qv6 {

void showRefusal(const Refusal& refusal) {
  logger::Error("{}", refusal.logLine.empty() ? refusal.text : refusal.logLine);
  console::printLine({console::kStop, refusal.text});
  for (const std::string& detail : refusal.details) console::printLine({console::kDetail, detail});
}

}  // namespace qv6
