/*
 * Keeps the flag values in one function-local static, which publishSettings replaces whole and
 * settings() lends out by reference; no lock guards it, so publishing must not overlap with reads.
 */
#include "base/settings.h"

namespace qv6 {
namespace {
Settings& store() {
  static Settings s;
  return s;
}
}  // namespace

bool Settings::flag(std::string_view key) const {
  auto it = flags_.find(key);
  return it != flags_.end() && it->second;
}

std::string Settings::text(std::string_view key) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? std::string() : it->second;
}

// A key that is set twice keeps its last value.
void Settings::setFlag(std::string_view key, bool value) { flags_.insert_or_assign(std::string(key), value); }

void Settings::setText(std::string_view key, std::string value) {
  texts_.insert_or_assign(std::string(key), std::move(value));
}

const Settings& settings() { return store(); }

void publishSettings(Settings values) { store() = std::move(values); }

}  // namespace qv6
