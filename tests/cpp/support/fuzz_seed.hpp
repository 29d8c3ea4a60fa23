// Test bodies double as the fuzz target's seed corpus: with TARNWICK_FUZZ_SEEDS naming a
// directory, every body a table test reads is written there (one file per distinct body).
#pragma once

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::testing {

// `variable` names the environment variable that gives the directory, one per fuzz target.
inline void fuzz_seed(std::string_view body, const char* variable = "TARNWICK_FUZZ_SEEDS") {
  const char* dir = std::getenv(variable);
  if (dir == nullptr || *dir == '\0') return;
  std::string path = std::string(dir) + "/seed-" + std::to_string(std::hash<std::string_view>{}(body));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

}  // namespace tarnwick::testing
