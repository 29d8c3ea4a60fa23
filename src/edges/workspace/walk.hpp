// The directory walk every tree-wide workspace operation starts from, with its skip names
// and the two budgets that mirror what the guest daemon accepts in one upload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/workspace.hpp"
#include "edges/workspace/paths.hpp"

namespace tarnwick::edges {

// Never travel, at any depth, matched byte for byte.
inline constexpr std::string_view kSkipNames[] = {".git", "target", "node_modules", ".venv"};
inline constexpr std::uint64_t kSizeBudget = 536'870'912;
inline constexpr std::size_t kMemberBudget = 100'000;

struct WalkRecord {
  // Full paths, depth first, each directory in the order the system lists it.
  std::vector<std::string> paths;
  // Bytes of the regular files recorded, saturating.
  std::uint64_t bytes = 0;
};

// Appends the entries under `dir` to `into`. Links are recorded, never followed; FIFOs,
// sockets and devices are neither recorded nor counted (reading one could block); a name
// that is not UTF-8 is refused, since its manifest key could never be found again.
app::WorkspaceResult<void> walk_tree(const std::string& dir, WalkRecord& into);

}  // namespace tarnwick::edges
