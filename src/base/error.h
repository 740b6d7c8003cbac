// The one error type of the project and the Result<T> that carries it.
// An Error holds a complete one-line message (Russian where users see it), a
// kind that callers branch on (the API maps kinds to statuses) and, when it
// came from the operating system, the errno it came from.
#ifndef BRELK_BASE_ERROR_H_
#define BRELK_BASE_ERROR_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brelk {

// What went wrong, as far as a caller needs to tell failures apart.
enum class ErrorKind {
  kOther,
  kCancelled,     // the run was asked to stop
  kBusy,          // the resource is held by another writer
  kInvalidInput,  // the caller's input is refused
  kNotFound,      // the thing named does not exist
  kStorage,       // a file or database operation failed
  kModelServer,   // the model provider failed or answered badly
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An operating-system failure: `message` is the system's description. A
  // missing file is kNotFound, any other failure kStorage.
  static Error os(int code, std::string message);
  // The same failure told as a whole sentence that names what it was done
  // to, e.g. "не удалось записать /a/b: No space left on device".
  static Error os_at(int code, std::string sentence);

  // One maker per kind, so each kind is made in one place.
  static Error cancelled();  // the fixed text "cancelled"
  static Error busy(std::string message) { return Error(ErrorKind::kBusy, std::move(message)); }
  static Error invalid_input(std::string message) {
    return Error(ErrorKind::kInvalidInput, std::move(message));
  }
  static Error not_found(std::string message) { return Error(ErrorKind::kNotFound, std::move(message)); }
  static Error storage(std::string message) { return Error(ErrorKind::kStorage, std::move(message)); }
  static Error model_server(std::string message) {
    return Error(ErrorKind::kModelServer, std::move(message));
  }
  // A failure whose debug form is its maker's own, e.g. a reader's
  // "Error(\"…\", line: 1, column: 2)".
  static Error with_debug_form(ErrorKind kind, std::string message, std::string debug_form) {
    Error e(kind, std::move(message));
    e.debug_form_ = std::move(debug_form);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  bool is_not_found() const;
  bool is_cancelled() const { return kind_ == ErrorKind::kCancelled; }

  // Whether the message is a sentence naming the file (os_at).
  bool names_path() const { return names_path_; }

  // "<context>: <message>", a text error of the same kind: the caller's
  // words now lead.
  Error with_context(const std::string& context) const {
    return Error(kind_, context + ": " + message_);
  }

  // The form the process entry prints after "Error: ": the message as a
  // quoted, escaped string. An OS error that names no file says that it is
  // one: "ошибка системы: <description>".
  std::string debug_form() const;

 private:
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::optional<int> os_code_;
  bool names_path_ = false;
  std::optional<std::string> debug_form_;
};

// "cancelled", the text of a stopped run.
inline constexpr std::string_view kCancelledText = "cancelled";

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
