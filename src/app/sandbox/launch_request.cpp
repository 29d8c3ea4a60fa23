/*
 * Validates a launch request locally and turns it into the RunRozuzed JSON body, refusing with an
 * invalid-argument error before anything is sent. RunRozuzedRequest::build checks fields in a
 * fixed order and resolves connector kinds plus customer egress ARNs into ValidatedConnectors,
 * which body() then writes alongside the other members. check_connectors applies the same egress
 * rules without a request and names the egress posture they imply. The remaining helpers size and
 * bound the run-hook payload, form client tokens from a label and eight random bytes, and add time
 * spans without overflowing.
 */
#include "app/sandbox/launch_request.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/control/request_body.hpp"
#include "core/checks.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

using core::ConnectorKind;
using core::Error;

constexpr std::size_t kClientTokenMax = 128;
constexpr std::uint32_t kMaxDurationCeiling = 28800;
constexpr std::uint32_t kMinIdle = 60;
constexpr std::size_t kConnectorCeiling = 10;

core::Result<void> refuse(std::string message) { return core::fail(Error::invalid_arg(std::move(message))); }

bool contains(const std::vector<ConnectorKind>& v, ConnectorKind k) {
  return std::find(v.begin(), v.end(), k) != v.end();
}

// Shared by build() and check_connectors so the refusal for mixing managed egress with customer
// connectors reads the same on both paths.
std::string internet_egress_conflict() {
  return "INTERNET_EGRESS cannot be combined with customer-managed egress connectors: choose managed internet "
         "egress or VPC routing";
}

std::string connector_ceiling(std::string_view member, std::size_t count) {
  return fmt::format("{} has {} network connectors, over the NetworkConnectorList ceiling of {} (service model {}).",
                     member, count, kConnectorCeiling, kServiceModelVersion);
}

// These predicates test single bytes against ASCII ranges, so any byte of a multi-byte UTF-8
// character fails them; region_field_char admits lowercase only, so "US-EAST-1" is not taken as a
// region field.
bool all_of_bytes(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool connector_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '_' || c == '-';
}
bool region_field_char(char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '-'; }

// Up to `max` fields split on ':', the last keeping its colons.
std::vector<std::string_view> split_fields(std::string_view s, std::size_t max) {
  std::vector<std::string_view> out;
  // The loop stops one split short of max so the final push takes the unsplit remainder; with max
  // 6, "arn:aws:lambda:r:1:network-connector:id:2" yields five fields and then
  // "network-connector:id:2". A string with no colon yields one field, so the result is never
  // empty.
  while (out.size() + 1 < max) {
    const auto at = s.find(':');
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

bool customer_connector_ok(std::string_view arn, std::string_view region) {
  // The 2048-byte cap is checked before splitting. Fields 0 to 3 must match literally, with field
  // 3 equal to the expected region, and field 4 must be exactly twelve ASCII digits.
  if (arn.empty() || arn.size() > 2048) return false;
  const auto f = split_fields(arn, 6);
  if (f.size() != 6 || f[0] != "arn" || f[1] != "aws" || f[2] != "lambda" || f[3] != region) return false;
  if (f[4].size() != 12 || !all_of_bytes(f[4], ascii_digit)) return false;
  constexpr std::string_view kPrefix = "network-connector:";
  if (!f[5].starts_with(kPrefix)) return false;
  // With an unbounded max every colon splits, so "id:3" gives ["id", "3"] and "id:3:4" gives three
  // parts and is refused; parts is never empty, so parts[0] is always readable.
  const auto parts = split_fields(f[5].substr(kPrefix.size()), std::numeric_limits<std::size_t>::max());
  if (parts.size() > 2) return false;
  if (parts[0].empty() || !all_of_bytes(parts[0], connector_id_char)) return false;
  if (parts.size() == 2) {
    const auto v = parts[1];
    // A version must be a positive decimal without a leading zero: "3" and "10" pass, while "0",
    // "03" and an empty version after a trailing colon fail.
    if (v.empty() || !all_of_bytes(v, ascii_digit) || v.front() == '0') return false;
  }
  return true;
}


}  // namespace

core::Result<void> check_customer_connector(std::string_view arn, std::string_view region_name) {
  if (customer_connector_ok(arn, region_name)) return {};
  return refuse(fmt::format(
      "egressNetworkConnectors requires a customer-managed Lambda network connector ARN in {0} "
      "(arn:aws:lambda:{0}:<12-digit-account>:network-connector:<id>[:<version>]); create the VPC egress "
      "connector in the core Lambda service first, then pass its ARN.",
      region_name));
}

std::vector<ConnectorKind> RunRozuzedRequest::connectors_for(bool egress, bool shell) {
  // With shell, ALL_INGRESS is removed rather than kept, since build() refuses it beside HTTP or
  // SHELL ingress. Traced: (false, false) gives [ALL_INGRESS]; (true, true) gives
  // [INTERNET_EGRESS, HTTP_INGRESS, SHELL_INGRESS].
  std::vector<ConnectorKind> out{ConnectorKind::AllIngress};
  if (egress && !contains(out, ConnectorKind::InternetEgress)) out.push_back(ConnectorKind::InternetEgress);
  if (shell) {
    std::erase(out, ConnectorKind::AllIngress);
    if (!contains(out, ConnectorKind::HttpIngress)) out.push_back(ConnectorKind::HttpIngress);
    if (!contains(out, ConnectorKind::ShellIngress)) out.push_back(ConnectorKind::ShellIngress);
  }
  return out;
}

core::Result<ValidatedConnectors> RunRozuzedRequest::build(const core::Region& region) const {
  if (client_token) {
    const auto& t = *client_token;
    // Printable here means bytes 33 to 126, so space, tab, DEL and any non-ASCII byte make the
    // token invalid; the empty token is refused separately because all_of holds on it.
    const bool printable = std::all_of(t.begin(), t.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b >= 33 && b <= 126;
    });
    if (t.empty() || t.size() > kClientTokenMax || !printable) {
      return core::fail(Error::invalid_arg(fmt::format(
          "client_token must contain 1..={} printable ASCII characters without whitespace", kClientTokenMax)));
    }
  }
  if (auto c = core::require_identifier("imageIdentifier", image_identifier); !c) return core::fail(c.error());
  // Zero is refused as well as anything above 28800.
  if (!bounded_in_range(1, kMaxDurationCeiling, maximum_duration_in_seconds)) {
    return core::fail(Error::invalid_arg(fmt::format(
        "maximumDurationInSeconds={} is outside the accepted range 1..{} (service model {}) \u2014 {} seconds is "
        "eight hours, the hard ceiling on any one VM's life. A longer session needs a second VM, not a larger "
        "number.",
        maximum_duration_in_seconds, kMaxDurationCeiling, kServiceModelVersion, kMaxDurationCeiling)));
  }
  if (max_idle_duration_seconds < kMinIdle) {
    return core::fail(Error::invalid_arg(fmt::format(
        "idlePolicy.maxIdleDurationSeconds={} is under the minimum of {} (service model {}). An earlier client "
        "library documented this minimum as enforced locally. Nothing validates a launch request before it "
        "reaches the wire except this client.",
        max_idle_duration_seconds, kMinIdle, kServiceModelVersion)));
  }
  if (image_version) {
    if (auto c = core::validate_version_shape("imageVersion", *image_version); !c) return core::fail(c.error());
  }
  if (execution_role_arn) {
    if (auto c = core::validate_role_arn("executionRoleArn", *execution_role_arn); !c) return core::fail(c.error());
  }
  // Only the CloudWatch variant has fields to check; the other variants pass. A stream name is
  // validated only when one is given.
  if (const auto* cw = std::get_if<core::LoggingCloudWatch>(&logging)) {
    if (cw->log_group.empty()) {
      return core::fail(Error::invalid_arg(
          "per-VM CloudWatch logging needs a logGroup; pass a group name or disable logging"));
    }
    if (auto c = core::validate_log_group(cw->log_group); !c) return core::fail(c.error());
    if (cw->log_stream) {
      if (auto c = core::validate_log_stream(*cw->log_stream); !c) return core::fail(c.error());
    }
  }
  // Ingress rules are checked on the kinds before any ARN is built: [ALL_INGRESS, HTTP_INGRESS]
  // and [SHELL_INGRESS] alone are refused, while [HTTP_INGRESS] and [HTTP_INGRESS, SHELL_INGRESS]
  // pass.
  const bool all = contains(connectors, ConnectorKind::AllIngress);
  const bool http = contains(connectors, ConnectorKind::HttpIngress);
  const bool shell = contains(connectors, ConnectorKind::ShellIngress);
  if (all && (http || shell)) {
    return core::fail(Error::invalid_arg(
        "ALL_INGRESS cannot be combined with other ingress connectors; use HTTP_INGRESS and/or SHELL_INGRESS "
        "instead. The platform accepts the combination at launch and rejects it only when a shell token is "
        "minted, after the VM has launched and billed \u2014 so it is refused here."));
  }
  if (shell && !http) {
    return core::fail(Error::invalid_arg(
        "SHELL_INGRESS was requested without HTTP_INGRESS. The measured pair that launches and mints a shell "
        "token is [HTTP_INGRESS, SHELL_INGRESS] (docs/PLATFORM.md); the platform accepts an invalid ingress set "
        "at launch and the VM runs and bills before any failure appears \u2014 so it is refused here."));
  }
  ValidatedConnectors out;
  out.ingress = core::ingress_connector_arns(region, connectors);
  out.egress = core::egress_connector_arns(region, connectors);
  // Any managed egress ARN at this point conflicts with customer-managed egress connectors, so the
  // mix is refused before the customer ARNs are examined.
  if (!out.egress.empty() && !egress_network_connectors.empty()) {
    return core::fail(Error::invalid_arg(internet_egress_conflict()));
  }
  // Customer ARNs are checked against the client's own region and appended after the managed ones,
  // so the ceiling below counts both; eleven customer ARNs are refused, ten pass.
  for (const auto& arn : egress_network_connectors) {
    if (auto c = check_customer_connector(arn, region.name()); !c) return core::fail(c.error());
    out.egress.push_back(arn);
  }
  if (out.ingress.size() > kConnectorCeiling) {
    return core::fail(Error::invalid_arg(connector_ceiling("ingressNetworkConnectors", out.ingress.size())));
  }
  if (out.egress.size() > kConnectorCeiling) {
    return core::fail(Error::invalid_arg(connector_ceiling("egressNetworkConnectors", out.egress.size())));
  }
  return out;
}

// Members are written in a fixed order; egressNetworkConnectors is left out when the list is
// empty, while ingressNetworkConnectors is always written. The default logging variant writes no
// logging member.
core::Result<std::string> RunRozuzedRequest::body(const ValidatedConnectors& connectors) const {
  core::json::Writer w;
  JsonMapWriter m(w);
  m.text("imageIdentifier", image_identifier);
  m.opt_text("imageVersion", image_version);
  m.opt_text("executionRoleArn", execution_role_arn);
  m.strings("ingressNetworkConnectors", connectors.ingress);
  if (!connectors.egress.empty()) m.strings("egressNetworkConnectors", connectors.egress);
  // The idle policy is a nested object written through a second map writer on the same Writer, and
  // it is ended before the outer map continues.
  m.key("idlePolicy");
  {
    JsonMapWriter idle(w);
    idle.u64("maxIdleDurationSeconds", max_idle_duration_seconds);
    idle.u64("suspendedDurationSeconds", suspended_duration_seconds);
    idle.boolean("autoResumeEnabled", auto_resume_enabled);
    idle.end();
  }
  m.u64("maximumDurationInSeconds", maximum_duration_in_seconds);
  m.text("runHookPayload", run_hook_payload);
  if (const auto* cw = std::get_if<core::LoggingCloudWatch>(&logging)) {
    write_logging(m, LoggingWire{LoggingWire::CloudWatch{cw->log_group, cw->log_stream}});
  } else if (std::holds_alternative<core::LoggingDisabled>(logging)) {
    write_logging(m, LoggingWire{LoggingWire::Disabled{}});
  }
  m.opt_text("clientToken", client_token);
  m.end();
  return finish_body("RunRozuzed", w);
}

core::Result<std::string> check_connectors(bool egress, std::span<const std::string> egress_arns, bool deny_egress,
                                           const core::Region* region) {
  // Refusals come in order: egress with deny_egress, then egress with customer ARNs, then each
  // ARN, then the count; a posture is returned only when all pass.
  if (egress && deny_egress) {
    return core::fail(Error::invalid_arg(
        "egress and deny_egress ask for opposite things: egress puts the INTERNET_EGRESS connector on the launch, "
        "and deny_egress sets the guest's proxy variables to a black hole so a well-behaved client refuses to "
        "leave the VM. Pick one. Neither seals the VM \u2014 omitting the connector is measured not to "
        "(docs/PLATFORM.md), and the deny is advisory."));
  }
  if (egress && !egress_arns.empty()) return core::fail(Error::invalid_arg(internet_egress_conflict()));
  for (const auto& arn : egress_arns) {
    if (region) {
      if (auto c = check_customer_connector(arn, region->name()); !c) return core::fail(c.error());
      continue;
    }
    // Without a region, the ARN's fourth field stands in as the region when it is non-empty
    // lowercase letters, digits and hyphens, so only the rest of the ARN is really checked;
    // otherwise "<region>" is passed, and the refusal shows that placeholder in the expected
    // shape.
    const auto f = split_fields(arn, 6);
    const bool usable = f.size() >= 4 && !f[3].empty() && all_of_bytes(f[3], region_field_char);
    if (auto c = check_customer_connector(arn, usable ? f[3] : std::string_view("<region>")); !c) {
      return core::fail(c.error());
    }
  }
  if (egress_arns.size() > kConnectorCeiling) {
    return core::fail(Error::invalid_arg(connector_ceiling("egressNetworkConnectors", egress_arns.size())));
  }
  // Egress gives "open", deny_egress alone "best-effort", neither "unsealed"; customer ARNs
  // without either flag still give "unsealed".
  if (egress) return std::string("open");
  if (deny_egress) return std::string("best-effort");
  return std::string("unsealed");
}

core::Result<std::string> serialize_run_hook_payload(const RunHookPayload& p) {
  core::json::Writer w;
  JsonMapWriter m(w);
  m.text("agent_token", p.agent_token);
  // An empty env writes no member, so the smallest payload is the agent token alone.
  if (!p.env.empty()) m.text_map("env", p.env);
  m.opt_text("identity_seed", p.identity_seed_b64);
  m.opt_text("identity_host_public_key", p.identity_host_public_key_b64);
  m.end();
  // Writer errors are checked once, after end(), and reported as Unexpected rather than as a
  // refusal of the input.
  if (!w.ok()) {
    return core::fail(Error::make(core::ErrorKind::Unexpected,
                                  fmt::format("could not serialize the run-hook payload: {}", *w.error())));
  }
  return w.take();
}

std::size_t env_payload_bytes(const std::string& agent_token, const core::json::TextMap& env) {
  // Serializes twice, with and without env, and returns the difference, so the key, the separating
  // comma and the quoting all count toward env's share.
  auto size_of = [&](bool with_env) {
    core::json::Writer w;
    JsonMapWriter m(w);
    m.text("agent_token", agent_token);
    if (with_env) m.text_map("env", env);
    m.end();
    return w.text().size();
  };
  const auto with = size_of(true);
  const auto without = size_of(false);
  return with > without ? with - without : 0;
}

core::Result<void> check_run_hook_payload(std::string_view serialized, const std::string& agent_token,
                                          const core::json::TextMap& env) {
  // The ceiling is inclusive: 4096 bytes passes, 4097 is refused.
  if (serialized.size() <= kRunHookPayloadCeiling) return {};
  std::string message = fmt::format(
      "runHookPayload is {} bytes, over the ceiling of {} (service model {}, measured inclusive 2026-08-07: 4096 "
      "passes and 4097 fails). This is the only per-VM secret channel the platform offers \u2014 one bearer token "
      "fits, a cloud credential set does not. Note that docs/STRATEGY.md, docs/TRUST.md, and the service model's "
      "own documentation string for this member all claim 16 KB, which is wrong by 4x in the dangerous "
      "direction; the shape RunRozuzedRequestRunHookPayloadString is the authority and it states max 4096.",
      serialized.size(), kRunHookPayloadCeiling, kServiceModelVersion);
  // Example: a 5000-byte payload whose env accounts for 4700 bytes reports 4700 from env and 300
  // for the token and framing; rest is clamped at zero when env's share exceeds the total.
  if (!env.empty()) {
    const auto from_env = env_payload_bytes(agent_token, env);
    const auto rest = serialized.size() > from_env ? serialized.size() - from_env : 0;
    message = fmt::format(
        "{} The launch env contributed {} of those bytes across {} variable(s); the payload's other {} are the "
        "token and the JSON framing. A launch env is for small values a workload needs at startup \u2014 move "
        "credential-scale material to PUT /v1/fs/file after bootstrap, or to a role the workload assumes.",
        message, from_env, env.size(), rest);
  }
  return refuse(std::move(message));
}

std::string client_token_for(std::string_view kind, std::string_view label, std::span<const std::uint8_t, 8> random) {
  constexpr std::size_t kLabelMax = 64;
  // Keeps at most the last 64 bytes: a 70-byte label starts at byte 6, and when that byte is a
  // UTF-8 continuation byte the start moves on, so the kept label may be shorter than 64 bytes.
  std::size_t start = label.size() > kLabelMax ? label.size() - kLabelMax : 0;
  // Forward to a character boundary: never start on a UTF-8 continuation byte.
  while (start < label.size() && (static_cast<unsigned char>(label[start]) & 0xC0) == 0x80) ++start;
  // With kind "run", label "demo" and eight random bytes, the result is "run-demo-" followed by 16
  // lowercase hex digits.
  return fmt::format("{}-{}-{}", kind, label.substr(start), core::hex_lower(random));
}

core::Result<std::array<std::uint8_t, 8>> draw_random_u64(const EntropyPort& entropy) {
  std::array<std::uint8_t, 8> out{};
  // A failed fill returns its error and the array is discarded.
  if (auto r = entropy.fill(out); !r) return core::fail(r.error());
  return out;
}

core::TimeSpan duration_checked_add(core::TimeSpan a, core::TimeSpan b) noexcept {
  // On overflow the seconds go to their maximum and the sub-second part to 999999999, so the
  // result is not less than any sum that fits.
  return core::checked_add(a, b).value_or(core::TimeSpan{std::numeric_limits<std::uint64_t>::max(), 999'999'999});
}

}  // namespace tarnwick::app
