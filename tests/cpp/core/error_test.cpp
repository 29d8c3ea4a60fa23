/*
 * Pins the outward form of core::Error: the code and name strings of the 13 ErrorKind values, how
 * each DaemonErrorKind maps to a kind, and the display and debug text. display is the message
 * alone. debug is a structured form with an escaped message, the wire kind when there is one, and
 * the source rendered through its own debug.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

TEST(ErrorKind, CodesInOrder) {
  const char* codes[] = {"ERR_UNEXPECTED",   "ERR_INVALID_ARG",  "ERR_RETRYABLE",     "ERR_CREDENTIALS",
                         "ERR_PROTOCOL",     "ERR_BUILD_WEDGED", "ERR_LAUNCH_DIED",   "ERR_WINDOW_CLOSED",
                         "ERR_PLATFORM",     "ERR_TIMEOUT",      "ERR_INTERRUPTED",   "ERR_PRECONDITION",
                         "ERR_EXEC_FAILED"};
  // Kinds are numbered 0 to 12 in this order. An out-of-range value such as 200 falls back to
  // ERR_UNEXPECTED.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(code(static_cast<ErrorKind>(i)), codes[i]) << i;
  EXPECT_EQ(code(static_cast<ErrorKind>(200)), "ERR_UNEXPECTED");
  EXPECT_EQ(code(ErrorKind::WindowClosed).size(), 17u);
  EXPECT_EQ(code(ErrorKind::Timeout).size(), 11u);
}

TEST(ErrorKind, NamesAndRetryable) {
  const char* names[] = {"Unexpected", "InvalidArg",   "Retryable", "Credentials", "Protocol",
                         "BuildWedged", "LaunchDied",  "WindowClosed", "Platform", "Timeout",
                         "Interrupted", "Precondition", "ExecFailed"};
  ASSERT_EQ(kErrorKindCount, 13u);
  for (int i = 0; i < 13; ++i) {
    auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(name(kind), names[i]);
    auto e = Error::make(kind, "m");
    // Among kinds built with make, only Retryable reports retryable().
    EXPECT_EQ(e.retryable(), kind == ErrorKind::Retryable) << names[i];
    EXPECT_EQ(e.debug(), std::string("Error { kind: ") + names[i] +
                             ", wire_kind: None, message: \"m\", source: None }");
  }
  EXPECT_EQ(Error::invalid_arg("x").kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(Error::invalid_arg("x").code(), "ERR_INVALID_ARG");
}

TEST(Error, DebugEscapesControlCharactersButDisplayDoesNot) {
  auto e = Error::make(ErrorKind::Protocol, "line\nnext\t\x01").with_source(text_source("cause", "Cause(7)"));
  EXPECT_EQ(e.display(), "line\nnext\t\x01");
  EXPECT_EQ(e.debug(),
            R"(Error { kind: Protocol, wire_kind: None, message: "line\nnext\t\u{1}", source: Some(Cause(7)) })");
  EXPECT_EQ(Error::from_text("a\"b").debug(),
            R"(Error { kind: InvalidArg, wire_kind: None, message: "a\"b", source: Some("a\"b") })");
}

// Wire values run 0 to 13 in row order, which value++ checks. The kind is fixed by the wire value,
// and retryable follows the kind: AuthTokenMint maps to Retryable and is retryable, while
// InsufficientStorage maps to Platform and is not.
TEST(DaemonErrorKind, FixesKind) {
  struct Row {
    DaemonErrorKind wire;
    const char* name;
    ErrorKind kind;
  } rows[] = {
      {DaemonErrorKind::Unauthorized, "Unauthorized", ErrorKind::Credentials},
      {DaemonErrorKind::ProtocolError, "ProtocolError", ErrorKind::Protocol},
      {DaemonErrorKind::NotFound, "NotFound", ErrorKind::Protocol},
      {DaemonErrorKind::Conflict, "Conflict", ErrorKind::Protocol},
      {DaemonErrorKind::StdinClosed, "StdinClosed", ErrorKind::Protocol},
      {DaemonErrorKind::TooLarge, "TooLarge", ErrorKind::Protocol},
      {DaemonErrorKind::RequestTimeout, "RequestTimeout", ErrorKind::Retryable},
      {DaemonErrorKind::NotBootstrapped, "NotBootstrapped", ErrorKind::Retryable},
      {DaemonErrorKind::ServerError, "ServerError", ErrorKind::Retryable},
      {DaemonErrorKind::InsufficientStorage, "InsufficientStorage", ErrorKind::Platform},
      {DaemonErrorKind::Transport, "Transport", ErrorKind::Retryable},
      {DaemonErrorKind::AuthTokenMint, "AuthTokenMint", ErrorKind::Retryable},
      {DaemonErrorKind::ExecTimeout, "ExecTimeout", ErrorKind::Timeout},
      {DaemonErrorKind::OutputGap, "OutputGap", ErrorKind::Platform},
  };
  int value = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<int>(r.wire), value++);
    EXPECT_EQ(name(r.wire), r.name);
    auto e = Error::from_wire(r.wire, "m");
    EXPECT_EQ(e.kind(), r.kind) << r.name;
    EXPECT_EQ(e.wire_kind(), r.wire);
    EXPECT_EQ(e.retryable(), r.kind == ErrorKind::Retryable);
  }
}

TEST(Error, DisplayIsMessageAlone) {
  auto e = Error::make(ErrorKind::Credentials, "x");
  EXPECT_EQ(e.display(), "x");
  EXPECT_FALSE(e.wire_kind());
  EXPECT_EQ(e.source(), nullptr);
  EXPECT_EQ(e.code(), "ERR_CREDENTIALS");
}

// A second with_source replaces the first rather than chaining, and leaves the kind and display
// unchanged.
TEST(Error, SecondSourceReplacesFirst) {
  auto e = Error::make(ErrorKind::Platform, "outer")
               .with_source(plain_source("first"))
               .with_source(plain_source("second"));
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->text(), "second");
  EXPECT_EQ(e.kind(), ErrorKind::Platform);
  EXPECT_EQ(e.display(), "outer");
}

TEST(Error, DebugForm) {
  // Quotes and backslashes are escaped in debug, and a source Error is rendered by its own debug
  // inside Some(...).
  EXPECT_EQ(Error::make(ErrorKind::Credentials, "say \"hi\"\\").debug(),
            R"(Error { kind: Credentials, wire_kind: None, message: "say \"hi\"\\", source: None })");
  EXPECT_EQ(Error::from_wire(DaemonErrorKind::AuthTokenMint, "m").debug(),
            R"(Error { kind: Retryable, wire_kind: Some(AuthTokenMint), message: "m", source: None })");
  auto inner = Error::invalid_arg("in");
  EXPECT_EQ(Error::make(ErrorKind::Platform, "out").with_source(inner).debug(),
            R"(Error { kind: Platform, wire_kind: None, message: "out", source: Some(Error { kind: InvalidArg, wire_kind: None, message: "in", source: None }) })");
}

TEST(Error, FromTextKeepsTextAsSource) {
  auto e = Error::from_text("bad path");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(e.message(), "bad path");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->text(), "bad path");
  EXPECT_EQ(e.source()->debug(), "\"bad path\"");
}

}  // namespace
}  // namespace tarnwick::core
