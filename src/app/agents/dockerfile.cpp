/*
 * Produces the agent image's Dockerfile by editing the pipeline's default text line by line, then
 * wraps it in an image build request. split_lines breaks the default text into lines.
 * splice_agent_layers inserts the install and user layers after the chmod anchor and rewrites the
 * working-directory anchor. agent_image_recipe sets every request field before deriving the name
 * from them.
 */
#include "app/agents/dockerfile.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/agents/roster.hpp"
#include "app/images/digest.hpp"
#include "app/images/stanza.hpp"

namespace tarnwick::app::agents {
namespace {

core::Error no_splice_point(std::string_view line) {
  return core::Error::make(core::ErrorKind::Unexpected,
                           fmt::format("default_dockerfile no longer emits `{}`, so the agent layers have no splice "
                                       "point. Update agents::dockerfile beside the stanza change.",
                                       line));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  // "a\nb\n" gives a and b with no empty last line, "a\n\nb" keeps the empty middle line, and
  // empty text gives no lines. A trailing carriage return is dropped, so CRLF input comes back
  // with plain newlines once rejoined.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string npm_package_list(std::span<const core::AgentSpec> specs) {
  std::string out;
  for (const core::AgentSpec& spec : specs_in_profile_order(specs)) {
    // A space goes before every package but the first. A spec pinned to 1.2.3 adds its package
    // followed by @1.2.3, and an empty roster gives an empty string.
    if (!out.empty()) out += ' ';
    out += profile_for(spec.kind).npm_package;
    if (spec.cli_version) {
      out += '@';
      out += *spec.cli_version;
    }
  }
  return out;
}

core::Result<std::string> splice_agent_layers(std::string_view default_text, std::span<const core::AgentSpec> specs) {
  if (auto ok = validate_agent_roster(specs); !ok) return core::fail(std::move(ok.error()));
  std::vector<std::string> lines = split_lines(default_text);
  // Anchors must match a whole line exactly once the carriage return is stripped, and only the
  // first occurrence counts.
  auto chmod = std::find(lines.begin(), lines.end(), kSpliceAfterLine);
  if (chmod == lines.end()) return core::fail(no_splice_point(kSpliceAfterLine));
  const std::vector<std::string> layers = {
      "",
      "# The coding agents. Node 22 runs both CLIs; the rest is what a coding agent",
      "# expects of a working shell. Unpinned unless a cli_version was given, so the",
      "# image carries the registry's latest at build time and a pin changes the reuse hash.",
      "RUN dnf install -y --setopt=install_weak_deps=0 nodejs22 nodejs22-npm python3 git tar gzip which findutils "
      "procps-ng && dnf clean all",
      fmt::format("RUN npm install -g {} && npm cache clean --force", npm_package_list(specs)),
      "",
      "# The non-root user the agents run as. Appended directly because `useradd` is not",
      "# in the minimal base. Not decoration: Claude Code refuses --dangerously-skip-permissions",
      "# as root and then denies its own tool calls while still reporting (measured: zero",
      "# shell calls as uid 0, 147 as uid 1000 on the same task).",
      fmt::format("RUN echo \"{}:x:{}:{}::{}:{}\" >> /etc/passwd \\", kAgentUser, kAgentUid, kAgentGid, kWorkdir,
                  kAgentShell),
      fmt::format("    && echo \"{}:x:{}:\" >> /etc/group", kAgentUser, kAgentGid),
  };
  lines.insert(chmod + 1, layers.begin(), layers.end());
  // The search runs after the insert because the insert invalidates iterators into `lines`. None
  // of the inserted lines equals this anchor, so the match is still a line of the default text.
  auto workdir = std::find(lines.begin(), lines.end(), kWorkdirLine);
  if (workdir == lines.end()) return core::fail(no_splice_point(kWorkdirLine));
  *workdir = fmt::format("RUN mkdir -p {0} && chown {1}:{2} {0}", kWorkdir, kAgentUid, kAgentGid);
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

core::Result<std::string> dockerfile(std::span<const core::AgentSpec> specs, const core::BaseImage& base,
                                     std::uint16_t port) {
  if (auto ok = validate_agent_roster(specs); !ok) return core::fail(std::move(ok.error()));
  return splice_agent_layers(default_dockerfile(port, kWorkdir, base, std::nullopt), specs);
}

core::Result<ImageBuildRequest> agent_image_recipe(std::uint16_t port, std::span<const core::AgentSpec> specs,
                                                   std::string_view build_role_arn, std::string binary,
                                                   domain::SizeClass size) {
  if (auto ok = validate_agent_roster(specs); !ok) return core::fail(std::move(ok.error()));
  const core::BaseImage base = core::BaseImage::default_al2023();
  auto text = dockerfile(specs, base, port);
  if (!text) return core::fail(std::move(text.error()));
  auto request = ImageBuildRequest::make(agent_vm_name_prefix(specs), std::move(binary), "", build_role_arn);
  request.base_image = base;
  request.dockerfile = std::move(*text);
  request.run_hook_timeout = core::RunHookTimeout();
  request.build_hook_timeout = core::BuildHookTimeout();
  request.size = size;
  // The name is computed last, from the finished request, so every field set above is in place
  // when it is derived.
  request.name = agent_image_name(port, specs, request);
  return request;
}

}  // namespace tarnwick::app::agents
