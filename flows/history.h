// `qv6-setup history [--json]`: the runs of install and uninstall on this
// host, newest first, from the run history in /var/lib/qv6-setup
// (host/run_history.h). Changes nothing and writes no installer log.
#pragma once

#include <string>

#include "host/run_history.h"

namespace qv6 {

// The result a run shows: the recorded one, or for a run that has not ended
// "running" while `lockHeld` (a setup run holds the lock: the newest open
// run is that one) and "interrupted" otherwise.
std::string shownResult(const RunHistory& history, std::size_t index, bool lockHeld);

// {"runs": [{"run_id", "kind", "from", "to", "result", "rolled_back", "step",
// "started_at", "finished_at"}]}, newest first.
std::string historyJson(const RunHistory& history, bool lockHeld);

// One aligned line per run, newest first, under a heading; a line that says
// so when there is none.
std::string historyTable(const RunHistory& history, bool lockHeld);

// The driver: prints the history, returns 0 (also with none), 4 when it
// cannot be read.
int History();

}  // namespace qv6
