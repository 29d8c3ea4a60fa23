// What the JSON-in, JSON-lines-out test tools share: the error's JSON form and the main loop
// that reads the call, runs it on the shared runtime and prints the outcome.
#pragma once

#include <iostream>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "edges/runtime/shared_runtime.hpp"

namespace tarnwick::tools {

// {"ok": false, "kind": ..., "wire_kind": ... or null, "message": ...}
inline nlohmann::json error_json(const core::Error& e) {
  nlohmann::json out = {{"ok", false}, {"kind", std::string(core::name(e.kind()))}, {"message", e.message()}};
  out["wire_kind"] = e.wire_kind() ? nlohmann::json(std::string(core::name(*e.wire_kind()))) : nlohmann::json(nullptr);
  return out;
}

// Reads one JSON call from standard input, runs `run(call)` (an awaitable of one JSON value
// or of a list of lines) on the shared runtime and prints each line; a runtime fault is one
// {"ok": false, "kind": "Fault"} line and exit status 1.
template <class Run>
int run_tool_main(Run run) {
  using nlohmann::json;
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json in = json::parse(text);
  auto runtime = edges::shared_runtime();
  if (!runtime) {
    std::cout << json{{"ok", false}, {"kind", "Fault"}, {"message", runtime.error().text}}.dump() << "\n";
    return 1;
  }
  auto out = (*runtime)->block_on(run(std::move(in)));
  if (!out) {
    std::cout << json{{"ok", false}, {"kind", "Fault"}, {"message", out.error().text}}.dump() << "\n";
    return 1;
  }
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*out)>, json>) {
    std::cout << out->dump() << "\n";
  } else {
    for (const auto& line : *out) std::cout << line.dump() << "\n";
  }
  return 0;
}

}  // namespace tarnwick::tools
