// Test-only: runs scripted Noise_KK sessions through the engine, so the Python tests can hold
// every byte against the noiseprotocol package.
//
//   echo '[{"role": "initiator", "static": "..", "remote": "..", "ephemeral": "..",
//           "prologue_port": 8080, "steps": [{"write": "01"}, {"read": ".."}, {"split": true},
//           {"seal": ".."}, {"open": ".."}, {"prologue": true}]}]' | noise_kk
//
// Keys and bytes are hex. "prologue" gives the prologue bytes; "prologue_port" builds the
// tunnel's prologue for that guest port instead. Output: one JSON line, a list (one entry per
// session) of step results {"ok": true, "out": hex} or {"ok": false, "fault": text}; a split
// step also reports "hash", the handshake hash. A session stops at its first failed step.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "edges/noise/kk.hpp"
#include "edges/tunnel/prologue.hpp"
#include "hex_input.hpp"

namespace {

using namespace tarnwick;
using nlohmann::json;
namespace noise = edges::noise;

using tools::key_of;
using tools::unhex;

json run(const json& session) {
  auto role = session.at("role") == "initiator" ? noise::Role::Initiator : noise::Role::Responder;
  std::vector<std::uint8_t> prologue;
  if (session.contains("prologue_port")) {
    auto p = edges::tunnel::identity_prologue(session["prologue_port"].get<std::uint16_t>());
    prologue.assign(p.begin(), p.end());
  } else {
    prologue = unhex(session.value("prologue", std::string()));
  }
  std::optional<noise::Key> ephemeral;
  if (session.contains("ephemeral")) ephemeral = key_of(session["ephemeral"]);
  noise::EphemeralSource source = noise::system_ephemerals();
  if (ephemeral) {
    source = [ephemeral](std::span<std::uint8_t, noise::kKeySize> out) {
      std::copy(ephemeral->begin(), ephemeral->end(), out.begin());
      return true;
    };
  }
  noise::Handshake hs(role, prologue, key_of(session.at("static")), key_of(session.at("remote")), source);
  std::unique_ptr<noise::Transport> transport;
  json results = json::array();
  if (hs.build_fault() != nullptr) {
    results.push_back({{"ok", false}, {"fault", hs.build_fault()}});
    return results;
  }
  std::vector<std::uint8_t> buf(noise::kMaxMessage + 64);
  for (const auto& step : session.at("steps")) {
    noise::Step r;
    json entry = json::object();
    if (step.contains("write")) {
      r = hs.write_message(unhex(step["write"]), buf);
    } else if (step.contains("read")) {
      r = hs.read_message(unhex(step["read"]), buf);
    } else if (step.contains("split")) {
      const char* fault = nullptr;
      transport = hs.split(&fault);
      r = transport ? noise::Step::done(0) : noise::Step::failed(fault);
      entry["hash"] = core::hex_lower(std::span<const std::uint8_t>(hs.handshake_hash()));
    } else if (step.contains("prologue")) {
      std::copy(prologue.begin(), prologue.end(), buf.begin());
      r = noise::Step::done(prologue.size());
    } else if (step.contains("seal") && transport) {
      r = transport->seal(unhex(step["seal"]), buf);
    } else if (step.contains("open") && transport) {
      r = transport->open(unhex(step["open"]), buf);
    } else {
      r = noise::Step::failed("no such step here");
    }
    entry["ok"] = r.ok();
    if (r.ok()) {
      entry["out"] = core::hex_lower(std::span<const std::uint8_t>(buf.data(), r.size));
    } else {
      entry["fault"] = r.fault;
    }
    results.push_back(entry);
    if (!r.ok()) break;
  }
  return results;
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json sessions = json::parse(input);
  json out = json::array();
  for (const auto& s : sessions) out.push_back(run(s));
  std::cout << out.dump() << "\n";
  return 0;
}
