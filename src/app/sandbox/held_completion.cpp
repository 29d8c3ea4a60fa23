/*
 * Starts an exec on the holder's live session under the holder's lock rule, then awaits that
 * exec's single result with no lock held.
 */
#include "app/sandbox/held_completion.hpp"

#include "app/session/exec.hpp"

namespace tarnwick::app {

boost::asio::awaitable<core::Result<ExecResult>> run_to_completion_held(SessionHolder holder,
                                                                        core::ExecOptions request,
                                                                        CompletionOptions options, OutputSink sink) {
  auto started = co_await with_live_session(std::move(holder), &start_exec, std::move(request));
  if (!started) co_return core::fail(std::move(started.error()));
  // By this point with_live_session has returned and its frame is gone, so any sandbox lock is
  // already released before the run is awaited.
  co_return co_await run_to_completion(std::move(*started), options, std::move(sink));
}

}  // namespace tarnwick::app
