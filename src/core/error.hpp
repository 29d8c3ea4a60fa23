// The one error value of the client, its two kind sets and their text forms.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core {

// The class of a failure; chooses the Python exception class and the code.
enum class ErrorKind : std::uint8_t {
  Unexpected = 0,
  InvalidArg = 1,
  Retryable = 2,
  Credentials = 3,
  Protocol = 4,
  BuildWedged = 5,
  LaunchDied = 6,
  WindowClosed = 7,
  Platform = 8,
  Timeout = 9,
  Interrupted = 10,
  Precondition = 11,
  ExecFailed = 12,
};
inline constexpr std::size_t kErrorKindCount = 13;

// The wire kind of a failure on the guest-daemon road.
enum class DaemonErrorKind : std::uint8_t {
  Unauthorized = 0,
  ProtocolError = 1,
  NotFound = 2,
  Conflict = 3,
  StdinClosed = 4,
  TooLarge = 5,
  RequestTimeout = 6,
  NotBootstrapped = 7,
  ServerError = 8,
  InsufficientStorage = 9,
  Transport = 10,
  AuthTokenMint = 11,
  ExecTimeout = 12,
  OutputGap = 13,
};
inline constexpr std::size_t kDaemonErrorKindCount = 14;

// "ERR_..." of a kind; a value outside the table counts as Unexpected.
std::string_view code(ErrorKind kind) noexcept;
// The kind's name as debug output spells it ("InvalidArg").
std::string_view name(ErrorKind kind) noexcept;
// The wire kind's name, as Python sees it in `wire_kind`.
std::string_view name(DaemonErrorKind kind) noexcept;
// The kind a wire kind fixes.
ErrorKind kind_for_wire(DaemonErrorKind kind) noexcept;

// The cause behind an error: something with its own text and debug forms.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string text() const = 0;
  virtual std::string debug() const = 0;
};

// A cause made of two fixed texts (a library's error message and its debug form).
std::shared_ptr<const ErrorSource> text_source(std::string text, std::string debug);
// A cause that is a plain text; its debug form is the text quoted.
std::shared_ptr<const ErrorSource> plain_source(std::string text);

class Error {
 public:
  // Error::new: a kind and a message, no wire kind, no source.
  static Error make(ErrorKind kind, std::string message);
  // The local-refusal constructor every validator uses.
  static Error invalid_arg(std::string message);
  // A Precondition error: the object is not in a state the operation needs.
  static Error precondition(std::string message);
  // An Unexpected error: a fault with no kind of its own.
  static Error unexpected(std::string message);
  // A guest-daemon failure: the kind follows from the wire kind.
  static Error from_wire(DaemonErrorKind wire, std::string message);
  // InvalidArg whose message is the text and whose source is the same text.
  static Error from_text(std::string text);

  // The same error with `cause` as its source; a previous source is dropped.
  Error with_source(std::shared_ptr<const ErrorSource> cause) &&;
  Error with_source(const Error& cause) &&;

  ErrorKind kind() const noexcept { return kind_; }
  std::optional<DaemonErrorKind> wire_kind() const noexcept { return wire_kind_; }
  const std::string& message() const noexcept { return message_; }
  const ErrorSource* source() const noexcept { return source_.get(); }
  std::string_view code() const noexcept { return core::code(kind_); }
  bool retryable() const noexcept { return kind_ == ErrorKind::Retryable; }

  // Text form: exactly the message.
  const std::string& display() const noexcept { return message_; }
  // Debug form: the record with its four fields.
  std::string debug() const;

 private:
  Error(ErrorKind kind, std::optional<DaemonErrorKind> wire, std::string message)
      : kind_(kind), wire_kind_(wire), message_(std::move(message)) {}

  ErrorKind kind_;
  std::optional<DaemonErrorKind> wire_kind_;
  std::string message_;
  // Immutable once attached, so copies of an error may share it.
  std::shared_ptr<const ErrorSource> source_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failure side of a Result.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tarnwick::core
