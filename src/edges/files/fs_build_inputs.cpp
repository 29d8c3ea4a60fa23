// Kept apart from the file-system code so that only this file compiles the runtime.
#include "edges/files/fs_build_inputs.hpp"

#include <utility>

#include "edges/control/blocking.hpp"
#include "edges/files/build_inputs.hpp"

namespace tarnwick::edges::files {

// Uses the default options: kContextCeiling and no before_open hook.
core::Result<app::BuildContext> FsBuildInputs::collect_context(const std::string& dir) const {
  return collect_build_context(dir);
}

core::Result<std::optional<app::ProjectFiles>> FsBuildInputs::detect_project(
    const std::optional<std::string>& dir) const {
  return detect_ecosystem(dir);
}

// run_blocking is given a job with a bool result, so the void work is wrapped to return true and
// that value is dropped.
boost::asio::awaitable<void> FsBuildInputs::off_loop(std::move_only_function<void()> work) const {
  std::move_only_function<bool()> job = [work = std::move(work)]() mutable {
    work();
    return true;
  };
  co_await run_blocking<bool>(std::move(job));
}

std::shared_ptr<const app::BuildInputs> local_build_inputs() {
  // Built once, on the first call, and shared by every caller after.
  static const auto inputs = std::make_shared<const FsBuildInputs>();
  return inputs;
}

}  // namespace tarnwick::edges::files
