// Where the workspace's file work runs: in place on a blocking call's own thread, and on a
// blocking-pool thread, never a runtime worker, when the operation runs on a worker.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edges/runtime/shared_runtime.hpp"
#include "edges/workspace/fs_workspace.hpp"

namespace tarnwick::edges {
namespace {

namespace asio = boost::asio;

enum class Site { in_place, pool, elsewhere };

asio::awaitable<Site> work_site(std::shared_ptr<const FsWorkspace> workspace) {
  const auto here = std::this_thread::get_id();
  const bool here_worker = on_worker_thread();
  std::thread::id ran;
  bool ran_on_worker = true;
  std::move_only_function<void()> work = [&] {
    ran = std::this_thread::get_id();
    ran_on_worker = on_worker_thread();
  };
  co_await workspace->off_loop(std::move(work));
  if (!here_worker && ran == here) co_return Site::in_place;
  if (here_worker && ran != here && !ran_on_worker) co_return Site::pool;
  co_return Site::elsewhere;
}

asio::awaitable<Site> work_site_on_worker(SharedRuntime* rt, std::shared_ptr<const FsWorkspace> workspace) {
  auto on_worker = work_site(std::move(workspace));
  co_return co_await asio::co_spawn(rt->executor(), std::move(on_worker), asio::use_awaitable);
}

TEST(FsWorkspace, FileWorkStaysOffTheRuntimeWorkers) {
  auto rt = shared_runtime();
  ASSERT_TRUE(rt);
  auto workspace = std::make_shared<const FsWorkspace>();
  EXPECT_EQ((*rt)->block_on(work_site(workspace)).value(), Site::in_place);
  EXPECT_EQ((*rt)->block_on(work_site_on_worker(*rt, workspace)).value(), Site::pool);
}

}  // namespace
}  // namespace tarnwick::edges
