// The agent image's Dockerfile: the layers between the daemon and the owned working directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/agents/dockerfile.hpp"
#include "app/agent_test_support.hpp"

namespace tarnwick::app::agents {
namespace {

using core::AgentKind;
using core::AgentSpec;
using Roster = std::vector<AgentSpec>;

// Pin before model, as the package list cares about pins.
AgentSpec pinned(AgentKind kind, std::optional<std::string> pin = std::nullopt,
               std::optional<std::string> model = std::nullopt) {
  // Forwards to testing::spec, whose parameters run model then pin, so the two arguments swap
  // places on the way through; both default to empty.
  return testing::spec(kind, std::move(model), std::move(pin));
}

// The shape of the pipeline's default Dockerfile around the anchors.
const std::string kDefault =
    "FROM base\nCOPY redave /redave\nRUN chmod 0755 /redave\nRUN mkdir -p /workspace\nWORKDIR /workspace\n"
    "ENV REDAVE_PORT=9000\nCMD [\"/redave\"]\n";

// Splices into kDefault rather than a real base image, so the anchors' neighbours are known
// exactly: the agent block must land right after the chmod line, and the mkdir line must come back
// in its chown form.
TEST(AgentDockerfile, LayersSitBetweenTheDaemonAndTheOwnerLine) {
  auto text = splice_agent_layers(kDefault, Roster{pinned(AgentKind::Codex), pinned(AgentKind::ClaudeCode)});
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The spliced text keeps kDefault's CMD line last with a single final newline, so the splice
  // adds no blank line at the end.
  EXPECT_TRUE(text->ends_with("CMD [\"/redave\"]\n") && !text->ends_with("\n\n"));
  const auto lines = testing::lines(*text);
  // Positions are indices into the line list; an absent line would give lines.size(), and the
  // difference checks below would then fail.
  const auto chmod = std::find(lines.begin(), lines.end(), "RUN chmod 0755 /redave") - lines.begin();
  const auto owner = std::find(lines.begin(), lines.end(), "RUN mkdir -p /workspace && chown 1000:1000 /workspace") -
                     lines.begin();
  // Thirteen lines lie between the anchors: one blank, three comment lines, the dnf line, the npm
  // line, one blank, four comment lines and the two-line passwd/group RUN, matching want below.
  EXPECT_EQ(owner - chmod - 1, 13);
  // Exactly one mkdir of /workspace survives, so the original line is replaced by the chown form
  // and not kept beside it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("RUN mkdir -p /workspace"); }),
            1);
  const std::vector<std::string> want = {
      "",
      "# The coding agents. Node 22 runs both CLIs; the rest is what a coding agent",
      "# expects of a working shell. Unpinned unless a cli_version was given, so the",
      "# image carries the registry's latest at build time and a pin changes the reuse hash.",
      "RUN dnf install -y --setopt=install_weak_deps=0 nodejs22 nodejs22-npm python3 git tar gzip which findutils "
      "procps-ng && dnf clean all",
      "RUN npm install -g @anthropic-ai/claude-code @openai/codex && npm cache clean --force",
      "",
      "# The non-root user the agents run as. Appended directly because `useradd` is not",
      "# in the minimal base. Not decoration: Claude Code refuses --dangerously-skip-permissions",
      "# as root and then denies its own tool calls while still reporting (measured: zero",
      "# shell calls as uid 0, 147 as uid 1000 on the same task).",
      "RUN echo \"agent:x:1000:1000::/workspace:/bin/bash\" >> /etc/passwd \\",
      "    && echo \"agent:x:1000:\" >> /etc/group",
  };
  // Compares the slice between the anchors line by line. The npm line lists both packages
  // unpinned, the ClaudeCode package first although the roster names Codex first.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + chmod + 1, lines.begin() + owner), want);
}

// A pin is appended to its package as @version; a model never appears in the list.
TEST(AgentDockerfile, PinsEnterThePackageListModelsDoNot) {
  EXPECT_EQ(npm_package_list(Roster{pinned(AgentKind::ClaudeCode, "2.0.1", "m")}), "@anthropic-ai/claude-code@2.0.1");
  // Packages come in profile order whatever the roster order, and each is pinned or not on its
  // own.
  EXPECT_EQ(npm_package_list(Roster{pinned(AgentKind::Codex, "0.154.0"), pinned(AgentKind::ClaudeCode)}),
            "@anthropic-ai/claude-code @openai/codex@0.154.0");
  // Two rosters that differ only in model give identical Dockerfiles, so a model change cannot
  // alter the image text.
  EXPECT_EQ(splice_agent_layers(kDefault, Roster{pinned(AgentKind::Codex, std::nullopt, "a")}).value(),
            splice_agent_layers(kDefault, Roster{pinned(AgentKind::Codex, std::nullopt, "b")}).value());
}

// An empty roster fails as InvalidArg before any anchor is looked for. A missing anchor is
// Unexpected, because it points at the default Dockerfile's shape and not at the caller.
TEST(AgentDockerfile, RefusalsAndNoPartialText) {
  auto empty = splice_agent_layers(kDefault, Roster{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), core::ErrorKind::InvalidArg);
  // Each row drops one anchor. The first lacks the chmod line; the second has it but makes
  // /project instead of /workspace. The message quotes the exact missing line.
  const std::pair<std::string, std::string> anchors[] = {
      {"FROM base\nRUN mkdir -p /workspace\n", "RUN chmod 0755 /redave"},
      {"FROM base\nRUN chmod 0755 /redave\nRUN mkdir -p /project\n", "RUN mkdir -p /workspace"},
  };
  for (const auto& [text, missing] : anchors) {
    auto r = splice_agent_layers(text, Roster{pinned(AgentKind::ClaudeCode)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Unexpected);
    EXPECT_EQ(r.error().message(), "default_dockerfile no longer emits `" + missing +
                                       "`, so the agent layers have no splice point. Update agents::dockerfile "
                                       "beside the stanza change.");
  }
}

// Runs the same splice over the real default Dockerfile for the default base image and port 9000,
// so a stanza change that breaks the anchors fails here.
TEST(AgentDockerfile, OverThePipelinesDefaultDockerfile) {
  const auto base = core::BaseImage::default_al2023();
  auto text = dockerfile(Roster{pinned(AgentKind::Codex), pinned(AgentKind::ClaudeCode)}, base, 9000);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The first line is FROM the base image's docker_ref.
  EXPECT_TRUE(text->starts_with("FROM " + std::string(base.docker_ref) + "\n"));
  EXPECT_TRUE(text->ends_with("\n") && !text->ends_with("\n\n"));
  const auto lines = testing::lines(*text);
  const auto chmod = std::find(lines.begin(), lines.end(), "RUN chmod 0755 /redave");
  const auto owner = std::find(lines.begin(), lines.end(), "RUN mkdir -p /workspace && chown 1000:1000 /workspace");
  ASSERT_NE(chmod, lines.end());
  ASSERT_NE(owner, lines.end());
  EXPECT_EQ(owner - chmod - 1, 13);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("RUN mkdir -p /workspace"); }),
            1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WORKDIR /workspace"), lines.end());
  // The port argument reaches the ENV line.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ENV REDAVE_PORT=9000"), lines.end());
  // An empty roster is refused here too, before any Dockerfile is built.
  auto empty = dockerfile(Roster{}, base, 9000);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), core::ErrorKind::InvalidArg);
}

// The recipe's name is the agent prefix plus a 12-character suffix; the checks below show which
// inputs move that suffix.
TEST(AgentImageRecipe, ContentAddressedNameAndFields) {
  const auto size = domain::SizeClass::default_class();
  const Roster roster = {pinned(AgentKind::Codex), pinned(AgentKind::ClaudeCode)};
  auto recipe = agent_image_recipe(9000, roster, "arn:aws:iam::123456789012:role/build", "ELF", size);
  ASSERT_TRUE(recipe.has_value()) << recipe.error().message();
  EXPECT_TRUE(recipe->name.starts_with("agent-vm-claude-code-codex-")) << recipe->name;
  // The name is the prefix's length plus exactly 12, so the suffix follows the prefix's trailing
  // dash with nothing between.
  EXPECT_EQ(recipe->name.size(), std::string("agent-vm-claude-code-codex-").size() + 12);
  // The recipe embeds the same text that dockerfile() yields for the default base image and the
  // same port.
  EXPECT_EQ(recipe->dockerfile, dockerfile(roster, core::BaseImage::default_al2023(), 9000).value());
  EXPECT_EQ(recipe->base_image.name, core::BaseImage::default_al2023().name);
  EXPECT_EQ(recipe->binary, "ELF");
  EXPECT_EQ(recipe->build_role_arn, "arn:aws:iam::123456789012:role/build");
  // There is no artifact location yet: code_artifact_uri starts empty and project_files is unset.
  EXPECT_EQ(recipe->code_artifact_uri, "");
  EXPECT_EQ(recipe->run_hook_timeout.seconds(), 30u);
  EXPECT_EQ(recipe->build_hook_timeout.seconds(), 30u);
  EXPECT_EQ(recipe->size, size);
  EXPECT_FALSE(recipe->project_files.has_value());

  // Dereferences the result without a check, so every roster passed here must be valid.
  auto name = [&](std::uint16_t port, Roster specs, std::string binary) {
    return agent_image_recipe(port, specs, "arn:aws:iam::123456789012:role/build", std::move(binary), size)->name;
  };
  EXPECT_EQ(name(9000, roster, "ELF"), recipe->name);
  // Different models and the reversed order keep the name, as in the Dockerfile tests: models
  // never reach the text, and packages are sorted by profile.
  EXPECT_EQ(name(9000, {pinned(AgentKind::ClaudeCode, std::nullopt, "m"), pinned(AgentKind::Codex, std::nullopt, "n")}, "ELF"), recipe->name);
  // A pin, a different port and a different binary each change the name.
  EXPECT_NE(name(9000, {pinned(AgentKind::ClaudeCode, "2.0.1"), pinned(AgentKind::Codex)}, "ELF"),
            recipe->name);
  EXPECT_NE(name(9001, roster, "ELF"), recipe->name);
  EXPECT_NE(name(9000, roster, "ELF2"), recipe->name);

  // The refusal text is the roster validator's, so the roster is validated before anything is
  // built.
  auto refused = agent_image_recipe(9000, Roster{}, "role", "ELF", size);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no agent named. An agent VM installs at least one of: claude-code, codex.");
}

}  // namespace
}  // namespace tarnwick::app::agents
