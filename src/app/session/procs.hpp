// The guest daemon's process accounting: GET /v1/procs lists every registered exec with the
// process group it spawned and the pids still alive in that group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/result.hpp"

namespace tarnwick::app {

struct ProcGroup {
  std::string exec_id;
  // Null when the child was reaped before its group could be read; `pids` is then empty.
  std::optional<std::uint32_t> pgid;
  // Seconds since the Unix epoch on the daemon's clock.
  std::uint64_t started_at = 0;
  bool child_exited = false;
  bool reap = false;
  std::vector<std::uint32_t> pids;
};

struct ProcsResponse {
  std::vector<ProcGroup> procs;

#if TARNWICK_HAS_EXPECTED
  // The whole body; the failure is the reader's own fault, which the caller words. A body
  // with no request behind it: the road reads answers through `decode`, with their secrets.
  static std::expected<ProcsResponse, core::json::Fault> read(std::string_view body);
#endif
};

// An object (a missing `pgid` reads as null) or an array of the six values in order (there
// `pgid` must be present, null allowed).
bool decode(core::json::Reader& r, ProcGroup& out);
// An object with `procs`, or an array holding the `procs` array alone.
bool decode(core::json::Reader& r, ProcsResponse& out);

}  // namespace tarnwick::app
