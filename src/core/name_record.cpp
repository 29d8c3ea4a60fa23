/*
 * Checks, reads and writes the registered-name record. Both readers go through read_record, which
 * reads the nine members by the shared shape and then requires the document to end; from_json adds
 * validate() and collapses every fault into one text, while parse_stored returns the record
 * unvalidated with the reader's fault. to_json writes compact JSON in key byte order, and
 * stored_text writes the indented file layout in stored order. The identity halves stay text until
 * tunnel_identity decodes them as a pair.
 */
#include "core/name_record.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace tarnwick::core {
namespace {

constexpr std::size_t kMaxNameBytes = 128;

// Stored order, which is also the positional order of the array form.
constexpr std::array<std::string_view, 9> kMembers = {
    "name", "rozuzedId", "endpoint", "agentToken", "region", "at", "identityHostSeed", "identityVmPublicKey",
    "egressPosture"};
// The flags mark the first six members required (mask 0x3f); the last three may be missing.
constexpr json::RecordShape kShape{"NameRecord", kMembers, json::required_mask("rrrrrrooo")};

bool name_char_ok(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool read_record(json::Reader& r, NameRecord& out) {
  bool ok = r.record(kShape, [&](std::size_t i) {
    return json::read_nth(r, i, out.name, out.rozuzed_id, out.endpoint, out.agent_token, out.region, out.at,
                          out.identity_host_seed, out.identity_vm_public_key, out.egress_posture);
  });
  // finish() refuses anything but white space after the record, so a valid record followed by more
  // text is not accepted.
  return ok && r.finish();
}

}  // namespace

std::optional<std::string> check_vm_name(std::string_view name) {
  if (name.empty()) return "a VM name cannot be empty";
  // The limit counts bytes, not characters, and is checked before the per-character scan.
  if (name.size() > kMaxNameBytes) return fmt::format("a VM name is at most 128 bytes; this one is {}", name.size());
  if (name.starts_with("rozuzed-") || name.starts_with("mvm-")) {
    return fmt::format(
        "{} starts with a RozuzED id prefix — a name shaped like an id would make `tarnwick suspend <identifier>` "
        "ambiguous about which VM it addresses",
        quoted(name));
  }
  // Any scalar outside ASCII letters, digits, '-' and '_' is refused, so each non-ASCII character
  // fails here.
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = next_scalar(name, pos);
    if (!name_char_ok(c)) {
      return fmt::format(
          "{} is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name "
          "pattern",
          quoted_char(c));
    }
  }
  return std::nullopt;
}

Result<void> NameRecord::validate() const {
  if (auto refusal = check_vm_name(name)) return fail(Error::invalid_arg(std::move(*refusal)));
  // Checked in this order, so the refusal names the first empty member.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"rozuzedId", &rozuzed_id}, {"endpoint", &endpoint}, {"agentToken", &agent_token}, {"region", &region}};
  for (const auto& [key, value] : required) {
    if (value->empty()) {
      return fail(Error::invalid_arg(fmt::format(
          "name record {} has an empty {}; a record must carry everything an adopt needs", quoted(name), key)));
    }
  }
  return {};
}

std::string NameRecord::to_json() const {
  json::Writer w;
  // Members are written by hand in ascending byte order of their keys: agentToken before at
  // because 'g' < 't', identityHostSeed before identityVmPublicKey because 'H' < 'V'.
  json::JsonMapWriter m(w);
  m.text("agentToken", agent_token);
  m.u64("at", at);
  m.opt_text("egressPosture", egress_posture);
  m.text("endpoint", endpoint);
  m.opt_text("identityHostSeed", identity_host_seed);
  m.opt_text("identityVmPublicKey", identity_vm_public_key);
  m.text("name", name);
  m.text("region", region);
  m.text("rozuzedId", rozuzed_id);
  m.end();
  return w.take();
}

Result<NameRecord> NameRecord::from_json(std::string_view json_text) {
  NameRecord out;
  // With quote_strings off, string values such as agentToken stay out of the reader's fault text,
  // which this path discards anyway.
  json::Reader r(json_text, json::ReaderOptions{.quote_strings = false});
  if (!read_record(r, out)) {
    return fail(Error::invalid_arg(
        "not a name record: it needs string name, rozuzedId, endpoint, agentToken, and region, and a numeric at"));
  }
  if (auto v = out.validate(); !v) return fail(std::move(v.error()));
  return out;
}

std::optional<NameRecord> NameRecord::parse_stored(std::string_view bytes, json::Fault* fault) {
  NameRecord out;
  json::Reader r(bytes, json::ReaderOptions{.quote_strings = false});
  if (!read_record(r, out)) {
    if (fault) *fault = r.fault();
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> NameRecord::stored_text() const {
  json::Writer w;
  w.raw('{');
  bool first = true;
  auto member = [&](std::string_view key) {
    if (!first) w.raw(',');
    first = false;
    // Each member begins on its own line indented two spaces, e.g. {\n  "name": "a",\n
    // "rozuzedId": ...; the comma goes before the newline of every member but the first.
    w.raw('\n');
    w.raw(' ');
    w.raw(' ');
    w.string(key);
    w.raw(':');
    w.raw(' ');
  };
  auto text = [&](std::string_view key, std::string_view value) {
    member(key);
    w.string(value);
  };
  auto opt_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  };
  text("name", name);
  text("rozuzedId", rozuzed_id);
  text("endpoint", endpoint);
  text("agentToken", agent_token);
  text("region", region);
  member("at");
  w.u64(at);
  opt_text("identityHostSeed", identity_host_seed);
  opt_text("identityVmPublicKey", identity_vm_public_key);
  opt_text("egressPosture", egress_posture);
  w.raw('\n');
  w.raw('}');
  // A member that is not UTF-8 sets the writer's error; the partial text is then dropped rather
  // than returned.
  if (!w.ok()) return std::nullopt;
  return w.take();
}

Result<std::optional<TunnelIdentity>> NameRecord::tunnel_identity() const {
  // Both halves absent is a record without an identity, not an error.
  if (!identity_host_seed && !identity_vm_public_key) return std::optional<TunnelIdentity>{};
  if (!identity_host_seed || !identity_vm_public_key) {
    return fail(Error::invalid_arg(fmt::format(
        "the record for {} carries one half of its tunnel identity and not the other; the host seed and the VM "
        "public key are a pair",
        quoted(name))));
  }
  auto identity = TunnelIdentity::from_base64(*identity_host_seed, *identity_vm_public_key);
  if (!identity) return fail(std::move(identity.error()));
  return std::optional<TunnelIdentity>(std::move(*identity));
}

}  // namespace tarnwick::core
