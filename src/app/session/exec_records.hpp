// The daemon's answers about execs: the start answer, the status record of a poll or an ack,
// a stdin write's and a kill's answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/session/exec_result.hpp"
#include "core/json/reader.hpp"

namespace tarnwick::app {

struct StartResponse {
  std::string exec_id;
  Phase phase = Phase::Running;
};

struct StdinAck {
  std::string exec_id;
  std::uint64_t written = 0;
  bool eof = false;
  friend bool operator==(const StdinAck&, const StdinAck&) = default;
};

struct KillResponse {
  std::string exec_id;
  bool killed = false;
};

// Objects (or arrays of the members in order, except the poll record). A poll record's
// outcome is all or nothing: incomplete or ill-typed outcome members leave it out without
// failing the read. The decoders read one record from a reader (the road's, which carries the
// request's secrets); the reads take a whole body with no request behind it.
bool decode(core::json::Reader& r, StartResponse& out);
bool decode(core::json::Reader& r, ExecResult& out);
bool decode(core::json::Reader& r, StdinAck& out);
bool decode(core::json::Reader& r, KillResponse& out);
std::expected<StartResponse, core::json::Fault> read_start_response(std::string_view body);
std::expected<ExecResult, core::json::Fault> read_poll_response(std::string_view body);
std::expected<StdinAck, core::json::Fault> read_stdin_response(std::string_view body);
std::expected<KillResponse, core::json::Fault> read_kill_response(std::string_view body);

}  // namespace tarnwick::app
