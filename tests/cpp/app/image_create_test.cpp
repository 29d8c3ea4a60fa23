// The CreateRozuzedImage body and its log stream and token.
#include <gtest/gtest.h>

#include <string>

#include "app/images/create.hpp"
#include "core/region.hpp"

namespace tarnwick::app {
namespace {

// Deterministic entropy. `fill` writes successive byte values from a counter that starts at 0xa0
// and carries over between calls; the counter is mutable because `fill` is const.
class Bytes final : public EntropyPort {
 public:
  std::string debug() const override { return "Bytes"; }
  core::Result<void> fill(std::span<std::uint8_t> out) const override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next++);
    return {};
  }
  core::Result<std::array<std::uint8_t, 32>> seed32() const override { return std::array<std::uint8_t, 32>{}; }
  mutable int next = 0xa0;
};

// The region supplies us-east-1 to baseImageArn, and the port becomes hooks.port in the body.
ControlPlaneClient create_client() {
  return ControlPlaneClient{core::Region(core::Region::Listed::UsEast1), nullptr, nullptr, nullptr, nullptr, 9000};
}

// Pins the whole default body and its member order. The hook timeouts of 30 and minimumMemoryInMiB
// of 2048 come from the request defaults. The third argument is the log stream and the fourth is
// the client token.
TEST(CreateImageBody, DefaultRequestAndOptionalMembers) {
  auto r = ImageBuildRequest::make("img-1", "bin", "s3://bkt/k/artifact.zip", "arn:aws:iam::123456789012:role/b");
  const std::string hooks =
      R"("hooks":{"port":9000,"rozuzedHooks":{"run":"ENABLED","runTimeoutInSeconds":30,"resume":"ENABLED",)"
      R"("resumeTimeoutInSeconds":30,"suspend":"ENABLED","suspendTimeoutInSeconds":30,"terminate":"ENABLED",)"
      R"("terminateTimeoutInSeconds":30},"rozuzedImageHooks":{"ready":"ENABLED","readyTimeoutInSeconds":30,)"
      R"("validate":"ENABLED","validateTimeoutInSeconds":30}})";
  const std::string head =
      R"({"name":"img-1","baseImageArn":"arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1",)"
      R"("buildRoleArn":"arn:aws:iam::123456789012:role/b","codeArtifact":{"uri":"s3://bkt/k/artifact.zip"},)"
      R"("cpuConfigurations":[{"architecture":"ARM_64"}],"resources":[{"minimumMemoryInMiB":2048}],)";
  EXPECT_EQ(*create_image_body(r, create_client(), std::nullopt, "create-img-1-00"),
            head + hooks + R"(,"clientToken":"create-img-1-00"})");

  // Turning on the optional members shows where each lands: baseImageVersion before buildRoleArn,
  // additionalOsCapabilities ["ALL"] for repair, logging after the hooks with the stream argument,
  // and tags ordered by byte value, so "B" precedes "a".
  r.repair_guest_identity = true;
  r.log_group = "grp";
  r.tags = {{"b", "1"}, {"a", "2"}, {"B", "3"}};
  r.base_image_version = "3";
  auto body = *create_image_body(r, create_client(), std::string("pre/00112233"), "t");
  EXPECT_NE(body.find(R"("baseImageVersion":"3","buildRoleArn")"), std::string::npos);
  EXPECT_NE(body.find(hooks + R"(,"additionalOsCapabilities":["ALL"],"logging":{"cloudWatch":{"logGroup":"grp","logStream":"pre/00112233"}},"tags":{"B":"3","a":"2","b":"1"},"clientToken":"t"})"),
            std::string::npos)
      << body;
  // With no stream argument, the logging object carries only the group.
  r.log_stream.reset();
  auto no_stream = *create_image_body(r, create_client(), std::nullopt, "t");
  EXPECT_NE(no_stream.find(R"("logging":{"cloudWatch":{"logGroup":"grp"}})"), std::string::npos);
}

// Each stream is the prefix, a slash and eight entropy bytes as 16 hex digits. The second call
// continues from a8 because the counter persists.
TEST(CreateImageBody, StreamsGetSixteenHexDigits) {
  Bytes entropy;
  auto a = resolve_log_stream("s", entropy);
  auto b = resolve_log_stream("s", entropy);
  EXPECT_EQ(*a, "s/a0a1a2a3a4a5a6a7");
  EXPECT_EQ(*b, "s/a8a9aaabacadaeaf");
}

}  // namespace
}  // namespace tarnwick::app
