// Text appended to a stand-in program after its ELF image.
//
// A build of another version for the test lanes appends lines to the
// stand-ins of its payload; the programs run as before, since nothing reads
// past the ELF image but this:
//   qv6-standin-version=<version>      the programs of another version differ
//                                      in their bytes from the build's own;
//   qv6-standin-exit-after=<seconds>   qv6-webrest serve ends by itself, with
//                                      status 1, that long after it listens
//                                      (a Web/REST server that starts, answers
//                                      and then dies).
// The demo payload's own stand-ins carry no trailer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv6::standin {

// The bytes of the ELF file `image` after the end of its image (the furthest
// of its headers, segments, sections and section header table); empty when
// nothing was appended. Fails when `image` is not a 64-bit ELF file.
Result<std::string> elfTrailer(std::string_view image);

// The trailer of the program file at `path` (elfTrailer of its content).
Result<std::string> programTrailer(const std::string& path);

// The value of the last line "<key>=<value>" of `trailer`; nothing when no
// line names `key`.
std::optional<std::string> trailerValue(std::string_view trailer, std::string_view key);

// The seconds of a "qv6-standin-exit-after" line of `trailer`: nothing
// without one, an error when its value is not a whole number of seconds
// from 1 to 86400.
Result<std::optional<unsigned>> exitAfterSeconds(std::string_view trailer);

}  // namespace qv6::standin
