// `Session.run_to_completion` and its twin: one command run to exactly one `ExecResult`,
// each output chunk handed to the caller's `on_output` on the thread that drives the run
// (blocking form) or on the event loop's thread, relayed one chunk at a time (twin).
#pragma once

#include <memory>
#include <mutex>

#include "app/session/completion.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

// The first exception `on_output` raised (the latest, should it be called again), kept for
// the method to raise once the run has ended.
struct OutputCallbackSlot {
  std::mutex mutex;
  Ref error;  // the exception instance, its traceback attached
};

// What the chunks go to: the caller's callable and the slot of its failure.
struct OutputCallback {
  Ref callable;
  std::shared_ptr<OutputCallbackSlot> slot = std::make_shared<OutputCallbackSlot>();
};

// Calls the callable with a new `OutputChunk` of `chunk`, taking the interpreter lock (it may
// already be held); true means stop: building the chunk or the call raised, and the
// exception waits in the slot. Whatever the call returns is dropped unused.
bool deliver_output_to_callback(const OutputCallback& callback, app::OutputChunk chunk);

// The drive's answer and the slot the method reads once the drive has ended.
struct CompletionOutput {
  core::Result<app::ExecResult> result;
  std::shared_ptr<OutputCallbackSlot> slot;
};

// The blocking row (`networked`): the start, then the core with `on_output` called in place.
struct RunToCompletion {
  static Prepared<CompletionOutput> prepare(PyObject* self, const Slots& slots);
  static PyObject* convert(CompletionOutput&& out);
};

// The twin's first step: the same conversions, then the drive spawned with a relay of its
// chunks to the awaiting coroutine.
std::unique_ptr<TwinTask> run_to_completion_twin(PyObject* self, const Slots& slots);

}  // namespace tarnwick::python
