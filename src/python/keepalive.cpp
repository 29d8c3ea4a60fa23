/*
 * Exposes a running keepalive and the report it leaves to Python. `start_keep_awake` reads the
 * arguments and copies the session, taking the sandbox lock only when the holder is a sandbox. It
 * picks the idle window and starts the polling loop detached on the shared runtime. The resulting
 * `KeepAwake` object stores a `shared_ptr` to the keepalive. `stop`, `wait` and both context exits
 * each take their own reference. The stopping operations request the stop before anything is
 * awaited, then turn the outcome into a `KeepAwakeReport` or a raised error. The synchronous exit
 * blocks on the shared runtime; the async exit spawns a twin task.
 */
#include "python/keepalive.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "edges/runtime/shared_runtime.hpp"
#include "python/blocking.hpp"
#include "python/convert.hpp"
#include "python/debug_text.hpp"
#include "python/durations.hpp"
#include "python/exceptions.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

TypeCell KeepAwakeClass::cell;
TypeCell KeepAwakeReportClass::cell;

namespace {

namespace asio = boost::asio;
using app::KeepAwake;
using app::KeepAwakeReport;
using ReportResult = core::Result<KeepAwakeReport>;

// ---- KeepAwakeReport ----

const KeepAwakeReport& report(PyObject* self) { return value_of<KeepAwakeReportClass>(self); }
// Whole seconds plus nanoseconds as a float: seconds 3 and nanos 500000000 give 3.5.
double elapsed_seconds(const KeepAwakeReport& r) {
  return static_cast<double>(r.elapsed.seconds) + static_cast<double>(r.elapsed.nanos) / 1e9;
}
PyObject* report_end(PyObject* self) { return to_py(app::keep_awake_end_name(report(self).end)); }
PyObject* report_polls(PyObject* self) { return to_py(report(self).polls); }
PyObject* report_last_busy(PyObject* self) { return to_py(report(self).last_busy); }
PyObject* report_elapsed(PyObject* self) { return to_py(elapsed_seconds(report(self))); }
PyObject* report_repr(PyObject* self) {
  const auto& r = report(self);
  // Elapsed time is printed with one decimal, so 3.46 s shows as `3.5`. `last_busy` goes through
  // `debug::optional` because it may be empty.
  return to_py(fmt::format("KeepAwakeReport(end={}, polls={}, last_busy={}, elapsed_sec={:.1f})",
                           debug::text(app::keep_awake_end_name(r.end)), r.polls, debug::optional(r.last_busy),
                           elapsed_seconds(r)));
}

// The report's Python surface: a repr slot and four read-only getters. Each getter builds a new
// Python value from the stored report on every read.
constexpr Member kReportSurface[] = {
    class_doc("What a finished keepalive did."),
    type_slot<unary_entry<report_repr>>(Py_tp_repr),
    getter<report_end>("end", "\"stopped\", \"idle\", \"elapsed\" or \"not-running\"."),
    getter<report_polls>("polls", "Health polls that answered."),
    getter<report_last_busy>("last_busy", "`busy` of the last answered poll; None when no poll answered."),
    getter<report_elapsed>("elapsed_sec", "How long the keepalive ran, in seconds."),
};

// A failed result becomes the raised Python error. A success is moved into a new
// `KeepAwakeReport`.
PyObject* report_or_raise(ReportResult&& r) {
  if (!r) return raise_error(r.error());
  return make_object<KeepAwakeReportClass>(std::move(*r));
}

// ---- KeepAwake ----

// Every operation works on its own reference, so a pending await keeps the handle alive.
std::shared_ptr<KeepAwake> handle_of(PyObject* self) { return value_of<KeepAwakeClass>(self); }

// The coroutine owns `k`, so the keepalive lives until the stop finishes even if the Python object
// is dropped meanwhile.
asio::awaitable<ReportResult> stopped(std::shared_ptr<KeepAwake> k) { co_return co_await k->stop(); }

// The stop is asked here, before anything is awaited: a caller that gives up the wait (a
// cancelled twin) has still stopped the keepalive.
struct Stop {
  static Prepared<ReportResult> prepare(PyObject* self, const Slots&) {
    auto k = handle_of(self);
    k->request_stop();
    return stopped(std::move(k));
  }
  static PyObject* convert(ReportResult&& r) { return report_or_raise(std::move(r)); }
};

using WaitOutput = std::optional<ReportResult>;

// `wait` gives an empty optional when the timeout passes while the loop still runs. `convert`
// turns that into None.
asio::awaitable<WaitOutput> waited(std::shared_ptr<KeepAwake> k, std::optional<core::TimeSpan> timeout) {
  co_return co_await k->wait(timeout);
}

struct Wait {
  static Prepared<WaitOutput> prepare(PyObject* self, const Slots& slots) {
    std::optional<double> seconds;
    // A None or absent timeout leaves `seconds` empty, and `wait` gets no limit. Returning nullopt
    // reports the error the extractor already raised.
    if (!extract_opt_f64(slots[0], "timeout", seconds)) return std::nullopt;
    std::optional<core::TimeSpan> timeout;
    if (seconds) {
      core::TimeSpan span;
      // `seconds_setting` checks the float and converts it to a `TimeSpan`. If it refuses, its
      // error is raised and nothing is awaited.
      if (!seconds_setting(*seconds, span)) return std::nullopt;
      timeout = span;
    }
    return waited(handle_of(self), timeout);
  }
  // An empty outer optional means the timeout passed, giving None. Otherwise the inner result is a
  // report or the poll's error.
  static PyObject* convert(WaitOutput&& r) {
    if (!r) return none();
    return report_or_raise(std::move(*r));
  }
};

// Reads the live state through the shared handle on each access, so it changes once the loop ends.
PyObject* running_body(PyObject* self) { return to_py(value_of<KeepAwakeClass>(self)->running()); }

PyObject* keep_awake_repr(PyObject* self) {
  return to_py(fmt::format("KeepAwake(running={})", debug::flag(value_of<KeepAwakeClass>(self)->running())));
}

// A new reference to the handle itself, so `with session.keep_awake() as k` binds the same object.
PyObject* enter_body(PyObject* self) { return Py_NewRef(self); }

// Nothing has to be awaited on entry: a ready twin task hands back a new reference to the handle.
std::unique_ptr<TwinTask> aenter_start(PyObject* self, const Slots&) {
  return std::make_unique<ReadyTwinTask>(Py_NewRef(self));
}

// What a context exit knows when the wait ends: the outcome, and whether the block raised.
struct ExitOutput {
  // The stop's outcome: a report, or the error that ended polling.
  ReportResult outcome;
  // True when the `with` block is exiting because of an exception.
  bool exception_in_flight = false;
};

// Awaits the stop and carries `in_flight` along, so `exit_result` can decide whether to raise.
asio::awaitable<ExitOutput> exit_stopped(std::shared_ptr<KeepAwake> k, bool in_flight) {
  auto outcome = co_await k->stop();
  co_return ExitOutput{std::move(outcome), in_flight};
}

// A poll error is raised only when it masks nothing; the report itself is dropped.
PyObject* exit_result(ExitOutput&& out) {
  // A poll error with a clean block is raised. The same error during a block's exception is
  // dropped so that exception propagates. Returning False never suppresses an exception.
  if (!out.outcome && !out.exception_in_flight) return raise_error(out.outcome.error());
  return Py_NewRef(Py_False);
}

// The first slot is `exc_type`; absent or None means the block finished without raising.
bool in_flight(const Slots& slots) { return slots[0] && slots[0] != Py_None; }

// As in `Stop::prepare`, the stop is requested before the awaitable exists, so a cancelled
// `__aexit__` still stops the loop. This function always returns a value, so both callers
// dereference it.
Prepared<ExitOutput> exit_op(PyObject* self, const Slots& slots) {
  auto k = handle_of(self);
  k->request_stop();
  return exit_stopped(std::move(k), in_flight(slots));
}

// The synchronous exit blocks on the shared runtime until the stop completes.
PyObject* exit_body(PyObject* self, const Slots& slots) {
  return exit_result(block_on_shared_runtime(std::move(*exit_op(self, slots))));
}

// The async exit runs the same awaitable as a twin task and converts the outcome with
// `exit_result`.
std::unique_ptr<TwinTask> aexit_start(PyObject* self, const Slots& slots) {
  return spawn_twin(std::move(*exit_op(self, slots)), &exit_result);
}

constexpr Param kTimeoutParam[] = {{"timeout", false, "None"}};
constexpr Param kExitParams[] = {{"exc_type", false}, {"exc_value", false}, {"traceback", false}};

constexpr Member kKeepAwakeSurface[] = {
    class_doc("A running keepalive. Use as a context manager, or call `stop()`.\n\n"
              "It polls the VM's health from this process. Keep a reference: dropping the object\n"
              "stops the keepalive."),
    type_slot<unary_entry<keep_awake_repr>>(Py_tp_repr),
    networked<Stop>("stop", {}, OnCancel::abort,
                    "Stops polling and returns the report. Raises the poll's error if one ended it.",
                    "The stop is asked for before the first await, so cancelling it still stops the\n"
                    "keepalive and gives up only the wait for the report."),
    networked<Wait>("wait", args(kTimeoutParam), OnCancel::abort,
                    "Waits for the keepalive to end on its own (`while_busy` or `max_duration`).\n"
                    "Returns `None` if it is still running when `timeout` seconds pass.",
                    "Cancelling it leaves the keepalive running."),
    getter<running_body>("running", "Whether the keepalive is still polling."),
    method<enter_body>("__enter__", {}, "The handle itself."),
    method<exit_body>("__exit__", args(kExitParams),
                      "Stops the keepalive. A poll error does not mask an exception already in flight."),
    awaitable_only("__aenter__", {}, OnCancel::abort, &aenter_start, "`async with session.keep_awake() as k:`."),
    awaitable_only("__aexit__", args(kExitParams), OnCancel::abort, &aexit_start, "`__exit__`, awaited."),
};

// ---- Session.keep_awake ----

asio::awaitable<bool> run_detached(asio::awaitable<void> loop) {
  // Runs the detached loop to its end, adapting it to the `awaitable<bool>` form that
  // `runtime.spawn` is given.
  co_await std::move(loop);
  co_return true;
}

// Used only when neither the `idle_window` argument nor the sandbox record gives a window: 60 s, 0
// ns.
constexpr core::TimeSpan kDefaultIdleWindow{60, 0};

// None leaves `out` untouched. A number must pass `seconds_setting`, and false means its error is
// already raised.
bool optional_span(const std::optional<double>& seconds, std::optional<core::TimeSpan>& out) {
  if (!seconds) return true;
  core::TimeSpan span;
  if (!seconds_setting(*seconds, span)) return false;
  out = span;
  return true;
}

}  // namespace

// Slots in order: interval, while_busy, max_duration, idle_window, tolerated_errors. Any bad
// argument returns nullptr with its error set.
PyObject* start_keep_awake(const app::SessionHolder& holder, const Slots& slots) {
  std::optional<double> interval_s, max_s, window_s;
  bool while_busy = false;
  std::optional<std::uint32_t> tolerated;
  if (!extract_opt_f64(slots[0], "interval", interval_s) || !extract_bool(slots[1], "while_busy", while_busy) ||
      !extract_opt_f64(slots[2], "max_duration", max_s) || !extract_opt_f64(slots[3], "idle_window", window_s) ||
      !extract_opt_u32(slots[4], "tolerated_errors", tolerated)) {
    return nullptr;
  }
  std::optional<core::TimeSpan> window_arg, interval_arg, max_duration;
  // The window is converted before any lock is taken, so a bad value raises without touching the
  // sandbox.
  if (!optional_span(window_s, window_arg)) return nullptr;

  // Only the copy, the lifecycle subscription and the window are read under the sandbox lock.
  std::optional<app::Session> session;
  app::RunningProbe probe;
  std::optional<core::TimeSpan> sandbox_window;
  // A holder owning a `Session` is copied directly; the probe and the sandbox window then stay
  // empty.
  if (const auto* owned = std::get_if<app::Session>(&holder.held)) {
    session = *owned;
  } else {
    const app::SandboxHandle& cell = std::get<app::SandboxHandle>(holder.held);
    core::MutexGuard guard = lock_blocking(cell->mutex());
    const app::Sandbox& record = cell->record();
    // The lock is released before the error is raised, so building the exception never holds the
    // sandbox mutex.
    if (!record.session) {
      guard.unlock();
      return raise_error(
          core::Error::make(core::ErrorKind::Precondition, "this sandbox holds no running session to keep awake"));
    }
    session = *record.session;
    probe = app::still_running(*cell);
    sandbox_window = record.idle_window;
    guard.unlock();
  }

  // Argument first, then the sandbox's window, then 60 s. With no argument and a sandbox window of
  // 30 s the window is 30 s; with neither it is 60 s.
  const core::TimeSpan window = window_arg.value_or(sandbox_window.value_or(kDefaultIdleWindow));
  // `for_window` derives the defaults from the window. An explicit interval overrides them.
  // `max_duration` is always replaced, by nothing when None.
  app::KeepAwakeOptions options = app::KeepAwakeOptions::for_window(window);
  if (!optional_span(interval_s, interval_arg) || !optional_span(max_s, max_duration)) return nullptr;
  if (interval_arg) options.interval = *interval_arg;
  options.max_duration = max_duration;
  options.tolerated_errors = tolerated.value_or(app::kDefaultToleratedErrors);
  options.while_busy = while_busy;

  watch_for_finalization();
  auto rt = edges::shared_runtime();
  if (!rt) fault(rt.error().text);
  const edges::SharedRuntimeHandle runtime = (*rt)->handle();
  // The loop is detached: the handle's stop signal, not a join handle, ends it.
  app::TaskSpawner spawn = [runtime](asio::awaitable<void> loop) { runtime.spawn(run_detached(std::move(loop))); };
  auto started = KeepAwake::start(*session, std::move(options), std::move(probe), spawn);
  if (!started) return raise_error(started.error());
  // A handle that cannot be made is dropped here, and its drop stops the loop.
  return make_object<KeepAwakeClass>(std::move(*started));
}

// Each instance stores the `shared_ptr` itself, so the Python object is one owner among the
// pending operations.
const ClassSpec& KeepAwakeClass::spec() {
  static const ClassSpec s = class_spec<kKeepAwakeSurface>(
      "tarnwick.KeepAwake", sizeof(Instance<std::shared_ptr<KeepAwake>>), dealloc_entry<KeepAwakeClass>);
  return s;
}

const ClassSpec& KeepAwakeReportClass::spec() {
  static const ClassSpec s = class_spec<kReportSurface>("tarnwick.KeepAwakeReport", sizeof(Instance<KeepAwakeReport>),
                                                        dealloc_entry<KeepAwakeReportClass>);
  return s;
}

}  // namespace tarnwick::python
