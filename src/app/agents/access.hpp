// Agent access for a running VM: the files that give the agents their Bedrock token and
// configuration, the marker that records the roster, and the hand-off of the working
// directory to the agent user. Pure builders here; the install sends them in order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/session/exec_result.hpp"
#include "core/agent_kind.hpp"
#include "core/error.hpp"
#include "core/exec_options.hpp"
#include "core/region.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app::agents {

// One file to write into the guest.
struct GuestUpload {
  std::string path;
  std::string bytes;
  std::string mode;  // "0600", "0644"

  friend bool operator==(const GuestUpload&, const GuestUpload&) = default;
};

// The hand-off's daemon-side deadline and the client's wait for it.
inline constexpr double kHandoffTimeoutSec = 60.0;
inline constexpr core::TimeSpan kHandoffWait{60, 0};

using EnvEntry = std::pair<std::string, std::string>;

// HOME, PATH, AWS_REGION, then each agent's entries in profile order (`specs` is already
// in that order). The token text is among the values.
std::vector<EnvEntry> environment_entries(const std::vector<std::reference_wrapper<const core::AgentSpec>>& specs,
                                          std::string_view token_text, const core::Region& region);

// `export NAME="value"` lines; inside the quotes ", $, \ and ` are escaped with a backslash.
std::string environment_file(const std::vector<EnvEntry>& entries);

// `text` as a TOML basic string: quotes around it, quotation mark and backslash escaped,
// control characters as escapes, everything else (non-ASCII included) unchanged.
std::string toml_basic_string(std::string_view text);

// "bedrock-runtime.<region>.amazonaws.com", the region checked as one DNS label.
core::Result<std::string> bedrock_runtime_host(const core::Region& region);

// Codex's configuration for the Codex spec's resolved model and the token's region.
core::Result<std::string> codex_config(const core::AgentSpec& codex, const core::Region& region);

// The marker: {"agents": [...], "region": ..., "version": 1}, two-space indentation, keys
// sorted, no final newline.
core::Result<std::string> agent_marker(const std::vector<std::reference_wrapper<const core::AgentSpec>>& specs,
                                       const core::Region& region);

// The roster checked, then the environment file, Codex's configuration when Codex is in the
// roster, and the marker, in that order. Nothing is built when any part is refused.
core::Result<std::vector<GuestUpload>> access_uploads(const std::vector<core::AgentSpec>& specs,
                                                      std::string_view token_text, const core::Region& region);

// "chown -R 1000:1000 /workspace" through the default shell as uid 0, 60 s deadline.
core::ExecOptions handoff_exec(std::string exec_id);

// Exit 0 without a time-out; else the ExecFailed hand-off refusal with the stderr trimmed.
core::Result<void> judge_handoff(const ExecResult& result);

}  // namespace tarnwick::app::agents

namespace tarnwick::app::agents {

// The roster a marker records, in its own order: "model" and "cliVersion" become the
// override and the pin when they are strings; other members are ignored. A marker that is
// not JSON, has no `agents` array or names an unknown agent is a Protocol refusal; the
// roster rules then apply.
core::Result<std::vector<core::AgentSpec>> read_agent_marker(std::string_view bytes);

}  // namespace tarnwick::app::agents
