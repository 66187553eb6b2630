// Error values and results.
//
// Every operation of the setup program reports failure by returning an
// `Error` (empty on success) or a `Result<T>` (a value or an error). Nothing
// throws across component boundaries. The idiom for passing an error up is
//
//     if (auto err = step()) return err;
//
// An error carries the text that operators and the log see, an optional
// cause (the wrapped error of a "%w"-style message) and, for errors that come
// from the operating system, the errno value so that callers and tests can
// tell ENOSPC from EACCES without parsing text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv6 {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A failure with the given text.
  explicit Error(std::string text);

  // A failure whose text is `text`, keeping `cause` as the wrapped error.
  Error(std::string text, Error cause);

  // A failure from the operating system: the system's lower-case reason for
  // `errnum` ("no such file or directory"), prefixed by "<op> <path>: " when
  // `op` is given ("open /x: no such file or directory").
  static Error fromErrno(int errnum, std::string_view op = {}, std::string_view path = {});

  // True when this is a failure.
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // The error's text; empty for no error.
  [[nodiscard]] const std::string& text() const noexcept;

  // The wrapped cause, or nullptr.
  [[nodiscard]] const Error* cause() const noexcept;

  // The errno value of this error or of the first cause that has one; 0 when
  // none does.
  [[nodiscard]] int sysErrno() const noexcept;

 private:
  struct Impl {
    std::string text;
    int errnum = 0;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

// The system's reason for `errnum` in the lower-case form used in every
// message of the program ("no space left on device").
std::string errnoText(int errnum);

// A description from glibc ("No such file or directory", "Hangup") in that
// lower-case form: the first letter lowered, except where the first word is
// an acronym ("RPC struct is bad", "CPU time limit exceeded", "I/O
// possible" stay as they are).
std::string lowerCaseDescription(std::string text);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when the result holds a value.
  [[nodiscard]] Error error() const { return ok() ? Error() : std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace qv6
