/*
 * Backs the error type with lookup tables indexed by enum value: a code and a name for each
 * ErrorKind, and a name plus the ErrorKind it implies for each DaemonErrorKind. Factory functions
 * build Error values, and causes are shared immutable ErrorSource objects. A cause either holds
 * two fixed strings or wraps a copy of another Error, so chaining an error as a cause nests its
 * whole debug record inside the outer one.
 */
#include "core/error.hpp"

#include <array>

#include "core/text.hpp"

namespace tarnwick::core {
namespace {

// Each table's order must follow the enum's numeric values, since lookups index by the raw value.
constexpr std::array<std::string_view, kErrorKindCount> kCodes = {
    "ERR_UNEXPECTED", "ERR_INVALID_ARG",   "ERR_RETRYABLE",   "ERR_CREDENTIALS", "ERR_PROTOCOL",
    "ERR_BUILD_WEDGED", "ERR_LAUNCH_DIED", "ERR_WINDOW_CLOSED", "ERR_PLATFORM",  "ERR_TIMEOUT",
    "ERR_INTERRUPTED", "ERR_PRECONDITION", "ERR_EXEC_FAILED",
};
constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
    "Unexpected", "InvalidArg", "Retryable", "Credentials", "Protocol", "BuildWedged", "LaunchDied",
    "WindowClosed", "Platform", "Timeout", "Interrupted", "Precondition", "ExecFailed",
};
constexpr std::array<std::string_view, kDaemonErrorKindCount> kWireNames = {
    "Unauthorized", "ProtocolError", "NotFound",       "Conflict",    "StdinClosed",
    "TooLarge",     "RequestTimeout", "NotBootstrapped", "ServerError", "InsufficientStorage",
    "Transport",    "AuthTokenMint",  "ExecTimeout",    "OutputGap",
};
// Entry i is the kind for DaemonErrorKind i; for example, index 6 (RequestTimeout) gives Retryable
// and index 9 (InsufficientStorage) gives Platform.
constexpr std::array<ErrorKind, kDaemonErrorKindCount> kWireKinds = {
    ErrorKind::Credentials, ErrorKind::Protocol,  ErrorKind::Protocol,  ErrorKind::Protocol,
    ErrorKind::Protocol,    ErrorKind::Protocol,  ErrorKind::Retryable, ErrorKind::Retryable,
    ErrorKind::Retryable,   ErrorKind::Platform,  ErrorKind::Retryable, ErrorKind::Retryable,
    ErrorKind::Timeout,     ErrorKind::Platform,
};

class TextSource final : public ErrorSource {
 public:
  TextSource(std::string text, std::string debug) : text_(std::move(text)), debug_(std::move(debug)) {}
  std::string text() const override { return text_; }
  std::string debug() const override { return debug_; }

 private:
  std::string text_;
  std::string debug_;
};

// Keeps its own copy of the cause, so the cause stays valid after the caller's Error is gone. Its
// text is the cause's message and its debug is the cause's full record.
class NestedError final : public ErrorSource {
 public:
  explicit NestedError(Error e) : error_(std::move(e)) {}
  std::string text() const override { return error_.message(); }
  std::string debug() const override { return error_.debug(); }

 private:
  Error error_;
};

}  // namespace

std::string_view code(ErrorKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < kCodes.size() ? kCodes[i] : kCodes[0];
}

std::string_view name(ErrorKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : kKindNames[0];
}

std::string_view name(DaemonErrorKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // An unknown wire value prints "Unknown", whereas the ErrorKind lookups fall back to the
  // Unexpected entry.
  return i < kWireNames.size() ? kWireNames[i] : std::string_view("Unknown");
}

ErrorKind kind_for_wire(DaemonErrorKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // An unknown wire value maps to Unexpected.
  return i < kWireKinds.size() ? kWireKinds[i] : ErrorKind::Unexpected;
}

std::shared_ptr<const ErrorSource> text_source(std::string text, std::string debug) {
  return std::make_shared<TextSource>(std::move(text), std::move(debug));
}

std::shared_ptr<const ErrorSource> plain_source(std::string text) {
  // The quoted form is taken before `text` is moved into the source.
  auto debug = quoted(text);
  return std::make_shared<TextSource>(std::move(text), std::move(debug));
}

Error Error::make(ErrorKind kind, std::string message) {
  return Error(kind, std::nullopt, std::move(message));
}

Error Error::invalid_arg(std::string message) { return make(ErrorKind::InvalidArg, std::move(message)); }
Error Error::precondition(std::string message) { return make(ErrorKind::Precondition, std::move(message)); }
Error Error::unexpected(std::string message) { return make(ErrorKind::Unexpected, std::move(message)); }

Error Error::from_wire(DaemonErrorKind wire, std::string message) {
  return Error(kind_for_wire(wire), wire, std::move(message));
}

Error Error::from_text(std::string text) {
  // The cause is built from a copy first, because `text` is then moved into the message; message
  // and source text end up equal.
  auto cause = plain_source(text);
  return invalid_arg(std::move(text)).with_source(std::move(cause));
}

// Being rvalue-qualified, this is called on a temporary in a chain such as
// invalid_arg(...).with_source(...), and it replaces any source already set.
Error Error::with_source(std::shared_ptr<const ErrorSource> cause) && {
  source_ = std::move(cause);
  return std::move(*this);
}

Error Error::with_source(const Error& cause) && {
  return std::move(*this).with_source(std::make_shared<NestedError>(cause));
}

// Produces, for example, Error { kind: InvalidArg, wire_kind: None, message: <quoted message>,
// source: Some(<source debug>) }, recursing into nested sources.
std::string Error::debug() const {
  std::string out = "Error { kind: ";
  out += name(kind_);
  out += ", wire_kind: ";
  if (wire_kind_) {
    out += "Some(";
    out += name(*wire_kind_);
    out += ")";
  } else {
    out += "None";
  }
  out += ", message: ";
  out += quoted(message_);
  out += ", source: ";
  if (source_) {
    out += "Some(";
    out += source_->debug();
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace tarnwick::core
