/*
 * Decodes the daemon's exec answers with the core JSON reader. Start, stdin and kill answers are
 * fixed-shape records whose members are all required. A poll record is read member by member:
 * exec_id and phase must appear exactly once. The seven outcome members are kept raw, or
 * pre-decoded for the two outputs, and assembled into an Outcome afterwards only if complete.
 * Unknown members are skipped. The read_* entry points run one decode on a fresh reader and then
 * require the body to end there.
 */
#include "app/session/exec_records.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace tarnwick::app {
namespace {

using core::json::Reader;
using core::json::RecordShape;
using core::json::required_mask;

// The order must match the Phase enumerators, because the matched index is cast straight to Phase.
constexpr std::string_view kPhases[] = {"running", "exited", "acked"};

bool read_phase(Reader& r, Phase& out) {
  std::size_t index = 0;
  if (!r.variant("Phase", kPhases, index)) return false;
  out = static_cast<Phase>(index);
  return true;
}

// finish() rejects anything after the one value; on any failure the reader's fault is returned.
template <class T>
std::expected<T, core::json::Fault> read_whole(std::string_view body) {
  Reader r(body);
  T out{};
  if (decode(r, out) && r.finish()) return out;
  return std::unexpected(r.fault());
}

}  // namespace

bool decode(Reader& r, StartResponse& o) {
  static constexpr std::string_view m[] = {"exec_id", "phase"};
  // One mask letter per member name, here both required; the lambda routes member index 0 to
  // exec_id and 1 to the phase.
  static constexpr RecordShape s{"StartResponse", m, required_mask("rr")};
  return r.record(s, [&](std::size_t i) { return i == 0 ? r.read(o.exec_id) : read_phase(r, o.phase); });
}

bool decode(Reader& r, StdinAck& o) {
  static constexpr std::string_view m[] = {"exec_id", "written", "eof"};
  static constexpr RecordShape s{"StdinResponse", m, required_mask("rrr")};
  // read_nth routes member index i to the i-th output argument, in the order of the name list.
  return r.record(s, [&](std::size_t i) { return core::json::read_nth(r, i, o.exec_id, o.written, o.eof); });
}

bool decode(Reader& r, KillResponse& o) {
  static constexpr std::string_view m[] = {"exec_id", "killed"};
  static constexpr RecordShape s{"KillResponse", m, required_mask("rr")};
  return r.record(s, [&](std::size_t i) { return core::json::read_nth(r, i, o.exec_id, o.killed); });
}

namespace {

// The outcome members, in the order they are looked up.
constexpr std::array<std::string_view, 7> kOutcome = {"exit_code", "signal", "timed_out", "stdout",
                                                      "stderr", "truncated", "writers_may_be_alive"};

// count is how often the member appeared; text is the raw JSON skipped over, overwritten by each
// later repeat. decoded is filled only for the first stdout or stderr that was a string.
struct RawMember {
  int count = 0;
  std::string_view text;
  // A string member's text, decoded as it was read: the two outputs can be long, and reading
  // them once beats skipping them and reading them again.
  std::optional<std::string> decoded;
};

template <class T>
bool parse_raw(std::string_view text, T& out) {
  Reader sub(text);
  return core::json::read_value(sub, out) && sub.finish();
}

// All of stdout, stderr, truncated and writers_may_be_alive present, every present member
// once and of its type (null only for the two codes); otherwise no outcome.
std::optional<Outcome> build_outcome(std::array<RawMember, 7>& raw) {
  for (const auto& m : raw) {
    if (m.count > 1) return std::nullopt;
  }
  // Indices 3 to 6 are stdout, stderr, truncated and writers_may_be_alive, the members an outcome
  // cannot lack.
  for (std::size_t i = 3; i < 7; ++i) {
    if (raw[i].count == 0) return std::nullopt;
  }
  Outcome o;
  if (raw[0].count && !parse_raw(raw[0].text, o.exit_code)) return std::nullopt;
  if (raw[1].count && !parse_raw(raw[1].text, o.signal)) return std::nullopt;
  if (raw[2].count && !parse_raw(raw[2].text, o.timed_out)) return std::nullopt;
  // Uses the pre-decoded string when present, otherwise parses the raw text, which fails for a
  // non-string.
  auto text_of = [](RawMember& m, std::string& out) {
    if (!m.decoded) return parse_raw(m.text, out);
    out = std::move(*m.decoded);
    return true;
  };
  if (!text_of(raw[3], o.stdout_text) || !text_of(raw[4], o.stderr_text) || !parse_raw(raw[5].text, o.truncated) ||
      !parse_raw(raw[6].text, o.writers_may_be_alive)) {
    return std::nullopt;
  }
  return o;
}

}  // namespace

bool decode(Reader& r, ExecResult& o) {
  bool have_id = false;
  bool have_phase = false;
  std::array<RawMember, 7> raw{};
  const bool ok = r.object("PollResponse", [&](std::string_view key, std::size_t at) {
    // A repeated exec_id or phase fails the whole read, while a repeated outcome member only drops
    // the outcome.
    if (key == "exec_id" || key == "phase") {
      bool& seen = key == "exec_id" ? have_id : have_phase;
      if (seen) return r.fail(fmt::format("duplicate field `{}`", key), at);
      seen = true;
      return key == "exec_id" ? r.read(o.exec_id) : read_phase(r, o.phase);
    }
    for (std::size_t i = 0; i < kOutcome.size(); ++i) {
      if (key == kOutcome[i]) {
        // Only the first occurrence is pre-decoded, and only when it is a string; anything else
        // keeps its raw text and is judged in build_outcome.
        if (++raw[i].count == 1 && (i == 3 || i == 4) && r.next_is_string()) {
          raw[i].decoded.emplace();
          return r.read(*raw[i].decoded);
        }
        return r.skip(&raw[i].text);
      }
    }
    return r.skip();
  });
  if (!ok) return false;
  // Missing required members are reported at the reader's next offset, after the object has been
  // consumed.
  if (!have_id) return r.fail("missing field `exec_id`", r.next_offset());
  if (!have_phase) return r.fail("missing field `phase`", r.next_offset());
  // The outcome is built whatever the phase, so a running record may still carry one.
  o.outcome = build_outcome(raw);
  return true;
}

std::expected<StartResponse, core::json::Fault> read_start_response(std::string_view body) {
  return read_whole<StartResponse>(body);
}
std::expected<ExecResult, core::json::Fault> read_poll_response(std::string_view body) {
  return read_whole<ExecResult>(body);
}
std::expected<StdinAck, core::json::Fault> read_stdin_response(std::string_view body) {
  return read_whole<StdinAck>(body);
}
std::expected<KillResponse, core::json::Fault> read_kill_response(std::string_view body) {
  return read_whole<KillResponse>(body);
}

}  // namespace tarnwick::app
