#include "python/completion.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "app/sandbox/held_session.hpp"
#include "core/async/stop.hpp"
#include "python/durations.hpp"
#include "python/exec_args.hpp"
#include "python/exec_values.hpp"
#include "python/output_values.hpp"
#include "python/session.hpp"

namespace tarnwick::python {

namespace {

constexpr double kDefaultGrace = 60.0;

// ---- the arguments ----

struct PreparedRun {
  app::SessionHolder holder;
  core::ExecOptions request;
  app::CompletionOptions options;
  std::shared_ptr<OutputCallback> callback;  // null without `on_output`
};

// Slots: command, on_output, shell, cwd, env, user, group, timeout_sec, exec_id,
// reap_group_on_exit, poweroff_on_exit, inherit_image_env, client_grace_sec.
std::optional<PreparedRun> prepare_run(PyObject* self, const Slots& s) {
  ExecArgs a;
  if (!extract_command(s[0], "command", a.command)) return std::nullopt;
  // The exec keywords as every start reads them; this method has no `stdin` (always off).
  Slots exec{};
  for (std::size_t i = 0; i < 6; ++i) exec[i] = s[2 + i];
  for (std::size_t i = 7; i < 11; ++i) exec[i] = s[1 + i];
  double grace = 0;
  if (!extract_exec_keywords(exec, 0, a) || !extract_f64_or(s[12], "client_grace_sec", grace, kDefaultGrace)) {
    return std::nullopt;
  }
  const std::optional<double> timeout_sec = a.timeout_sec;
  core::ExecOptions request = exec_request_from_args(std::move(a));  // the id is minted here
  auto options = app::run_to_completion_options(timeout_sec, grace);
  if (!options) {
    raise_error(options.error());
    return std::nullopt;
  }
  std::shared_ptr<OutputCallback> callback;
  if (s[1] && s[1] != Py_None) {
    callback = std::make_shared<OutputCallback>();
    callback->callable = Ref::borrow(s[1]);
  }
  return PreparedRun{value_of<SessionClass>(self), std::move(request), *options, std::move(callback)};
}

// ---- the drive ----

// The start under the session's lock, released once it answered; then the core, holding no
// lock, with the started exec's own transport.
boost::asio::awaitable<CompletionOutput> drive_run_to_completion(app::SessionHolder holder, core::ExecOptions request,
                                                                 app::CompletionOptions options, app::OutputSink sink,
                                                                 std::shared_ptr<OutputCallbackSlot> slot) {
  CompletionOutput out;
  out.slot = std::move(slot);
  auto started = co_await app::start_exec_locked(std::move(holder), std::move(request));
  if (!started) {
    out.result = core::fail(std::move(started.error()));
    co_return out;
  }
  out.result = co_await app::run_to_completion(std::move(*started), options, std::move(sink));
  co_return out;
}

// Blocking form: the chunk goes to the callback right here, on the thread driving the run.
boost::asio::awaitable<bool> call_in_place(std::shared_ptr<OutputCallback> callback, app::OutputChunk chunk) {
  co_return !deliver_output_to_callback(*callback, std::move(chunk));
}

// ---- the twin's relay ----

// Answered once by the coroutine; a reply never answered (its coroutine gone) means stop.
struct RelayReply {
  core::StopSignal answered;
  std::atomic<bool> stop{true};
  void answer(bool stop_now) {
    stop.store(stop_now);
    answered.trigger();
  }
};

struct RelayMessage {
  app::OutputChunk chunk;
  std::shared_ptr<RelayReply> reply;
};

// The awaiting step's waker, shared by the drive's end and the relay: whichever comes first
// calls it.
struct OnceWaker {
  std::mutex mutex;
  edges::TaskCore::Waker waker;
  void fire() {
    edges::TaskCore::Waker w;
    {
      std::lock_guard lock(mutex);
      w = std::move(waker);
    }
    if (w) w();
  }
};

// Capacity one: the drive waits for each reply before it sends the next chunk.
struct Relay {
  std::mutex mutex;
  bool closed = false;  // the coroutine is gone
  std::optional<RelayMessage> pending;
  std::shared_ptr<OnceWaker> waker;

  std::optional<RelayMessage> take() {
    std::lock_guard lock(mutex);
    auto m = std::move(pending);
    pending.reset();
    return m;
  }
  void close() {
    std::optional<RelayMessage> left;
    {
      std::lock_guard lock(mutex);
      closed = true;
      left = std::move(pending);
      pending.reset();
      waker.reset();
    }
    if (left) left->reply->answered.trigger();  // unanswered: stop
  }
};

boost::asio::awaitable<bool> relay_chunk(std::shared_ptr<Relay> relay, app::OutputChunk chunk) {
  auto reply = std::make_shared<RelayReply>();
  std::shared_ptr<OnceWaker> wake;
  bool sent = false;
  {
    std::lock_guard lock(relay->mutex);
    if (!relay->closed) {
      relay->pending.emplace(RelayMessage{std::move(chunk), reply});
      wake = std::move(relay->waker);
      relay->waker.reset();
      sent = true;
    }
  }
  if (!sent) co_return false;
  if (wake) wake->fire();
  co_await reply->answered.async_wait(boost::asio::use_awaitable);
  co_return !reply->stop.load();
}

class RelayTwinTask final : public TwinTask {
 public:
  RelayTwinTask(std::shared_ptr<edges::Task<CompletionOutput>> task, std::shared_ptr<Relay> relay,
                std::shared_ptr<OutputCallback> callback)
      : task_(std::move(task)), relay_(std::move(relay)), callback_(std::move(callback)) {}
  ~RelayTwinTask() override {
    if (relay_) relay_->close();
  }

  std::shared_ptr<edges::TaskCore> core() override { return task_; }
  PyObject* finish() override { return RunToCompletion::convert(join_shared_task(*task_)); }

  // On the loop's thread between steps: the drive's end first, then one relayed chunk (its
  // answer lets the drive read on); then the waker is left with both. A chunk that arrives
  // meanwhile fires it at once, so the coroutine is stepped again on the loop's next turn.
  bool poll(StepWaker waker) override {
    if (task_->finished()) return true;
    serve();
    if (!waker) return false;
    if (!relay_) return !task_->set_waker(std::move(waker.wake));
    auto once = std::make_shared<OnceWaker>();
    once->waker = std::move(waker.wake);
    auto fire = [once] { once->fire(); };
    if (!task_->set_waker(std::move(fire))) return true;
    {
      std::lock_guard lock(relay_->mutex);
      if (!relay_->pending) {
        relay_->waker = std::move(once);
        return false;
      }
    }
    once->fire();
    return false;
  }

 private:
  void serve() {
    if (!relay_) return;
    auto message = relay_->take();
    if (!message) return;
    message->reply->answer(deliver_output_to_callback(*callback_, std::move(message->chunk)));
  }

  std::shared_ptr<edges::Task<CompletionOutput>> task_;
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<OutputCallback> callback_;
};

}  // namespace

bool deliver_output_to_callback(const OutputCallback& callback, app::OutputChunk chunk) {
  Ref failure;
  {
    GilHeld gil;
    PyObject* obj = output_item_into_py(app::OutputStreamItem{std::move(chunk)});
    PyObject* r = obj ? PyObject_CallFunctionObjArgs(callback.callable.get(), obj, nullptr) : nullptr;
    Py_XDECREF(obj);
    if (r) {
      Py_DECREF(r);  // a coroutine function's coroutine is dropped unawaited
      return false;
    }
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    failure = Ref::steal(value);
  }
  // The lock is given back before the slot is touched: the two are never held together.
  std::lock_guard lock(callback.slot->mutex);
  callback.slot->error = std::move(failure);
  return true;
}

Prepared<CompletionOutput> RunToCompletion::prepare(PyObject* self, const Slots& slots) {
  auto run = prepare_run(self, slots);
  if (!run) return std::nullopt;
  app::OutputSink sink;
  auto slot = std::make_shared<OutputCallbackSlot>();
  if (run->callback) {
    slot = run->callback->slot;
    std::shared_ptr<OutputCallback> callback = run->callback;
    sink = [callback](app::OutputChunk chunk) { return call_in_place(callback, std::move(chunk)); };
  }
  return drive_run_to_completion(std::move(run->holder), std::move(run->request), run->options, std::move(sink),
                                 std::move(slot));
}

// The callback's exception wins over whatever the drive answered.
PyObject* RunToCompletion::convert(CompletionOutput&& out) {
  Ref error;
  if (out.slot) {
    std::lock_guard lock(out.slot->mutex);
    error = std::move(out.slot->error);
  }
  if (error) {
    PyObject* value = error.release();
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyErr_Restore(type, value, PyException_GetTraceback(value));
    return nullptr;
  }
  if (!out.result) return raise_error(out.result.error());
  return exec_result_into_py(std::move(*out.result));
}

std::unique_ptr<TwinTask> run_to_completion_twin(PyObject* self, const Slots& slots) {
  auto run = prepare_run(self, slots);
  if (!run) return nullptr;
  watch_for_finalization();
  auto rt = edges::shared_runtime();
  if (!rt) fault(rt.error().text);
  std::shared_ptr<Relay> relay;
  app::OutputSink sink;
  auto slot = std::make_shared<OutputCallbackSlot>();
  if (run->callback) {
    slot = run->callback->slot;
    relay = std::make_shared<Relay>();
    sink = [relay](app::OutputChunk chunk) { return relay_chunk(relay, std::move(chunk)); };
  }
  auto task = (*rt)->spawn(drive_run_to_completion(std::move(run->holder), std::move(run->request), run->options,
                                                   std::move(sink), std::move(slot)));
  return std::make_unique<RelayTwinTask>(std::move(task), std::move(relay), std::move(run->callback));
}

}  // namespace tarnwick::python
