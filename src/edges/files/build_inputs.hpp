// The file-system side of an image build: the build context under its ignore rules and the
// project's manifest and lockfile pair. Blocking; callers run these on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ignore/rules.hpp"
#include "app/images/project_files.hpp"
#include "core/error.hpp"

namespace tarnwick::edges::files {

// The largest object a single S3 PutObject accepts, and so the largest build context.
inline constexpr std::uint64_t kContextCeiling = 5368709120;

struct ContextOptions {
  std::uint64_t ceiling = kContextCeiling;
  // Tests only: called with a file's full path between reading its metadata and opening it.
  std::function<void(const std::string&)> before_open;
};

// Walks `context_dir` in name order, leaving out what its ignore file excludes and warning
// about what a zip cannot carry; entries sorted by name bytes. InvalidArg on every refusal.
core::Result<app::BuildContext> collect_build_context(const std::string& context_dir,
                                                      const ContextOptions& options = {});
// The rules of the directory's "Dockerfile.dockerignore", else its ".dockerignore", else none.
core::Result<std::vector<app::ignore::IgnorePattern>> read_ignore_rules(const std::string& context_dir);
// The one manifest and lockfile pair of `project_dir`; nothing when no directory is given.
// Precondition on every refusal.
core::Result<std::optional<app::ProjectFiles>> detect_ecosystem(const std::optional<std::string>& project_dir);

}  // namespace tarnwick::edges::files
