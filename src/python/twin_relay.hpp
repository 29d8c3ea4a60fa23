// Twin machinery for a drive that hands output chunks to a consumer which must run on the
// awaiting loop's thread (a Python callback), one at a time: the drive waits for each answer
// before it reads on, so a slow consumer slows the stream rather than buffering it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/session/completion.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "python/twin.hpp"

namespace tarnwick::python {

class ChunkRelay;

// The consumer of relayed chunks: true to go on, false to stop the drive's delivery.
using ChunkConsumer = std::function<bool(app::OutputChunk)>;

// A new relay and the sink through which a drive sends its chunks into it.
struct RelayedSink {
  app::OutputSink sink;
  std::shared_ptr<ChunkRelay> relay;
};
RelayedSink relayed_sink();

// The twin over a spawned `task` whose chunks travel through `relay` (null: none do): between
// its steps, on the loop's thread, it serves one relayed chunk to `consume`; once the task has
// ended, `finish` makes the result. Dropping the twin closes the relay, so a drive waiting on
// an answer stops.
std::unique_ptr<TwinTask> relay_twin(std::shared_ptr<edges::TaskCore> task, std::function<PyObject*()> finish,
                                     std::shared_ptr<ChunkRelay> relay, ChunkConsumer consume);

// Spawns `op` (built around the relay's sink) on the shared runtime, under a relaying twin.
template <class T>
std::unique_ptr<TwinTask> spawn_relay_twin(boost::asio::awaitable<T> op, std::shared_ptr<ChunkRelay> relay,
                                           ChunkConsumer consume, PyObject* (*convert)(T&&)) {
  watch_for_finalization();
  auto rt = edges::shared_runtime();
  if (!rt) fault(rt.error().text);
  std::shared_ptr<edges::Task<T>> task = (*rt)->spawn(std::move(op));
  std::function<PyObject*()> finish = [task, convert] { return convert(join_shared_task(*task)); };
  return relay_twin(task, std::move(finish), std::move(relay), std::move(consume));
}

}  // namespace tarnwick::python
