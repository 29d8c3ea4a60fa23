// `Session.run_to_completion` and its twin: one command run to exactly one `ExecResult`,
// each output chunk handed to the caller's `on_output` on the thread that drives the run
// (blocking form) or on the event loop's thread, relayed one chunk at a time (twin).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/session/completion.hpp"
#include "python/exec_args.hpp"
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

// `run`'s keywords with the callback first, the grace last, and no `stdin`.
struct CompletionArgs {
  Command command;
  std::optional<Ref> on_output;
  ExecLaunchKeywords launch;
  ExecTrackKeywords track;
  double client_grace_sec = 60.0;
  static constexpr auto params =
      arguments(required("command", &CompletionArgs::command), keyword("on_output", &CompletionArgs::on_output, "None"),
                group(&CompletionArgs::launch), group(&CompletionArgs::track),
                keyword("client_grace_sec", &CompletionArgs::client_grace_sec, "..."));
};

// The drive's answer, with the slot the method reads once the drive has ended.
using CompletionOutput = Kept<core::Result<app::ExecResult>, std::shared_ptr<OutputCallbackSlot>>;

// The blocking row: the start, then the run with `on_output` called in place.
struct RunToCompletion {
  static Checked<CompletionOutput> call(PyObject* self, CompletionArgs&& args);
  static PyObject* convert(CompletionOutput&& out);
};

// The twin's first step: the same conversions, then the drive spawned with a relay of its
// chunks to the awaiting coroutine.
std::unique_ptr<TwinTask> run_to_completion_twin(PyObject* self, CompletionArgs&& args);

}  // namespace tarnwick::python
