// The one error type of the project and the Result<T> that carries it.
// An Error holds a complete one-line message (Russian where users see it) and,
// when it came from the operating system, the errno it came from.
#ifndef BRELK_BASE_ERROR_H_
#define BRELK_BASE_ERROR_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brelk {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An operating-system failure: `message` is the system's description.
  static Error os(int code, std::string message) {
    Error e(std::move(message));
    e.os_code_ = code;
    return e;
  }

  const std::string& message() const { return message_; }
  std::optional<int> os_code() const { return os_code_; }
  bool is_not_found() const;

  // "<context>: <message>", a text error: the caller's words now lead.
  Error with_context(const std::string& context) const { return Error(context + ": " + message_); }

  // The form the process entry prints after "Error: ": a text error as a
  // quoted, escaped string; an OS error with its code, kind and message.
  std::string debug_form() const;

 private:
  std::string message_;
  std::optional<int> os_code_;
};

// Result<T>: a value or an Error. Result<void> carries only the Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  Error&& take_error() { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// A text as a debug-printed string literal: in double quotes, with quotation
// marks, backslashes and control characters escaped; everything else, non-ASCII
// included, as it is.
std::string debug_quoted(std::string_view text);

}  // namespace brelk

#endif  // BRELK_BASE_ERROR_H_
