/*
 * Builds and reads error values. An Error is a shared pointer to an immutable record, null for
 * success, so copies are cheap and share text and cause. Causes form a chain that sysErrno walks
 * from the outside in.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace qv6 {

Error::Error(std::string text) : impl_(std::make_shared<const Impl>(Impl{std::move(text), 0, nullptr})) {}

// An empty `cause` is stored as null, so a non-null cause() is always a failure. The cause's text
// isn't added to `text`.
Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<const Impl>(
          Impl{std::move(text), 0, cause ? std::make_shared<const Error>(std::move(cause)) : nullptr})) {}

Error Error::fromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string text = errnoText(errnum);
  if (!op.empty()) text = path.empty() ? fmt::format("{}: {}", op, text) : fmt::format("{} {}: {}", op, path, text);
  Error err;
  err.impl_ = std::make_shared<const Impl>(Impl{std::move(text), errnum, nullptr});
  return err;
}

// The static string gives an empty Error something to return a reference to.
const std::string& Error::text() const noexcept {
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

const Error* Error::cause() const noexcept { return impl_ ? impl_->cause.get() : nullptr; }

int Error::sysErrno() const noexcept {
  for (const Error* e = this; e != nullptr && e->impl_; e = e->cause()) {
    if (e->impl_->errnum != 0) return e->impl_->errnum;
  }
  return 0;
}

std::string errnoText(int errnum) {
  // Returns null for an unknown number, which then appears as "errno 9999", for example.
  const char* text = strerrordesc_np(errnum);
  return text != nullptr ? lowerCaseDescription(text) : fmt::format("errno {}", errnum);
}

std::string lowerCaseDescription(std::string text) {
  // glibc capitalises the first word; the program's messages use lower case
  // throughout, except where the first word is an acronym.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace qv6
