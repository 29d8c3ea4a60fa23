// `ExecStream` and `ByteStream`: iterators, and async iterators, over the receiving end of
// an output channel of capacity one. Any number of readers share one stream (threads with
// `for`, loops with `async for`), each item going to exactly one of them, in order.
#pragma once

#include <memory>

#include "app/session/output_pump.hpp"
#include "app/session/split.hpp"
#include "core/async/receive_queue.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

using OutputReceiver = core::ReceiveQueue<app::OutputMessage>;
using ByteReceiver = core::ReceiveQueue<app::ByteItem>;

struct ExecStreamClass {
  using Value = std::shared_ptr<OutputReceiver>;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ByteStreamClass {
  using Value = std::shared_ptr<ByteReceiver>;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new receiving end around each channel (its drop closes the channel).
std::shared_ptr<OutputReceiver> output_receiver(app::OutputChannel channel);
std::shared_ptr<ByteReceiver> byte_receiver(app::ByteChannel channel);

PyObject* byte_stream_into_py(std::shared_ptr<ByteReceiver> receiver);

// `ExecHandle.stream`'s work once its keywords are converted: the pump spawned on the shared
// runtime with its join handle dropped, and the `ExecStream` that reads it.
PyObject* start_exec_stream(app::ExecHandle handle, app::StreamOptions options);

}  // namespace tarnwick::python
