#include "python/session/keepalive.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/sandbox/held_keepalive.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/debug_text.hpp"
#include "python/binding/durations.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"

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
double elapsed_seconds(const KeepAwakeReport& r) {
  return static_cast<double>(r.elapsed.seconds) + static_cast<double>(r.elapsed.nanos) / 1e9;
}
PyObject* report_end(PyObject* self) { return to_py(app::keep_awake_end_name(report(self).end)); }
PyObject* report_polls(PyObject* self) { return to_py(report(self).polls); }
PyObject* report_last_busy(PyObject* self) { return to_py(report(self).last_busy); }
PyObject* report_elapsed(PyObject* self) { return to_py(elapsed_seconds(report(self))); }
PyObject* report_repr(PyObject* self) {
  const auto& r = report(self);
  return to_py(fmt::format("KeepAwakeReport(end={}, polls={}, last_busy={}, elapsed_sec={:.1f})",
                           debug::text(app::keep_awake_end_name(r.end)), r.polls, debug::optional(r.last_busy),
                           elapsed_seconds(r)));
}

constexpr Member kReportSurface[] = {
    class_doc("What a finished keepalive did."),
    type_slot<unary_entry<report_repr>>(Py_tp_repr),
    getter<report_end>("end", "\"stopped\", \"idle\", \"elapsed\" or \"not-running\"."),
    getter<report_polls>("polls", "Health polls that answered."),
    getter<report_last_busy>("last_busy", "`busy` of the last answered poll; None when no poll answered."),
    getter<report_elapsed>("elapsed_sec", "How long the keepalive ran, in seconds."),
};

// ---- KeepAwake ----

// Every operation works on its own reference, so a pending await keeps the handle alive.
std::shared_ptr<KeepAwake> handle_of(PyObject* self) { return value_of<KeepAwakeClass>(self).keepalive; }

// Whether the loop runs in this process: not in a child of fork(), where its task never
// takes another step.
bool polls_here(PyObject* self) { return value_of<KeepAwakeClass>(self).polls_from.is_this_process(); }

// A stop in a child of fork(): nothing of the loop runs here to stop or to wait for, and the
// parent's loop is left alone. A loop that had ended before the fork answers its outcome, as
// it does in the parent; otherwise the report is of this process's polling: none.
Operation<ReportResult> stopped_elsewhere(std::shared_ptr<KeepAwake> k) {
  if (auto ended = k->finished_outcome()) co_return std::move(*ended);
  co_return KeepAwakeReport{};
}

// The stop is asked here, before anything is awaited: a caller that gives up the wait (a
// cancelled twin) has still stopped the keepalive.
Operation<ReportResult> stop_op(PyObject* self) {
  auto k = handle_of(self);
  if (!polls_here(self)) return stopped_elsewhere(std::move(k));
  k->request_stop();
  return app::stop_keep_awake(std::move(k));
}

struct Stop {
  static Operation<ReportResult> call(PyObject* self, NoArgs&&) { return stop_op(self); }
};

struct WaitArgs {
  std::optional<double> timeout;
  static constexpr auto params = arguments(optional("timeout", &WaitArgs::timeout, "None"));
};

// In a child of fork() a loop still running at the fork never ends: its wait is refused.
core::Result<std::optional<ReportResult>> wait_elsewhere(PyObject* self) {
  if (auto ended = handle_of(self)->finished_outcome()) return std::optional<ReportResult>(std::move(*ended));
  return core::fail(core::Error::precondition(fmt::format(
      "this keepalive polls from process {}, not from this child of fork(), so it never ends here: stop it in "
      "that process, or start one in this process with `Session.keep_awake()`",
      value_of<KeepAwakeClass>(self).polls_from.pid())));
}

Operation<std::optional<ReportResult>> answered(std::optional<ReportResult> outcome) { co_return outcome; }

// None while the keepalive still runs when the time is up.
struct Wait {
  static Checked<std::optional<ReportResult>> call(PyObject* self, WaitArgs&& a) {
    auto timeout = checked_seconds(a.timeout);
    if (!timeout) return core::fail(std::move(timeout.error()));
    if (!polls_here(self)) {
      auto outcome = wait_elsewhere(self);
      if (!outcome) return core::fail(std::move(outcome.error()));
      return answered(std::move(*outcome));
    }
    return app::wait_keep_awake(handle_of(self), *timeout);
  }
};

bool running(PyObject* self) { return polls_here(self) && handle_of(self)->running(); }

PyObject* running_body(PyObject* self) { return to_py(running(self)); }

PyObject* keep_awake_repr(PyObject* self) {
  return to_py(fmt::format("KeepAwake(running={})", debug::flag(running(self))));
}

PyObject* enter_body(PyObject* self) { return Py_NewRef(self); }

std::unique_ptr<TwinTask> aenter_start(PyObject* self) { return std::make_unique<ReadyTwinTask>(Py_NewRef(self)); }

// What a context exit knows when the wait ends: the outcome, and whether the block raised.
using ExitOutput = Kept<ReportResult, bool>;

// A poll error is raised only when it masks nothing; the report itself is dropped.
PyObject* exit_result(ExitOutput&& out) {
  if (!out.output && !out.kept) return raise_error(out.output.error());
  return Py_NewRef(Py_False);
}

Operation<ExitOutput> exit_op(PyObject* self, const ContextExitArgs& a) {
  return keeping(stop_op(self), a.exception_given());
}

PyObject* exit_body(PyObject* self, ContextExitArgs&& a) { return exit_result(block_on_shared_runtime(exit_op(self, a))); }

std::unique_ptr<TwinTask> aexit_start(PyObject* self, ContextExitArgs&& a) {
  return spawn_twin(exit_op(self, a), &exit_result);
}

constexpr Member kKeepAwakeSurface[] = {
    class_doc("A running keepalive. Use as a context manager, or call `stop()`.\n\n"
              "It polls the VM's health from this process. Keep a reference: dropping the object\n"
              "stops the keepalive.\n\n"
              "Only the process that started it polls: in a child of `fork()` `running` is False,\n"
              "`stop()` answers at once and leaves that process's keepalive running (a report of no\n"
              "polls, unless it had already ended), and `wait()` raises `PreconditionError`."),
    type_slot<unary_entry<keep_awake_repr>>(Py_tp_repr),
    networked<Stop>("stop", OnCancel::abort,
                    "Stops polling and returns the report. Raises the poll's error if one ended it.",
                    "The stop is asked for before the first await, so cancelling it still stops the\n"
                    "keepalive and gives up only the wait for the report."),
    networked<Wait, WaitArgs>("wait", OnCancel::abort,
                              "Waits for the keepalive to end on its own (`while_busy` or `max_duration`).\n"
                              "Returns `None` if it is still running when `timeout` seconds pass.",
                              "Cancelling it leaves the keepalive running."),
    getter<running_body>("running", "Whether the keepalive is still polling."),
    method<enter_body>("__enter__", "The handle itself."),
    method<exit_body, ContextExitArgs>("__exit__",
                                       "Stops the keepalive. A poll error does not mask an exception already in flight."),
    awaitable_only<aenter_start>("__aenter__", OnCancel::abort, "`async with session.keep_awake() as k:`."),
    awaitable_only<aexit_start>("__aexit__", OnCancel::abort, "`__exit__`, awaited."),
};

}  // namespace

PyObject* into_py(KeepAwakeReport&& report, Adl) { return make_object<KeepAwakeReportClass>(std::move(report)); }

PyObject* keep_awake_into_py(std::shared_ptr<KeepAwake> keepalive) {
  return make_object<KeepAwakeClass>(KeepAwakeState{std::move(keepalive), {}});
}

const ClassSpec& KeepAwakeClass::spec() {
  static const ClassSpec s = class_spec<kKeepAwakeSurface>(
      "tarnwick.KeepAwake", sizeof(Instance<KeepAwakeState>), dealloc_entry<KeepAwakeClass>);
  return s;
}

const ClassSpec& KeepAwakeReportClass::spec() {
  static const ClassSpec s = class_spec<kReportSurface>("tarnwick.KeepAwakeReport", sizeof(Instance<KeepAwakeReport>),
                                                        dealloc_entry<KeepAwakeReportClass>);
  return s;
}

}  // namespace tarnwick::python
