// A registered VM name: everything an adopt needs to reach the VM again. The registry keeps
// one per file, shared with the companion command-line tool, so the stored text is a
// format of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/tunnel_identity.hpp"

namespace tarnwick::core {

// Nothing when `name` obeys the VM-name rules, else the refusal text (the first rule broken):
// not empty, at most 128 bytes, no RozuzED id prefix, only ASCII letters, digits, "-", "_".
std::optional<std::string> check_vm_name(std::string_view name);

// Members in stored order; the identity halves stay the base64 text that was stored and are
// decoded only by `tunnel_identity`, so a damaged half never stops a record from reading.
struct NameRecord {
  std::string name;
  std::string rozuzed_id;
  std::string endpoint;
  std::string agent_token;  // secret
  std::string region;       // as the record spells it; never checked against the listed regions
  std::uint64_t at = 0;     // seconds since the Unix epoch
  std::optional<std::string> identity_host_seed;  // secret
  std::optional<std::string> identity_vm_public_key;
  std::optional<std::string> egress_posture;

  // The name rules, then rozuzedId, endpoint, agentToken and region non-empty. InvalidArg.
  Result<void> validate() const;

  // A compact JSON object, members in ascending byte order of their keys (the order a
  // Python dict made from it lists them); absent optional members left out.
  std::string to_json() const;
  // A JSON object (by key) or array (by position) of a record, then `validate`. Every shape
  // fault is the one InvalidArg "not a name record: ..." text.
  static Result<NameRecord> from_json(std::string_view json_text);
  // The same documents as `from_json` accepts, without validation; the reader's fault
  // otherwise. The name store's reader.
  static std::optional<NameRecord> parse_stored(std::string_view bytes, json::Fault* fault = nullptr);
  // The file text: "{", one two-space-indented member per line in stored order, "}" with no
  // final line break. Nothing when a member has no JSON form (text that is not UTF-8).
  std::optional<std::string> stored_text() const;

  // No identity when both halves are absent; the decoded pair when both are present;
  // InvalidArg for one half alone or a half that does not decode.
  Result<std::optional<TunnelIdentity>> tunnel_identity() const;

  friend bool operator==(const NameRecord&, const NameRecord&) = default;
};

}  // namespace tarnwick::core
