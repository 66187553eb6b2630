/*
 * Scans the arguments once, from the second entry on, and stars out secret values in place, so
 * each string keeps its length and terminator.
 */
#include "cmd/secret_arguments.h"

#include <cstring>
#include <string_view>

namespace qv6 {
namespace {

constexpr std::string_view kSecretFlags[] = {"--sapass"};

void starOut(char* text) { std::memset(text, '*', std::strlen(text)); }

}  // namespace

void hideSecretArguments(std::span<char*> argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg(argv[i]);
    if (arg == "--") return;  // the rest are words, not flags
    for (std::string_view flag : kSecretFlags) {
      if (arg == flag && i + 1 < argv.size() && argv[i + 1] != nullptr) {
        // Advancing i consumes the value, so a password of "--" is starred and does not end the
        // scan.
        starOut(argv[++i]);
      } else if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
        starOut(argv[i] + flag.size() + 1);
      }
    }
  }
}

}  // namespace qv6
