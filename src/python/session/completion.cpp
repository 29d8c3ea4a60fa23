#include "python/session/completion.hpp"

#include <utility>

#include "app/sandbox/held_completion.hpp"
#include "edges/runtime/between_steps.hpp"
#include "python/binding/twin_relay.hpp"
#include "python/session/exec_values.hpp"
#include "python/session/output_values.hpp"
#include "python/session/session.hpp"

namespace tarnwick::python {

namespace {

// What both forms start from: the request (its id minted here), the settings and the
// callback (null without `on_output`).
struct PreparedRun {
  core::ExecOptions request;
  app::CompletionOptions options;
  std::shared_ptr<OutputCallback> callback;
};

core::Result<PreparedRun> prepare_run(CompletionArgs&& a) {
  ExecKeywords exec{std::move(a.launch), false, std::move(a.track)};  // this method has no `stdin`
  const std::optional<double> timeout_sec = exec.launch.timeout_sec;
  core::ExecOptions request = exec_request(a.command, std::move(exec));
  auto options = app::run_to_completion_options(timeout_sec, a.client_grace_sec);
  if (!options) return core::fail(std::move(options.error()));
  std::shared_ptr<OutputCallback> callback;
  if (a.on_output) {
    callback = std::make_shared<OutputCallback>();
    callback->callable = std::move(*a.on_output);
  }
  return PreparedRun{std::move(request), *options, std::move(callback)};
}

app::SessionHolder holder_of(PyObject* self) { return value_of<SessionClass>(self); }

// The blocking form's delivery: the callback runs on the calling thread from its loop's queue,
// with nothing of the run below it, so a callback that forks leaves the child outside the
// parent's run (the call ends there with PreconditionError) instead of inside it.
boost::asio::awaitable<bool> deliver_between_steps(std::shared_ptr<OutputCallback> callback, app::OutputChunk chunk) {
  std::move_only_function<bool()> deliver = [callback = std::move(callback), chunk = std::move(chunk)]() mutable {
    return !deliver_output_to_callback(*callback, std::move(chunk));
  };
  co_return co_await edges::between_steps<bool>(std::move(deliver));
}

}  // namespace

bool deliver_output_to_callback(const OutputCallback& callback, app::OutputChunk chunk) {
  Ref failure;
  bool delivered = false;
  // Not once the interpreter is shutting down: delivery stops there, with nothing to raise.
  const bool ran = with_gil([&] {
    PyObject* obj = output_item_into_py(app::OutputStreamItem{std::move(chunk)});
    PyObject* r = obj ? PyObject_CallFunctionObjArgs(callback.callable.get(), obj, nullptr) : nullptr;
    Py_XDECREF(obj);
    if (r) {
      Py_DECREF(r);  // a coroutine function's coroutine is dropped unawaited
      delivered = true;
      return;
    }
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    failure = Ref::steal(value);
  });
  if (ran && delivered) return false;
  // The lock is given back before the slot is touched: the two are never held together.
  std::lock_guard lock(callback.slot->mutex);
  callback.slot->error = std::move(failure);
  return true;
}

// Blocking form: each chunk goes to the callback on the thread driving the run.
Checked<CompletionOutput> RunToCompletion::call(PyObject* self, CompletionArgs&& args) {
  auto run = prepare_run(std::move(args));
  if (!run) return core::fail(std::move(run.error()));
  app::OutputSink sink;
  auto slot = std::make_shared<OutputCallbackSlot>();
  if (run->callback) {
    slot = run->callback->slot;
    std::shared_ptr<OutputCallback> callback = run->callback;
    sink = [callback](app::OutputChunk chunk) { return deliver_between_steps(callback, std::move(chunk)); };
  }
  return keeping(app::run_to_completion_held(holder_of(self), std::move(run->request), run->options, std::move(sink)),
                 std::move(slot));
}

// The callback's exception wins over whatever the drive answered.
PyObject* RunToCompletion::convert(CompletionOutput&& out) {
  Ref error;
  if (out.kept) {
    std::lock_guard lock(out.kept->mutex);
    error = std::move(out.kept->error);
  }
  if (error) {
    PyObject* value = error.release();
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyErr_Restore(type, value, PyException_GetTraceback(value));
    return nullptr;
  }
  return into_py(std::move(out.output));
}

std::unique_ptr<TwinTask> run_to_completion_twin(PyObject* self, CompletionArgs&& args) {
  auto run = prepare_run(std::move(args));
  if (!run) {
    raise_error(run.error());
    return nullptr;
  }
  std::shared_ptr<ChunkRelay> relay;
  app::OutputSink sink;
  ChunkConsumer consume;
  auto slot = std::make_shared<OutputCallbackSlot>();
  if (run->callback) {
    slot = run->callback->slot;
    auto relayed = relayed_sink();
    sink = std::move(relayed.sink);
    relay = std::move(relayed.relay);
    std::shared_ptr<OutputCallback> callback = run->callback;
    consume = [callback](app::OutputChunk chunk) { return !deliver_output_to_callback(*callback, std::move(chunk)); };
  }
  auto drive =
      keeping(app::run_to_completion_held(holder_of(self), std::move(run->request), run->options, std::move(sink)),
              std::move(slot));
  return spawn_relay_twin(std::move(drive), std::move(relay), std::move(consume), &RunToCompletion::convert);
}

}  // namespace tarnwick::python
