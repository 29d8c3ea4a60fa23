/*
 * Builds the Python classes `Tunnel` and `PortForward` from one template, `Serving<Class>`, which
 * takes its texts from a `KindTexts` specialization and its report type from the handle's
 * `outcome()`. Each object holds a `shared_ptr` to its loop's `ServeHandle`, and every operation
 * copies that pointer before it does anything. `stop`, `__exit__` and `__aexit__` each fire the
 * loop's stop first and then await `Handle::stop` with one process-wide clock: `__exit__` blocks
 * on the shared runtime, while `__aexit__` runs as a twin task. Each kind's `spec()` builds its
 * `ClassSpec` once, and `tunnel_into_py` or `port_forward_into_py` wraps an already started
 * handle.
 */
#include "python/serving/serving.hpp"

#include <utility>

#include <fmt/format.h>

#include "edges/clock/clock.hpp"
#include "edges/serve/listener.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/debug_text.hpp"
#include "python/binding/durations.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/serving/serve_reports.hpp"

namespace tarnwick::python {

// The storage for the `cell` members that `serving.hpp` declares, one per kind.
TypeCell TunnelClass::cell;
TypeCell PortForwardClass::cell;

namespace {

namespace serve = edges::serve;

// What tells the two kinds apart: their texts and their report's class.
template <class Class>
struct KindTexts;

// Tunnel's texts: `name` opens the repr, and the other fields become the docstrings of the class,
// `running`, `__exit__` and `__aenter__`, plus the cancellation note of `stop`.
template <>
struct KindTexts<TunnelClass> {
  static constexpr const char* name = "Tunnel";
  static constexpr const char* doc =
      "A running tunnel. Use as a context manager, or call `stop()`.\n\n"
      "Keep a reference: dropping this object stops the tunnel and cuts its open connections.\n\n"
      "Only the process that started it serves: in a child of `fork()` `running` is False, and\n"
      "`stop()` answers at once and leaves that process's tunnel serving (a report of no\n"
      "connections, unless it had already ended).";
  static constexpr const char* running = "Whether the tunnel is still serving.";
  static constexpr const char* exit =
      "Stops the tunnel, waiting for its open connections. An error stopping it doesn't mask\n"
      "an exception already in flight.";
  static constexpr const char* aenter = "`async with session.tunnel(...) as t:`.";
  static constexpr const char* stop_note =
      "The stop is fired on its first step, so cancelling it still stops the tunnel and gives\n"
      "up only the wait for the report.";
};

// PortForward's texts, with the same fields, so `Serving` reads either kind the same way.
template <>
struct KindTexts<PortForwardClass> {
  static constexpr const char* name = "PortForward";
  static constexpr const char* doc =
      "A running port-forward. Use as a context manager, or call `stop()`.\n\n"
      "Keep a reference: dropping this object stops the forward and cuts its open connections.\n\n"
      "Only the process that started it serves: in a child of `fork()` `running` is False, and\n"
      "`stop()` answers at once and leaves that process's forward serving (a report of no\n"
      "connections, unless it had already ended).";
  static constexpr const char* running = "Whether the forward is still serving.";
  static constexpr const char* exit =
      "Stops the forward, waiting for its open connections. An error stopping it doesn't mask\n"
      "an exception already in flight.";
  static constexpr const char* aenter = "`async with session.port_forward(...) as t:`.";
  static constexpr const char* stop_note =
      "The stop is fired on its first step, so cancelling it still stops the forward and gives\n"
      "up only the wait for the report.";
};

// One clock for every stop's timeout.
std::shared_ptr<const app::ClockPort> stop_clock() {
  // A function-local static, built once and thread-safely on the first call; each call hands out
  // another reference to the same clock.
  static const auto clock = std::make_shared<const edges::RuntimeClock>();
  return clock;
}

// `stop(timeout=None)`: None is no limit.
struct StopArgs {
  std::optional<double> timeout;
  // Binds the optional `timeout` keyword to the field; when it is left out, `timeout` stays
  // nullopt, which means no limit.
  static constexpr auto params = arguments(optional("timeout", &StopArgs::timeout));
};

// `Handle` is the pointee of the class's `shared_ptr` value. `Report` is whatever `outcome()`
// points to, stripped of const and reference, and `Outcome` wraps it in `core::Result`. This lets
// one template serve `TunnelReport` and `PortForwardReport` without naming either one.
template <class Class>
struct Serving {
  using Texts = KindTexts<Class>;
  using Handle = typename Class::Value::element_type;
  using Report = std::remove_cvref_t<decltype(*std::declval<Handle&>().outcome())>;
  using Outcome = core::Result<Report>;

  // Every operation works on its own reference, so a stop in flight keeps the loop's handle.
  static std::shared_ptr<Handle> handle_of(PyObject* self) { return value_of<Class>(self); }

  // The timeout is checked first, so a refused one signals nothing; then the stop is fired
  // here, before anything is awaited: a twin cancelled afterwards has still stopped the loop.
  struct Stop {
    static Checked<Outcome> call(PyObject* self, StopArgs&& a) {
      auto timeout = checked_seconds(a.timeout);
      if (!timeout) return core::fail(std::move(timeout.error()));
      auto handle = handle_of(self);
      handle->fire_stop();
      // The handle's reference moves into the stop itself, so the loop stays alive until the stop
      // ends even if the Python object is freed while the stop is in flight.
      return Handle::stop(std::move(handle), *timeout, stop_clock());
    }
  };

  // A context exit's stop, carrying whether the block raised.
  using ExitOutput = Kept<Outcome, bool>;

  // An error of the loop is raised only when it masks nothing; the report itself is dropped.
  static PyObject* exit_result(ExitOutput&& out) {
    // `kept` records whether the `with` block raised. A loop error with no exception in flight is
    // raised. A loop error while an exception is in flight, or a clean stop, returns False. False
    // never suppresses the block's exception, so an exception already in flight always propagates.
    if (!out.output && !out.kept) return raise_error(out.output.error());
    return Py_NewRef(Py_False);
  }

  // The context exit passes no timeout, so it waits for every open connection. `keeping` pairs
  // that wait with whether an exception was given, which `exit_result` needs.
  static Operation<ExitOutput> exit_op(PyObject* self, const ContextExitArgs& a) {
    auto handle = handle_of(self);
    handle->fire_stop();
    return keeping(Handle::stop(std::move(handle), std::nullopt, stop_clock()), a.exception_given());
  }

  static PyObject* exit_body(PyObject* self, ContextExitArgs&& a) {
    // Blocks the calling thread on the shared runtime until the stop ends.
    return exit_result(block_on_shared_runtime(exit_op(self, a)));
  }

  static std::unique_ptr<TwinTask> aexit_start(PyObject* self, ContextExitArgs&& a) {
    // Runs the same operation as a twin task and converts its output with the same `exit_result`,
    // so the awaited exit and the plain exit answer alike.
    return spawn_twin(exit_op(self, a), &exit_result);
  }

  // Returns self with a new reference, so `with ... as t` binds this same object.
  static PyObject* enter_body(PyObject* self) { return Py_NewRef(self); }

  static std::unique_ptr<TwinTask> aenter_start(PyObject* self) {
    // There is nothing to await: the ready twin already carries its answer, a new reference to
    // self.
    return std::make_unique<ReadyTwinTask>(Py_NewRef(self));
  }

  static PyObject* running_body(PyObject* self) { return to_py(task_is_running(*value_of<Class>(self))); }

  static std::string address_text(PyObject* self) {
    // Shared by the `local_address` getter and `repr`; it reads the address the listener reports,
    // so a port the OS picked shows its real number.
    return serve::socket_address_text(value_of<Class>(self)->local_address());
  }
  static PyObject* local_address_body(PyObject* self) { return to_py(address_text(self)); }

  static PyObject* repr_body(PyObject* self) {
    return to_py(fmt::format("{}(local_address={}, running={})", Texts::name, debug::text(address_text(self)),
                             debug::flag(task_is_running(*value_of<Class>(self)))));
  }

  static constexpr Member surface[] = {
      class_doc(Texts::doc),
      type_slot<unary_entry<repr_body>>(Py_tp_repr),
      networked<Stop, StopArgs>(
          "stop", OnCancel::abort,
          "Stops accepting, waits for the connections still open to end, and returns the report.\n\n"
          "With `timeout`, connections still open after that many seconds are cut and listed as\n"
          "\"failed\"; without it, a client that keeps its connection open keeps this waiting.\n"
          "Callable again, with the same report.",
          Texts::stop_note),
      method<enter_body>("__enter__", nullptr),
      method<exit_body, ContextExitArgs>("__exit__", Texts::exit),
      awaitable_only<aenter_start>("__aenter__", OnCancel::abort, Texts::aenter),
      awaitable_only<aexit_start>("__aexit__", OnCancel::abort, "`__exit__`, awaited."),
      getter<local_address_body>("local_address",
                                 "The local address to connect to, `host:port`, with the port the OS picked."),
      getter<running_body>("running", Texts::running),
  };

  static ClassSpec spec(const char* qualified_name) {
    // The instance size comes from `Instance<Value>`. `dealloc_entry` frees the held `shared_ptr`,
    // and when that was the last reference, the loop stops, as `serving.hpp` states.
    return class_spec<surface>(qualified_name, sizeof(Instance<typename Class::Value>), dealloc_entry<Class>);
  }
};

}  // namespace

const ClassSpec& TunnelClass::spec() {
  // Built on the first call and shared by every later one.
  static const ClassSpec s = Serving<TunnelClass>::spec("tarnwick.Tunnel");
  return s;
}

const ClassSpec& PortForwardClass::spec() {
  static const ClassSpec s = Serving<PortForwardClass>::spec("tarnwick.PortForward");
  return s;
}

// If the object cannot be made, the moved-in handle is released with it, which stops the loop.
PyObject* tunnel_into_py(std::shared_ptr<TunnelHandle> handle) { return make_object<TunnelClass>(std::move(handle)); }

PyObject* port_forward_into_py(std::shared_ptr<PortForwardHandle> handle) {
  return make_object<PortForwardClass>(std::move(handle));
}

}  // namespace tarnwick::python
