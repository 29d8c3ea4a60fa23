// Kept apart from the file-system code so that only this file compiles the runtime.
#include <utility>

#include "edges/control/blocking.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/workspace/fs_workspace.hpp"

namespace tarnwick::edges {

boost::asio::awaitable<void> FsWorkspace::off_loop(std::move_only_function<void()> work) const {
  if (!on_worker_thread()) {
    work();
    co_return;
  }
  std::move_only_function<bool()> job = [work = std::move(work)]() mutable {
    work();
    return true;
  };
  co_await run_blocking<bool>(std::move(job));
}

}  // namespace tarnwick::edges
