// What a run may not lose or leave behind: a manifest of the sandboxed host
// folders, and the check that a run's own log is whole.
#pragma once

#include <map>
#include <string>

#include "e2e/host.h"

namespace qv6::e2e {

// The persistent folders of the host (not /tmp or /run): every entry below
// /opt, /etc/systemd/system, /usr/bin and /var/lib (the
// program's state folder /var/lib/qv6-setup left out: it is the program's
// own), by path, with its type, mode, owner and content (a link's target).
// Links are never followed.
using HostManifest = std::map<std::string, std::string>;
HostManifest persistentManifest(const Host& host);

// One entry of a manifest: the type, mode and owner of what is at `path`
// (not followed), a link's target, a regular file's content (or its size
// and hash when longer than 64 bytes); empty when nothing is there.
std::string describeEntry(const std::string& path);

// The run's log is there and whole: every line one JSON object of the
// log's form, the first naming the log file, and `message` (when given)
// among the Error lines.
void expectLogIntact(const Host& host, const std::string& errorMessage = "");

}  // namespace qv6::e2e
