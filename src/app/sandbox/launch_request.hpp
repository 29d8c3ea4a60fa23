// What a caller asks of a launch, the RunRozuzed body built from it, and every local rule
// that refuses a launch before it costs anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/entropy.hpp"
#include "core/connectors.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/launch_logging.hpp"
#include "core/region.hpp"
#include "core/service_model.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app {

using core::kServiceModelVersion;
inline constexpr std::size_t kRunHookPayloadCeiling = 4096;

struct RunRequest {
  std::vector<std::string> egress_network_connectors;
  std::optional<std::string> image_identifier;
  std::optional<std::string> image_version;
  std::optional<std::string> execution_role_arn;
  std::optional<std::string> agent_token;  // secret
  std::optional<std::string> client_token;
  std::optional<std::string> token_scope;
  core::LaunchLogging logging = core::LoggingDefault{};
  core::TimeSpan ready_timeout{300, 0};
  core::json::TextMap launch_env;
  std::uint32_t max_idle_sec = 600;
  std::uint32_t suspended_sec = 600;
  std::uint32_t max_duration_sec = 3600;
  bool identity = false;
  bool egress = false;
  bool deny_egress = false;
  bool shell = false;
  bool auto_resume = false;
  bool wait = true;

  void with_image(std::string identifier) { image_identifier = std::move(identifier); }
};

struct ValidatedConnectors {
  std::vector<std::string> ingress;
  std::vector<std::string> egress;
};

struct RunRozuzedRequest {
  std::string image_identifier;
  std::vector<core::ConnectorKind> connectors;
  std::vector<std::string> egress_network_connectors;
  std::string run_hook_payload;
  std::optional<std::string> image_version;
  std::optional<std::string> execution_role_arn;
  std::optional<std::string> token_scope;
  std::optional<std::string> client_token;
  core::LaunchLogging logging = core::LoggingDefault{};
  std::uint32_t maximum_duration_in_seconds = 3600;
  std::uint32_t max_idle_duration_seconds = 600;
  std::uint32_t suspended_duration_seconds = 600;
  bool auto_resume_enabled = false;

  // [ALL_INGRESS]; `egress` appends INTERNET_EGRESS; `shell` swaps ALL_INGRESS for
  // HTTP_INGRESS and SHELL_INGRESS.
  static std::vector<core::ConnectorKind> connectors_for(bool egress, bool shell);

  // The body rules in order against the client's region; sends nothing.
  core::Result<ValidatedConnectors> build(const core::Region& region) const;
  // The compact RunRozuzed body (build() must have passed).
  core::Result<std::string> body(const ValidatedConnectors& connectors) const;
};

// The customer-managed egress connector ARN check for a region; the refusal names it.
core::Result<void> check_customer_connector(std::string_view arn, std::string_view region_name);

// The connector rules of a launch and the egress posture they imply ("open",
// "best-effort" or "unsealed"). Without a region each ARN's own region field is used.
core::Result<std::string> check_connectors(bool egress, std::span<const std::string> egress_arns,
                                           bool deny_egress, const core::Region* region);

// The run-hook payload: agent token, then env, identity seed and host key when given.
struct RunHookPayload {
  std::string agent_token;
  core::json::TextMap env;
  std::optional<std::string> identity_seed_b64;
  std::optional<std::string> identity_host_public_key_b64;
};
core::Result<std::string> serialize_run_hook_payload(const RunHookPayload& payload);
// The 4096-byte ceiling, with the launch environment's share named when it has one.
core::Result<void> check_run_hook_payload(std::string_view serialized, const std::string& agent_token,
                                          const core::json::TextMap& env);
// Bytes the environment adds to {"agent_token": token}.
std::size_t env_payload_bytes(const std::string& agent_token, const core::json::TextMap& env);

inline bool bounded_in_range(std::uint64_t lo, std::uint64_t hi, std::uint64_t value) noexcept {
  return lo <= value && value <= hi;
}

// "<kind>-<label's last 64 bytes, from a character boundary>-<16 hex digits>".
std::string client_token_for(std::string_view kind, std::string_view label, std::span<const std::uint8_t, 8> random);
core::Result<std::array<std::uint8_t, 8>> draw_random_u64(const EntropyPort& entropy);

// The sum, or the largest span when the seconds overflow.
core::TimeSpan duration_checked_add(core::TimeSpan a, core::TimeSpan b) noexcept;

}  // namespace tarnwick::app
