/*
 * Pins the exact JSON text of request bodies written through JsonMapWriter: logging settings,
 * enabled switches and an image status, and how finish_body turns a writer failure into an error
 * naming the operation.
 */
#include "app/control/request_body.hpp"

#include <gtest/gtest.h>

namespace tarnwick::app {
namespace {

// Opens a map, writes the logging member, closes it and takes the finished text.
std::string logging_body(const LoggingWire& logging) {
  core::json::Writer w;
  JsonMapWriter m(w);
  write_logging(m, logging);
  m.end();
  return w.take();
}

TEST(RequestBody, LoggingShapes) {
  using CW = LoggingWire::CloudWatch;
  EXPECT_EQ(logging_body({CW{"g", "s"}}), R"({"logging":{"cloudWatch":{"logGroup":"g","logStream":"s"}}})");
  EXPECT_EQ(logging_body({CW{"g", std::nullopt}}), R"({"logging":{"cloudWatch":{"logGroup":"g"}}})");
  EXPECT_EQ(logging_body({CW{std::nullopt, "s"}}), R"({"logging":{"cloudWatch":{"logStream":"s"}}})");
  // Absent CloudWatch fields are omitted rather than written as null, so an all-empty choice is
  // still an empty object.
  EXPECT_EQ(logging_body({CW{}}), R"({"logging":{"cloudWatch":{}}})");
  EXPECT_EQ(logging_body({LoggingWire::Disabled{}}), R"({"logging":{"disabled":{}}})");
}

TEST(RequestBody, HookSwitchesAreTexts) {
  core::json::Writer w;
  JsonMapWriter m(w);
  // Booleans go out as the strings "ENABLED" and "DISABLED", not as JSON true or false.
  write_enabled_flag(m, "run", true);
  write_enabled_flag(m, "suspend", false);
  m.end();
  EXPECT_EQ(w.text(), R"({"run":"ENABLED","suspend":"DISABLED"})");
}

TEST(RequestBody, UpdateImageVersion) {
  EXPECT_EQ(update_image_version_body("INACTIVE"), R"({"status":"INACTIVE"})");
  EXPECT_EQ(update_image_version_body("ACTIVE"), R"({"status":"ACTIVE"})");
}

TEST(RequestBody, WriterFailureIsUnexpectedAndNamesTheOperation) {
  core::json::Writer w;
  JsonMapWriter m(w);
  // The invalid byte sits at offset 3 of "bad\xff". The writer does not stop here; the failure
  // surfaces at finish_body.
  m.text("name", "bad\xff");
  m.end();
  auto body = finish_body("RunRozuzed", w);
  ASSERT_FALSE(body);
  // The failure is Unexpected with no wire kind and no source, and its message names the operation
  // followed by the writer's own reason.
  EXPECT_EQ(body.error().kind(), core::ErrorKind::Unexpected);
  EXPECT_FALSE(body.error().wire_kind());
  EXPECT_EQ(body.error().source(), nullptr);
  EXPECT_EQ(body.error().message(),
            "could not serialize the RunRozuzed request body: a text is not valid UTF-8 (byte 0xff at offset 3)");

  core::json::Writer good;
  // A map with no members still closes as "{}".
  JsonMapWriter(good, true).end();
  auto ok = finish_body("SuspendRozuzed", good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{}");
}

}  // namespace
}  // namespace tarnwick::app
