// The port through which an image ensure reads its local inputs (the build context and the
// project's manifest and lockfile) and runs the work that blocks (those reads, the hashing and
// the zip) away from the runtime's workers.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/images/project_files.hpp"
#include "core/error.hpp"

namespace tarnwick::app {

// Stateless and shared; the two reads block the calling thread on file I/O.
class BuildInputs {
 public:
  virtual ~BuildInputs() = default;
  // The build context of `dir` under its ignore rules, with the warnings of what it skipped.
  virtual core::Result<BuildContext> collect_context(const std::string& dir) const = 0;
  // The one manifest and lockfile pair of `dir`; nothing without a directory.
  virtual core::Result<std::optional<ProjectFiles>> detect_project(const std::optional<std::string>& dir) const = 0;
  // Runs `work` on the blocking pool and completes once it has run; an exception that ended
  // it is thrown here.
  virtual boost::asio::awaitable<void> off_loop(std::move_only_function<void()> work) const = 0;
};

}  // namespace tarnwick::app
