// `ExecStream` and `ByteStream`: iterators, and async iterators, over the receiving end of
// an output channel of capacity one. Any number of readers share one stream (threads with
// `for`, loops with `async for`), each item going to exactly one of them, in order.
#pragma once

#include <memory>

#include "app/session/output_pump.hpp"
#include "app/session/split.hpp"
#include "core/async/receive_queue.hpp"
#include "edges/runtime/owner_process.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

using OutputReceiver = core::ReceiveQueue<app::OutputMessage>;
using ByteReceiver = core::ReceiveQueue<app::ByteItem>;

// A stream's receiving end and the process whose runtime runs the task that feeds it: in a
// child of fork() that task never runs, so the stream refuses every read there.
template <class R>
struct StreamEnd {
  using Receiver = R;
  std::shared_ptr<R> receiver;
  edges::OwnerProcess fed_from;

  StreamEnd(std::shared_ptr<R> r, edges::OwnerProcess from) : receiver(std::move(r)), fed_from(from) {}
  StreamEnd(const StreamEnd&) = default;
  StreamEnd(StreamEnd&&) noexcept = default;
  StreamEnd& operator=(const StreamEnd&) = delete;
  // The last end closes the channel, which wakes the feeding task: not from a child of fork().
  ~StreamEnd() { fed_from.release(receiver); }
};

struct ExecStreamClass {
  using Value = StreamEnd<OutputReceiver>;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ByteStreamClass {
  using Value = StreamEnd<ByteReceiver>;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new receiving end around each channel (its drop closes the channel), fed from this process.
StreamEnd<OutputReceiver> output_receiver(app::OutputChannel channel);
StreamEnd<ByteReceiver> byte_receiver(app::ByteChannel channel);

PyObject* byte_stream_into_py(StreamEnd<ByteReceiver> end);

// `ExecHandle.stream`'s work once its keywords are converted: the pump spawned on the shared
// runtime with its join handle dropped, and the `ExecStream` that reads it.
PyObject* start_exec_stream(app::ExecHandle handle, app::StreamOptions options);

}  // namespace tarnwick::python
