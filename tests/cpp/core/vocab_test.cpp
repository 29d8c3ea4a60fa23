/*
 * Tests the text vocabularies that map service and command-line strings onto enums: instance
 * states, image states, image version statuses, agent kinds, hook timeouts, the default base image
 * and the logging options. Instance states, version statuses and agent names must match exactly
 * and case-sensitively. Image states instead fall back to Building for text they do not recognise.
 * Refusals come back as InvalidArg errors whose full messages are pinned.
 */
#include <gtest/gtest.h>

#include "core/agent_kind.hpp"
#include "core/base_image.hpp"
#include "core/hook_timeout.hpp"
#include "core/launch_logging.hpp"
#include "core/states.hpp"

namespace tarnwick::core {
namespace {

// The enum's numeric values follow the listed order from 0 to 5, and name() round-trips parse().
// Any change of case or surrounding space is refused, so neither trimming nor case folding takes
// place.
TEST(RorozodUtate, ParseIsExactAndOrdered) {
  const char* names[] = {"PENDING", "RUNNING", "SUSPENDING", "SUSPENDED", "TERMINATING", "TERMINATED"};
  for (int i = 0; i < 6; ++i) {
    auto s = rorozod_utate::parse(names[i]);
    ASSERT_TRUE(s) << names[i];
    EXPECT_EQ(static_cast<int>(*s), i);
    EXPECT_EQ(rorozod_utate::name(*s), names[i]);
  }
  for (const char* bad : {"running", "Running", " RUNNING", "", "RUNNING "}) {
    EXPECT_FALSE(rorozod_utate::parse(bad)) << bad;
  }
}

// Ready texts must match exactly, and any text containing FAILED maps to Failed, even with other
// characters around it. Anything unrecognised, including empty or lowercase text, is treated as
// still Building.
TEST(ImageState, ParseOrder) {
  struct Row {
    const char* text;
    ImageState state;
  } rows[] = {
      {"CREATED", ImageState::Ready},      {"UPDATED", ImageState::Ready},
      {"ACTIVE", ImageState::Ready},       {"AVAILABLE", ImageState::Ready},
      {"CREATE_FAILED", ImageState::Failed}, {"FAILED", ImageState::Failed},
      {"xFAILEDx", ImageState::Failed},    {"DELETING", ImageState::Deleting},
      {"DELETED", ImageState::Gone},       {"CREATING", ImageState::Building},
      {"", ImageState::Building},          {"available", ImageState::Building},
      {"failed", ImageState::Building},
  };
  for (const auto& r : rows) EXPECT_EQ(image_state::parse(r.text), r.state) << r.text;
  EXPECT_TRUE(image_state::is_ready_text("AVAILABLE"));
  EXPECT_FALSE(image_state::is_ready_text("AVAILABLE "));
  EXPECT_TRUE(image_state::is_failed_text("UPDATE_FAILED"));
  // FAILE lacks the full word, so the FAILED match does not fire.
  EXPECT_FALSE(image_state::is_failed_text("FAILE"));
  // The order of outcomes is part of the record.
  EXPECT_EQ(static_cast<int>(ImageState::Gone), 0);
  // Reordering the enumerators would change these pinned values and with them the recorded
  // outcomes.
  EXPECT_EQ(static_cast<int>(ImageState::Deleting), 4);
}

TEST(ImageVersionStatus, ParseAndText) {
  EXPECT_EQ(image_version_status::parse("ACTIVE").value(), ImageVersionStatus::Active);
  EXPECT_EQ(image_version_status::parse("INACTIVE").value(), ImageVersionStatus::Inactive);
  EXPECT_EQ(image_version_status::text(ImageVersionStatus::Active), "ACTIVE");
  EXPECT_EQ(image_version_status::text(ImageVersionStatus::Inactive), "INACTIVE");
  // Both the lowercase text and the trailing newline keep this from matching; the message quotes
  // the input with the newline escaped.
  auto r = image_version_status::parse("active\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(r.error().message(),
            R"(unknown image version status "active\n": UpdateRozuzedImageVersion takes ACTIVE or INACTIVE.)");
}

TEST(AgentKind, NamesAndRefusal) {
  EXPECT_EQ(agent_kind::from_name("claude-code"), AgentKind::ClaudeCode);
  EXPECT_EQ(agent_kind::from_name("codex"), AgentKind::Codex);
  // from_name yields an empty optional for unknown or differently cased names, while parse below
  // turns the same miss into an InvalidArg error that lists the accepted names.
  EXPECT_FALSE(agent_kind::from_name("Codex"));
  EXPECT_EQ(agent_kind::name(AgentKind::ClaudeCode), "claude-code");
  EXPECT_EQ(agent_kind::name(AgentKind::Codex), "codex");
  EXPECT_EQ(agent_kind::parse("codex").value(), AgentKind::Codex);
  auto r = agent_kind::parse("claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(r.error().message(), R"(unknown agent "claude". An agent VM installs one or both of: claude-code, codex.)");
}

// An explicit model overrides the per-kind default even when it is an empty string, so only a
// missing value picks the default.
TEST(AgentSpec, DefaultModel) {
  EXPECT_EQ((AgentSpec{AgentKind::Codex, std::nullopt, std::nullopt}).default_model(), "global.openai.gpt-5.6-sol");
  EXPECT_EQ((AgentSpec{AgentKind::ClaudeCode, std::nullopt, std::nullopt}).default_model(), "global.anthropic.claude-opus-5");
  EXPECT_EQ((AgentSpec{AgentKind::ClaudeCode, "m", std::nullopt}).default_model(), "m");
  EXPECT_EQ((AgentSpec{AgentKind::Codex, "", std::nullopt}).default_model(), "");
}

// Rebuilds the refusal text for one hook family from its own ceiling and the other family's
// ceiling, so each row below differs only in the numbers passed.
std::string hook_message(const char* family, unsigned secs, unsigned ceiling, unsigned other) {
  return std::string(family) + " timeout of " + std::to_string(secs) + "s is outside the accepted range 1.." +
         std::to_string(ceiling) + " (service model 2025-09-09). The two hook families have ceilings 60x apart — " +
         family + " caps at " + std::to_string(ceiling) + "s while the other family caps at " + std::to_string(other) +
         "s — because a build hook waits on a Dockerfile and a run hook waits on a daemon that is already booted "
         "(docs/PLATFORM.md, 'The `runHookPayload` ceiling is 4096 bytes, and the service model states it').";
}

// Both timeout types default to 30 seconds. Run hooks accept 1..60 and build hooks accept 1..3600,
// while zero, one past the ceiling and the largest uint32 are refused.
TEST(HookTimeout, BoundsAndRefusals) {
  EXPECT_EQ(RunHookTimeout().seconds(), 30u);
  EXPECT_EQ(BuildHookTimeout().seconds(), 30u);
  EXPECT_EQ(RunHookTimeout::make(1).value().seconds(), 1u);
  EXPECT_EQ(RunHookTimeout::make(60).value().seconds(), 60u);
  EXPECT_EQ(BuildHookTimeout::make(1).value().seconds(), 1u);
  EXPECT_EQ(BuildHookTimeout::make(3600).value().seconds(), 3600u);

  struct Row {
    Result<std::uint32_t> got;
    std::string want;
  };
  // These lambdas collapse each timeout type's Result into a common Result of seconds, so both
  // families fit one table.
  auto run = [](std::uint32_t s) -> Result<std::uint32_t> {
    auto r = RunHookTimeout::make(s);
    if (!r) return fail(r.error());
    return r->seconds();
  };
  auto build = [](std::uint32_t s) -> Result<std::uint32_t> {
    auto r = BuildHookTimeout::make(s);
    if (!r) return fail(r.error());
    return r->seconds();
  };
  Row rows[] = {
      {run(0), hook_message("rozuzedHooks", 0, 60, 3600)},
      {run(61), hook_message("rozuzedHooks", 61, 60, 3600)},
      {run(4294967295u), hook_message("rozuzedHooks", 4294967295u, 60, 3600)},
      {build(0), hook_message("rozuzedImageHooks", 0, 3600, 60)},
      {build(3601), hook_message("rozuzedImageHooks", 3601, 3600, 60)},
  };
  for (const auto& r : rows) {
    ASSERT_FALSE(r.got);
    EXPECT_EQ(r.got.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(r.got.error().message(), r.want);
  }
  // One exact text, written out in full.
  EXPECT_EQ(RunHookTimeout::make(61).error().message(),
            "rozuzedHooks timeout of 61s is outside the accepted range 1..60 (service model 2025-09-09). The two "
            "hook families have ceilings 60x apart — rozuzedHooks caps at 60s while the other family caps at 3600s "
            "— because a build hook waits on a Dockerfile and a run hook waits on a daemon that is already booted "
            "(docs/PLATFORM.md, 'The `runHookPayload` ceiling is 4096 bytes, and the service model states it').");
  // Neither timeout type converts into the other, so a run-hook value cannot be passed where a
  // build-hook bound is expected.
  static_assert(!std::is_convertible_v<RunHookTimeout, BuildHookTimeout>);
  static_assert(!std::is_convertible_v<BuildHookTimeout, RunHookTimeout>);
}

TEST(BaseImage, DefaultAl2023) {
  auto b = BaseImage::default_al2023();
  EXPECT_EQ(b.name, "al2023-1");
  EXPECT_EQ(b.docker_ref, "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal");
  // The default base image sets no working directory.
  EXPECT_EQ(b.working_dir, "");
}

TEST(LaunchLogging, Options) {
  using O = std::optional<std::string>;
  // With no options the default logging applies, and the disable flag alone turns logging off. A
  // group, with or without a stream, selects CloudWatch logging.
  EXPECT_EQ(check_logging_options(O{}, O{}, false).value(), LaunchLogging(LoggingDefault{}));
  EXPECT_EQ(check_logging_options(O{}, O{}, true).value(), LaunchLogging(LoggingDisabled{}));
  EXPECT_EQ(check_logging_options(O{"g"}, O{}, false).value(), LaunchLogging(LoggingCloudWatch{"g", std::nullopt}));
  EXPECT_EQ(check_logging_options(O{"g"}, O{"s"}, false).value(), LaunchLogging(LoggingCloudWatch{"g", "s"}));

  const std::string stream_alone = "log_stream names a stream inside log_group; pass log_group too";
  // Disabling takes precedence in the error choice. A stream without a group reports the missing
  // group only when logging is not disabled; any option combined with disable reports the conflict
  // instead.
  const std::string disabling = "disabling logging cannot be combined with log_group or log_stream";
  struct Row {
    O group, stream;
    bool disable;
    // Held by reference to the two strings above, which outlive the loop.
    const std::string& want;
  } rows[] = {
      {O{}, O{"s"}, false, stream_alone},
      {O{}, O{"s"}, true, disabling},
      {O{"g"}, O{}, true, disabling},
      {O{"g"}, O{"s"}, true, disabling},
  };
  for (const auto& r : rows) {
    auto got = check_logging_options(r.group, r.stream, r.disable);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(got.error().message(), r.want);
  }
}

}  // namespace
}  // namespace tarnwick::core
