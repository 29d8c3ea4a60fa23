// `_tarnwick_testing`: operations for testing the calling frame, the blocking bridge and the
// awaitable twins. It raises the exception classes of the `tarnwick` module it imports.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/sandbox/held_session.hpp"
#include "core/error.hpp"
#include "core/states.hpp"
#include "python/agents/agent_functions.hpp"
#include "python/agents/agent_values.hpp"
#include "python/binding/args.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/durations.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/registry.hpp"
#include "python/binding/surface.hpp"
#include "python/binding/twin.hpp"
#include "python/sandbox/region.hpp"
#include "python/serving/serve_reports.hpp"
#include "python/serving/serve_start.hpp"
#include "python/serving/serving.hpp"
#include "python/session/output_values.hpp"
#include "python/session/session.hpp"

namespace asio = boost::asio;
using namespace tarnwick;
using namespace tarnwick::python;

namespace {

// Count sleeps whose timer ran to the end: the first only from sleep_async, the second only from
// sleep_to_end_async; completed_sleeps reads both.
std::atomic<std::uint64_t> g_aborting_completed{0};
std::atomic<std::uint64_t> g_to_end_completed{0};

using Unit = core::Result<bool>;

// An error becomes the matching Python exception and nullptr; success answers None whatever bool
// it carries.
PyObject* none_or_raise(Unit&& r) {
  if (!r) return raise_error(r.error());
  return none();
}

asio::awaitable<Unit> noop_op() { co_return true; }

// Float seconds become a nanosecond timer, e.g. 0.25 gives 250000000 ns. completed may be null; it
// is bumped only after the wait finishes, so a wait ending in an exception adds nothing.
asio::awaitable<Unit> sleep_op(double seconds, std::atomic<std::uint64_t>* completed) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
  if (completed) ++*completed;
  co_return true;
}

asio::awaitable<Unit> fail_op(core::Error error) { co_return core::fail(std::move(error)); }

// The post suspends first, so the exception leaves the coroutine from a step resumed on the
// executor rather than during its start.
asio::awaitable<Unit> throwing_op() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("a broken invariant inside a task");
}

// ---- arguments ----

bool read_seconds(PyObject* obj, double& seconds) {
  // Accepts 0 up to but not including 1000000; NaN fails both comparisons and is rejected like a
  // negative value.
  if (!extract_f64(obj, "seconds", seconds)) return false;
  if (!(seconds >= 0 && seconds < 1e6)) {
    raise_error(core::Error::invalid_arg("seconds must be between 0 and 1000000"));
    return false;
  }
  return true;
}

// slots[0] is kind and slots[1] wire_kind, both optional. wire_kind wins when both are given and
// must be below kDaemonErrorKindCount; kind is cast without a range check, and neither given means
// kind 0.
bool read_failure(const Slots& slots, core::Error& out) {
  std::optional<std::uint32_t> kind, wire;
  if (!extract_opt_u32(slots[0], "kind", kind) || !extract_opt_u32(slots[1], "wire_kind", wire)) return false;
  if (wire) {
    if (*wire >= core::kDaemonErrorKindCount) {
      raise_error(core::Error::invalid_arg("wire_kind is out of range"));
      return false;
    }
    out = core::Error::from_wire(static_cast<core::DaemonErrorKind>(*wire), "failing on purpose");
    return true;
  }
  out = core::Error::make(static_cast<core::ErrorKind>(kind.value_or(0)), "failing on purpose");
  return true;
}

constexpr Param kSecondsParam[] = {{"seconds", true}};
constexpr Param kFailParams[] = {{"kind", false}, {"wire_kind", false}};
constexpr Param kCallableParam[] = {{"fn", true}};
constexpr Param kObjParam[] = {{"obj", true}};
constexpr Param kTextParam[] = {{"text", true}};
constexpr Param kRegionParam[] = {{"region", true}};

// ---- blocking calls ----

// `noop` and `noop_async`, declared once as module functions.
struct Noop {
  // The coroutine is only created here; the networked surface entry decides how it is run.
  static Prepared<Unit> prepare(PyObject*, const Slots&) { return noop_op(); }
  static PyObject* convert(Unit&& r) { return none_or_raise(std::move(r)); }
};
constexpr Member kModuleSurface[] = {
    networked<Noop>("noop", {}, OnCancel::abort, "A blocking call that does nothing."),
};

constexpr ArgSpec kSleep = {"sleep", nullptr, kSecondsParam};
// Blocks the calling thread until the timer fires; the null counter leaves both completion counts
// untouched.
PyObject* sleep_body(PyObject*, const Slots& slots) {
  double seconds = 0;
  if (!read_seconds(slots[0], seconds)) return nullptr;
  return none_or_raise(block_on_shared_runtime(sleep_op(seconds, nullptr)));
}

constexpr ArgSpec kFail = {"fail", nullptr, kFailParams};
PyObject* fail_body(PyObject*, const Slots& slots) {
  // The placeholder is overwritten whenever read_failure succeeds.
  core::Error e = core::Error::make(core::ErrorKind::Unexpected, "");
  if (!read_failure(slots, e)) return nullptr;
  return none_or_raise(block_on_shared_runtime(fail_op(std::move(e))));
}

PyObject* fault_in_task(PyObject*) { return none_or_raise(block_on_shared_runtime(throwing_op())); }

// What a Python call made on a worker answered.
struct CallOutcome {
  // Either result holds the call's return value, or the other three hold the exception PyErr_Fetch
  // took on the thread that made the call.
  Ref result;
  Ref type, value, traceback;
};

asio::awaitable<core::Result<std::shared_ptr<CallOutcome>>> call_op(PyObject* fn) {
  // The lock is held only around the call and the fetch; the references then sit in the shared
  // outcome and reach the calling thread without touching the interpreter's error state on the
  // worker.
  auto out = std::make_shared<CallOutcome>();
  {
    GilHeld gil;
    if (PyObject* r = PyObject_CallNoArgs(fn)) {
      out->result = Ref::steal(r);
    } else {
      PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
      PyErr_Fetch(&t, &v, &tb);
      out->type = Ref::steal(t);
      out->value = Ref::steal(v);
      out->traceback = Ref::steal(tb);
    }
  }
  co_return out;
}

// A blocking call's own steps run on the calling thread: the call is handed to a worker
// of the shared context explicitly, as a task's callback would run there.
asio::awaitable<core::Result<std::shared_ptr<CallOutcome>>> call_on_worker_op(PyObject* fn) {
  // A missing shared runtime is thrown as a C++ exception. call_op is only created here; co_spawn
  // starts it on the runtime's executor and this operation awaits its outcome.
  auto rt = edges::shared_runtime();
  if (!rt) throw std::runtime_error(rt.error().text);
  auto on_worker = call_op(fn);
  co_return co_await asio::co_spawn((*rt)->executor(), std::move(on_worker), asio::use_awaitable);
}

PyObject* answer_outcome(core::Result<std::shared_ptr<CallOutcome>>&& r) {
  // A successful call hands its new reference to the caller; otherwise the saved exception is put
  // back on the current thread, so the caller sees exactly what fn raised.
  if (!r) return raise_error(r.error());
  CallOutcome& out = **r;
  if (out.result) return out.result.release();
  PyErr_Restore(out.type.release(), out.value.release(), out.traceback.release());
  return nullptr;
}

constexpr ArgSpec kCallOnWorker = {"call_on_worker", nullptr, kCallableParam};
PyObject* call_on_worker_body(PyObject*, const Slots& slots) {
  PyObject* fn = slots[0];  // borrowed: the caller's frame keeps it alive
  return answer_outcome(block_on_shared_runtime(call_on_worker_op(fn)));
}

// Calls fn() from inside the blocking call's own operation, as a callback it delivers.
constexpr ArgSpec kCallInOperation = {"call_in_operation", nullptr, kCallableParam};
PyObject* call_in_operation_body(PyObject*, const Slots& slots) {
  // Unlike call_on_worker, call_op runs as the blocking call's own operation without being moved
  // onto a worker.
  return answer_outcome(block_on_shared_runtime(call_op(slots[0])));
}

asio::awaitable<Unit> drop_op(std::shared_ptr<Ref> held) {
  // The post makes the reset happen after a hop onto the executor instead of inline in the call.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  held->reset();  // off every frame, without the lock: queued
  co_return true;
}

constexpr ArgSpec kDropOffThread = {"drop_reference_off_thread", nullptr, kObjParam};
PyObject* drop_off_thread_body(PyObject*, const Slots& slots) {
  // The Ref travels in a shared pointer moved into drop_op, so that coroutine performs the
  // release.
  auto held = std::make_shared<Ref>(Ref::borrow(slots[0]));
  return none_or_raise(block_on_shared_runtime(drop_op(std::move(held))));
}

constexpr ArgSpec kFault = {"fault", nullptr, kTextParam};
PyObject* fault_body(PyObject*, const Slots& slots) {
  // A non-string text raises before fault is reached.
  std::string text;
  if (!extract_string(slots[0], "text", text)) return nullptr;
  fault(text);
}

// The exception leaves a Python method body as a C++ exception, for the entry wrapper to deal
// with.
PyObject* raise_std(PyObject*) { throw std::runtime_error("a stray library exception"); }

constexpr ArgSpec kRegionRoundTrip = {"region_roundtrip", nullptr, kRegionParam};
PyObject* region_roundtrip_body(PyObject*, const Slots& slots) {
  // Converts a Python region into core::Region and back; the unlisted placeholder is overwritten
  // on success.
  core::Region r = core::Region::unlisted("");
  if (!extract_region(slots[0], "region", r)) return nullptr;
  return region_into_py(std::move(r));
}

// Bearer tokens are minted only by the library; tests make one here.
constexpr Param kBearerParams[] = {{"token", true}, {"region", true}, {"expires_ticks", true}};
constexpr ArgSpec kMakeBearerToken = {"make_bearer_token", nullptr, kBearerParams};
PyObject* make_bearer_token_body(PyObject*, const Slots& slots) {
  std::string token;
  core::Region r = core::Region::unlisted("");
  long long ticks = 0;
  if (!extract_string(slots[0], "token", token) || !extract_region(slots[1], "region", r)) return nullptr;
  // PyLong_AsLongLong answers -1 both for the value -1 and for a failed conversion (a non-integer
  // or an overflow); only a set error tells them apart.
  ticks = PyLong_AsLongLong(slots[2]);
  if (ticks == -1 && PyErr_Occurred()) return nullptr;
  return bearer_token_into_py(core::BearerToken(std::move(token), std::move(r), ticks));
}

// The agents of an agent VM as its constructor reads them.
constexpr Param kAgentsParam[] = {{"agents", false}};
constexpr ArgSpec kAgentSpecsOrDefault = {"agent_specs_or_default", nullptr, kAgentsParam};
PyObject* agent_specs_or_default_body(PyObject*, const Slots& slots) {
  std::vector<core::AgentSpec> specs;
  // agents is optional; per the docstring, specs is filled with copies of the given specs or with
  // the default roster.
  if (!agent_specs_or_default(slots[0], "agents", specs)) return nullptr;
  return list_of(std::move(specs), [](core::AgentSpec s) { return agent_spec_into_py(std::move(s)); });
}

// One process-wide asynchronous mutex, so concurrent locked_sleep calls serialize: two 0.5-second
// calls take at least a second in total.
core::AsyncMutex g_section;

constexpr ArgSpec kLockedSleep = {"locked_sleep", nullptr, kSecondsParam};
PyObject* locked_sleep_body(PyObject*, const Slots& slots) {
  double seconds = 0;
  if (!read_seconds(slots[0], seconds)) return nullptr;
  // The guard lasts to the end of the body, so the lock is held through the whole blocking sleep
  // and released after its result is converted.
  core::MutexGuard guard = lock_blocking(g_section, app::held_by_parent);
  return none_or_raise(block_on_shared_runtime(sleep_op(seconds, nullptr)));
}

// ---- errors converted off the calling thread ----

// Where `fail_converted` turns its error into an exception.
enum class ConvertOn { worker, thread, locked_worker };

struct Converted {
  // The exception made from the error, and whether every lock-depth check around the conversion
  // held.
  PendingError pending;
  bool lock_as_expected = false;
};

// Converts on the chosen thread: a worker outside every frame, a thread the interpreter
// has never seen, or a worker that holds the lock already (and must still hold it after).
asio::awaitable<core::Result<std::shared_ptr<Converted>>> convert_op(core::Error error, ConvertOn on) {
  // The post moves execution onto a runtime worker first. On a worker or a fresh thread the lock
  // depth must be zero both before and after, so pyerr_from_error has to take and release the lock
  // itself.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto out = std::make_shared<Converted>();
  switch (on) {
    case ConvertOn::worker:
      out->lock_as_expected = gil_depth() == 0;
      out->pending = pyerr_from_error(std::move(error));
      out->lock_as_expected = out->lock_as_expected && gil_depth() == 0;
      break;
    case ConvertOn::thread: {
      // Capturing by reference holds because the thread is joined before out and error leave
      // scope.
      std::thread t([&] {
        out->lock_as_expected = gil_depth() == 0;
        out->pending = pyerr_from_error(std::move(error));
        out->lock_as_expected = out->lock_as_expected && gil_depth() == 0;
      });
      t.join();
      break;
    }
    case ConvertOn::locked_worker: {
      // With the lock already held, the conversion must leave it held; rendering the exception
      // with PyObject_Str shows the interpreter is still usable, and any error from that call is
      // cleared.
      GilHeld gil;
      out->pending = pyerr_from_error(std::move(error));
      // Still held: a call into the interpreter is safe here.
      PyObject* text = out->pending.exception() ? PyObject_Str(out->pending.exception()) : nullptr;
      out->lock_as_expected = gil_depth() > 0 && text != nullptr;
      Py_XDECREF(text);
      PyErr_Clear();
      break;
    }
  }
  co_return out;
}

constexpr Param kFailConvertedPos[] = {{"kind", false}, {"wire_kind", false}};
constexpr Param kFailConvertedKw[] = {{"on", false}};
constexpr ArgSpec kFailConverted = {"fail_converted", nullptr, kFailConvertedPos, kFailConvertedKw};
PyObject* fail_converted_body(PyObject*, const Slots& slots) {
  // slots[2] is the keyword on: absent means worker, and any string other than the three names
  // raises invalid_arg. For example on="thread" converts on a thread the interpreter has never
  // seen.
  core::Error e = core::Error::make(core::ErrorKind::Unexpected, "");
  if (!read_failure(slots, e)) return nullptr;
  std::optional<std::string> on_text;
  if (!extract_opt_str(slots[2], "on", on_text)) return nullptr;
  ConvertOn on = ConvertOn::worker;
  if (on_text == "thread") {
    on = ConvertOn::thread;
  } else if (on_text == "locked_worker") {
    on = ConvertOn::locked_worker;
  } else if (on_text && *on_text != "worker") {
    return raise_error(core::Error::invalid_arg("on must be worker, thread or locked_worker"));
  }
  auto r = block_on_shared_runtime(convert_op(std::move(e), on));
  if (!r) return raise_error(r.error());
  Converted& out = **r;
  // A lock in the wrong state goes to fault instead of answering the converted exception.
  if (!out.lock_as_expected) fault("the interpreter lock was not where it should be around the conversion");
  return out.pending.restore();
}

// ---- a background task spawned through a runtime handle ----

// Calls `fn()` under the lock, unless the interpreter is going away; what it raised is
// reported as unraisable.
asio::awaitable<Unit> call_back_op(std::shared_ptr<Ref> fn) {
  // If the interpreter is finalizing, returns without taking the lock or calling fn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (python_finalizing()) co_return true;
  GilHeld gil;
  PyObject* r = PyObject_CallNoArgs(fn->get());
  if (r) {
    Py_DECREF(r);
  } else {
    // An exception from fn cannot reach any caller of a background task, so it is reported as
    // unraisable against fn.
    PyErr_WriteUnraisable(fn->get());
  }
  // The reference to fn is released while the lock is still held.
  fn->reset();
  co_return true;
}

// The background owner: sleeps, then spawns the call through its own clone of the handle.
asio::awaitable<Unit> background_op(edges::SharedRuntimeHandle handle, double seconds, std::shared_ptr<Ref> fn) {
  // Owns its own copy of the handle: after the sleep it spawns call_back_op through it and
  // finishes without waiting for that task.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
  handle.spawn(call_back_op(std::move(fn)));
  co_return true;
}

constexpr Param kBackgroundParams[] = {{"fn", true}, {"seconds", true}};
constexpr ArgSpec kSpawnInBackground = {"spawn_in_background", nullptr, kBackgroundParams};
PyObject* spawn_in_background_body(PyObject*, const Slots& slots) {
  double seconds = 0;
  // seconds is checked before anything starts, so an invalid value leaves no task behind.
  if (!read_seconds(slots[1], seconds)) return nullptr;
  watch_for_finalization();
  auto handle = edges::shared_runtime_handle();  // builds the runtime on first use
  // A runtime that cannot be built goes to fault instead of raising.
  if (!handle) fault(handle.error().text);
  auto fn = std::make_shared<Ref>(Ref::borrow(slots[0]));
  // Returns None at once; fn is called later on a worker.
  handle->spawn(background_op(*handle, seconds, std::move(fn)));
  return none();
}

PyObject* completed_sleeps(PyObject*) {
  // A pair (sleep_async count, sleep_to_end_async count) as unsigned 64-bit integers.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(g_aborting_completed.load()),
                       static_cast<unsigned long long>(g_to_end_completed.load()));
}

PyObject* worker_count(PyObject*) { return to_py(static_cast<std::uint32_t>(edges::usable_cpus())); }

// ---- twins ----

std::unique_ptr<TwinTask> sleep_start(PyObject*, const Slots& slots) {
  // Invalid seconds answer nullptr with the exception set, so no task is spawned.
  double seconds = 0;
  if (!read_seconds(slots[0], seconds)) return nullptr;
  return spawn_twin(sleep_op(seconds, &g_aborting_completed), none_or_raise);
}
constexpr ArgSpec kSleepAsync = {"sleep_async", nullptr, kSecondsParam};
constexpr TwinInfo kSleepAsyncInfo = {"sleep_async", "sleep_async", true};

std::unique_ptr<TwinTask> sleep_to_end_start(PyObject*, const Slots& slots) {
  double seconds = 0;
  if (!read_seconds(slots[0], seconds)) return nullptr;
  // Differs from sleep_start only in its counter and in the TwinInfo flag below.
  return spawn_twin(sleep_op(seconds, &g_to_end_completed), none_or_raise);
}
constexpr ArgSpec kSleepToEndAsync = {"sleep_to_end_async", nullptr, kSecondsParam};
constexpr TwinInfo kSleepToEndInfo = {"sleep_to_end_async", "sleep_to_end_async", false};

std::unique_ptr<TwinTask> fail_start(PyObject*, const Slots& slots) {
  core::Error e = core::Error::make(core::ErrorKind::Unexpected, "");
  if (!read_failure(slots, e)) return nullptr;
  return spawn_twin(fail_op(std::move(e)), none_or_raise);
}
constexpr ArgSpec kFailAsync = {"fail_async", nullptr, kFailParams};
constexpr TwinInfo kFailAsyncInfo = {"fail_async", "fail_async", true};

std::unique_ptr<TwinTask> fault_start(PyObject*, const Slots&) { return spawn_twin(throwing_op(), none_or_raise); }
constexpr ArgSpec kFaultAsync = {"fault_in_task_async", nullptr, {}};
constexpr TwinInfo kFaultAsyncInfo = {"fault_in_task_async", "fault_in_task_async", true};

std::unique_ptr<TwinTask> ready_start(PyObject* self, const Slots&) {
  // An already finished twin owning a new reference to self.
  return std::make_unique<ReadyTwinTask>(Py_NewRef(self));
}
constexpr ArgSpec kReadyAsync = {"ready_async", nullptr, {}};
constexpr TwinInfo kReadyAsyncInfo = {"ready_async", "ready_async", true};

// ---- a class with a constructor, a class attribute and a held Python object ----

struct ProbeValue {
  // held owns a reference to the given object; label stays empty when the keyword is omitted.
  Ref held;
  std::optional<std::string> label;
};
struct ProbeClass {
  using Value = ProbeValue;
  static const ClassSpec& spec();
  static TypeCell cell;
};
TypeCell ProbeClass::cell;

constexpr Param kProbeNewPos[] = {{"held", true}};
constexpr Param kProbeNewKw[] = {{"label", false}};
constexpr ArgSpec kProbeNew = {"__new__", "Probe", kProbeNewPos, kProbeNewKw};

PyObject* probe_new(PyTypeObject* type, const Slots& slots) {
  ProbeValue v;
  // The label is extracted first, so a bad label fails before any reference to held is taken.
  if (!extract_opt_str(slots[1], "label", v.label)) return nullptr;
  v.held = Ref::borrow(slots[0]);
  return make_object_of<ProbeClass>(type, std::move(v));
}
// Answers a new reference, so the instance keeps its own.
PyObject* probe_held(PyObject* self) { return value_of<ProbeClass>(self).held.new_ref(); }
PyObject* probe_label(PyObject* self) { return to_py(value_of<ProbeClass>(self).label); }

int probe_attributes(PyObject* type) {
  // Sets the class attribute LIMIT to 60. PyObject_SetAttrString takes its own reference, so the
  // local one is always dropped; a failed allocation or set answers -1.
  PyObject* limit = PyLong_FromLong(60);
  int rc = limit ? PyObject_SetAttrString(type, "LIMIT", limit) : -1;
  Py_XDECREF(limit);
  return rc;
}

// Both attributes are read-only (no setter); the table ends with an all-null entry.
PyGetSetDef g_probe_getset[] = {
    {"held", getter_entry, nullptr, "The object given.", getter_closure(probe_held)},
    {"label", getter_entry, nullptr, nullptr, getter_closure(probe_label)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& ProbeClass::spec() {
  // The doc opens with a text signature closed by the "--" line, which Python exposes as the
  // constructor's signature.
  static const ClassSpec s = {
      "_tarnwick_testing.Probe",
      "Probe(held, *, label=None)\n--\n\nHolds one Python object.",
      sizeof(Instance<ProbeValue>),
      {slot(Py_tp_new, new_entry<kProbeNew, probe_new>)},
      nullptr,
      g_probe_getset,
      dealloc_entry<ProbeClass>,
      probe_attributes,
  };
  return s;
}

// ---- a sandbox cell holding a daemon session ----

// A sandbox record around an owned session, as a launched sandbox keeps it: the sessions it
// answers reach the daemon under its lock, and the test can hold that lock, publish a state
// and drop the session as a teardown does.
struct HeldCellClass {
  using Value = app::SandboxHandle;
  static const ClassSpec& spec();
  static TypeCell cell;
};
TypeCell HeldCellClass::cell;

// The record handle stored in the instance; every cell method reaches the record through it.
const app::SandboxHandle& held_cell(PyObject* self) { return value_of<HeldCellClass>(self); }

constexpr Param kSessionParam[] = {{"session", true}};
// Only a Session instance owning its daemon session is accepted; that session is copied into a
// fresh record marked Running and wrapped in a new handle.
PyObject* sandbox_cell_body(PyObject*, const Slots& slots) {
  PyObject* obj = nullptr;
  if (!extract_instance(slots[0], "session", class_type<SessionClass>(), obj)) return nullptr;
  const auto* owned = std::get_if<app::Session>(&value_of<SessionClass>(obj).held);
  if (!owned) return raise_error(core::Error::invalid_arg("session must own its daemon session"));
  app::Sandbox record(nullptr);
  record.session = *owned;
  record.mark_lifecycle(core::RorozodUtate::Running);
  return make_object<HeldCellClass>(app::new_sandbox_handle(std::move(record)));
}

PyObject* cell_session_body(PyObject* self) {
  // The new Session reaches the daemon through this record's handle rather than owning the
  // session.
  return session_into_py(app::SessionHolder{held_cell(self)});
}

PyObject* cell_hold_body(PyObject* self, const Slots& slots) {
  double seconds = 0;
  if (!read_seconds(slots[0], seconds)) return nullptr;
  // Holds the record's lock across the whole sleep, so anything else needing it waits until the
  // sleep ends.
  core::MutexGuard guard = lock_blocking(held_cell(self)->mutex(), app::held_by_parent);
  return none_or_raise(block_on_shared_runtime(sleep_op(seconds, nullptr)));
}

constexpr Param kStateParam[] = {{"state", true}};
PyObject* cell_publish_body(PyObject* self, const Slots& slots) {
  std::string name;
  if (!extract_string(slots[0], "state", name)) return nullptr;
  // The name must parse as a rorozod_utate state; otherwise invalid_arg is raised before the lock
  // is taken.
  auto state = core::rorozod_utate::parse(name);
  if (!state) return raise_error(core::Error::invalid_arg("state is not a lifecycle state"));
  core::MutexGuard guard = lock_blocking(held_cell(self)->mutex(), app::held_by_parent);
  held_cell(self)->record().mark_lifecycle(*state);
  return none();
}

PyObject* cell_drop_body(PyObject* self) {
  core::MutexGuard guard = lock_blocking(held_cell(self)->mutex(), app::held_by_parent);
  held_cell(self)->record().session.reset();
  return none();
}

PyObject* cell_idle_window_body(PyObject* self, const Slots& slots) {
  double seconds = 0;
  if (!read_seconds(slots[0], seconds)) return nullptr;
  core::TimeSpan span;
  // After the range check, seconds_setting converts to a TimeSpan and can reject the value on its
  // own.
  if (!seconds_setting(seconds, span)) return nullptr;
  core::MutexGuard guard = lock_blocking(held_cell(self)->mutex(), app::held_by_parent);
  held_cell(self)->record().idle_window = span;
  return none();
}

constexpr Member kHeldCellSurface[] = {
    class_doc("A sandbox record holding a daemon session behind its lock."),
    method<cell_session_body>("session", {}, "A new tarnwick.Session held by this record."),
    method<cell_hold_body>("hold", args(kSecondsParam), "Holds the record's lock for the given seconds."),
    method<cell_publish_body>("publish", args(kStateParam), "Publishes a lifecycle state under the lock."),
    method<cell_drop_body>("drop_session", {}, "Drops the record's session under the lock, as terminate does."),
    method<cell_idle_window_body>("set_idle_window", args(kSecondsParam),
                                  "Records the VM's idle window, as a launch that read it does."),
};

// Output items are made only from a stream; these are the shapes a stream can carry.
PyObject* output_items_body(PyObject*) {
  // One value of each item shape in a fixed order, two chunks, two gaps and two exits, each
  // converted into a Python item.
  std::vector<app::OutputStreamItem> items = {
      app::OutputChunk{app::StreamKind::Stdout, 5, std::string("h\xffi\n")},
      app::OutputChunk{app::StreamKind::Stderr, 9, std::string()},
      app::Gap{9, 14},
      app::Gap{14, 9},
      app::Exit{std::nullopt, 9, false, true, false, 20},
      app::Exit{0, std::nullopt, true, false, true, 0},
  };
  return list_of(std::move(items), [](app::OutputStreamItem&& i) { return output_item_into_py(std::move(i)); });
}

// One given argument through its `from_py`, noted as a method's argument is on failure.
template <class T>
bool converted(PyObject* obj, const char* name, T& out) {
  // Adl{} lets the from_py overloads be found by argument-dependent lookup; on failure the
  // argument's name is noted just as a method entry notes it.
  if (from_py(obj, name, out, Adl{})) return true;
  add_argument_note(name);
  return false;
}

// ---- a port forward whose HTTP client cannot be built ----

constexpr Param kFailingForwardParams[] = {{"session", true}, {"guest_port", true}, {"text", true}};

struct FailingForward {
  using Output = core::Result<std::shared_ptr<PortForwardHandle>>;
  // Arguments are checked in order; the first failure answers nullopt with the exception set. The
  // hooks swap in a client factory that always fails with Unexpected and the given text, and the
  // forward listens on loopback port 0, so the system picks the port.
  static Prepared<Output> prepare(PyObject*, const Slots& slots) {
    PyObject* obj = nullptr;
    std::uint16_t guest_port = 0;
    std::string text;
    if (!extract_instance(slots[0], "session", class_type<SessionClass>(), obj) ||
        !converted(slots[1], "guest_port", guest_port) || !extract_string(slots[2], "text", text)) {
      return std::nullopt;
    }
    edges::forward::ForwardHooks hooks;
    hooks.client_factory = [text]() -> core::Result<std::shared_ptr<edges::http::Client>> {
      return core::fail(core::Error::make(core::ErrorKind::Unexpected, text));
    };
    auto call = new_port_forward_call(value_of<SessionClass>(obj), guest_port,
                                      {boost::asio::ip::address_v4::loopback(), 0}, std::nullopt);
    return start_port_forward_locked(std::move(call), std::move(hooks));
  }
  static PyObject* convert(Output&& r) {
    // A failed start raises; a started forward becomes a Python port-forward object.
    if (!r) return raise_error(r.error());
    return port_forward_into_py(std::move(*r));
  }
};

constexpr Member kCellSurface[] = {
    networked<FailingForward>("port_forward_failing_client", args(kFailingForwardParams), OnCancel::abort,
                              "Session.port_forward on 127.0.0.1:0 whose HTTP client fails to build with `text`."),
    method<sandbox_cell_body>("sandbox_cell", args(kSessionParam),
                              "A sandbox record (RUNNING) around the daemon session of an owned tarnwick.Session."),
    method<output_items_body>("output_items", {}, "One output item of every shape, as a stream would give them."),
};

const ClassSpec& HeldCellClass::spec() {
  // Built from the held-cell surface, so its methods and class doc come from that table.
  static const ClassSpec s = class_spec<kHeldCellSurface>(
      "_tarnwick_testing.HeldCell", sizeof(Instance<app::SandboxHandle>), dealloc_entry<HeldCellClass>);
  return s;
}

// ---- the argument probe ----

constexpr Param kProbeParams[] = {
    {"command", false}, {"user", false},   {"shell", false},      {"wait_for_terminated", false},
    {"binary", false},  {"data", false},   {"env", false},        {"tags", false},
    {"guest_port", false}, {"port", false}, {"offset", false},    {"start_line", false},
    {"stdin", false},   {"launched", false}, {"timeout", false},  {"seconds", false},
    {"local_dir", false}, {"project_dir", false}, {"globs", false}, {"fail_on", false},
    {"exec_id", false}, {"cwd", false},    {"max_reconnects", false},
};
// Every parameter is an optional keyword, so a call converts only the arguments it names.
constexpr ArgSpec kProbe = {"convert_args", nullptr, {}, kProbeParams};

template <class... T>
PyObject* tagged(const char* tag, T&&... v) {
  PyObject* value = to_py(std::forward<T>(v)...);
  if (!value) return nullptr;
  PyObject* t = Py_BuildValue("(sN)", tag, value);
  return t;
}

PyObject* probe_body(PyObject*, const Slots& s) {
  // Maps a name to its slot by position in kProbeParams; an omitted keyword's slot is null, so its
  // key never reaches the dict.
  auto at = [&](const char* name) -> PyObject* {
    for (std::size_t i = 0; i < std::size(kProbeParams); ++i) {
      if (std::string_view(kProbeParams[i].name) == name) return s[i];
    }
    return nullptr;
  };
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  // put consumes the value's reference whether or not insertion works, and a null value counts as
  // failure.
  auto put = [&](const char* key, PyObject* value) {
    if (!value) return false;
    int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  // Drops the partly filled dict, leaving the pending exception as the answer.
  auto fail = [&]() -> PyObject* {
    Py_DECREF(dict);
    return nullptr;
  };
  if (PyObject* o = at("command")) {
    Command c;
    if (!converted(o, "command", c)) return fail();
    // A single string is tagged One; any other accepted form answers its argv list under Argv.
    PyObject* v = std::holds_alternative<std::string>(c.value) ? tagged("One", std::get<std::string>(c.value))
                                                               : tagged("Argv", c.argv());
    if (!put("command", v)) return fail();
  }
  if (PyObject* o = at("user")) {
    std::optional<Principal> p;
    if (!converted(o, "user", p)) return fail();
    // None when the user converted to nothing, otherwise tagged by whether it became a numeric id
    // or a name.
    PyObject* v = !p ? none()
                  : std::holds_alternative<std::uint32_t>(p->value) ? tagged("Id", std::get<std::uint32_t>(p->value))
                                                                    : tagged("Name", std::get<std::string>(p->value));
    if (!put("user", v)) return fail();
  }
  if (PyObject* o = at("shell")) {
    ShellArg a;
    if (!converted(o, "shell", a)) return fail();
    PyObject* v = std::holds_alternative<bool>(a.value) ? tagged("Flag", std::get<bool>(a.value))
                                                        : tagged("Named", std::get<std::string>(a.value));
    if (!put("shell", v)) return fail();
  }
  if (PyObject* o = at("wait_for_terminated")) {
    WaitForTerminated w;
    if (!converted(o, "wait_for_terminated", w)) return fail();
    PyObject* v = std::holds_alternative<bool>(w.value) ? tagged("Flag", std::get<bool>(w.value))
                                                        : tagged("Seconds", std::get<double>(w.value));
    if (!put("wait_for_terminated", v)) return fail();
  }
  if (PyObject* o = at("binary")) {
    BytesLike b;
    if (!converted(o, "binary", b)) return fail();
    std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(b.data.data()), b.data.size());
    if (!put("binary", to_py(Bytes{raw}))) return fail();
  }
  if (PyObject* o = at("data")) {
    core::SharedBytes b;
    if (!converted(o, "data", b)) return fail();
    std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    if (!put("data", to_py(Bytes{raw}))) return fail();
  }
  if (PyObject* o = at("env")) {
    std::optional<std::vector<std::pair<std::string, std::string>>> m;
    if (!converted(o, "env", m)) return fail();
    // Pairs become 2-tuples in their converted order; the sized "s#" format keeps embedded NUL
    // bytes.
    PyObject* v = m ? list_of(*m, [](const std::pair<std::string, std::string>& kv) {
      return Py_BuildValue("(s#s#)", kv.first.data(), static_cast<Py_ssize_t>(kv.first.size()), kv.second.data(),
                           static_cast<Py_ssize_t>(kv.second.size()));
    })
                    : none();
    if (!put("env", v)) return fail();
  }
  if (PyObject* o = at("tags")) {
    std::optional<std::map<std::string, std::string>> m;
    if (!converted(o, "tags", m) || !put("tags", m ? to_py(*m) : none())) return fail();
  }
  if (PyObject* o = at("guest_port")) {
    std::uint16_t p = 0;
    if (!converted(o, "guest_port", p) || !put("guest_port", to_py(p))) return fail();
  }
  if (PyObject* o = at("port")) {
    std::optional<std::uint16_t> p;
    // port goes through extract_opt_port rather than from_py, unlike guest_port.
    if (!extract_opt_port(o, "port", p) || !put("port", to_py(p))) return fail();
  }
  if (PyObject* o = at("offset")) {
    std::uint64_t v = 0;
    if (!converted(o, "offset", v) || !put("offset", to_py(v))) return fail();
  }
  if (PyObject* o = at("start_line")) {
    std::optional<std::uint64_t> v;
    if (!converted(o, "start_line", v) || !put("start_line", to_py(v))) return fail();
  }
  if (PyObject* o = at("stdin")) {
    bool b = false;
    if (!extract_bool(o, "stdin", b) || !put("stdin", to_py(b))) return fail();
  }
  if (PyObject* o = at("launched")) {
    std::optional<bool> b;
    if (!extract_opt_bool(o, "launched", b) || !put("launched", to_py(b))) return fail();
  }
  if (PyObject* o = at("timeout")) {
    std::optional<double> f;
    if (!extract_opt_f64(o, "timeout", f) || !put("timeout", to_py(f))) return fail();
  }
  if (PyObject* o = at("seconds")) {
    std::uint32_t v = 0;
    if (!extract_u32(o, "seconds", v) || !put("seconds", to_py(v))) return fail();
  }
  if (PyObject* o = at("local_dir")) {
    std::filesystem::path p;
    if (!converted(o, "local_dir", p) || !put("local_dir", to_py(p.native()))) return fail();
  }
  if (PyObject* o = at("project_dir")) {
    std::optional<std::filesystem::path> p;
    if (!converted(o, "project_dir", p)) return fail();
    if (!put("project_dir", p ? to_py(p->native()) : none())) return fail();
  }
  if (PyObject* o = at("globs")) {
    std::vector<std::string> v;
    if (!converted(o, "globs", v) || !put("globs", to_py(v))) return fail();
  }
  if (PyObject* o = at("fail_on")) {
    std::optional<std::vector<std::string>> v;
    if (!extract_opt_str_list(o, "fail_on", v) || !put("fail_on", v ? to_py(*v) : none())) return fail();
  }
  if (PyObject* o = at("exec_id")) {
    std::string_view v;
    if (!extract_str(o, "exec_id", v) || !put("exec_id", to_py(v))) return fail();
  }
  if (PyObject* o = at("cwd")) {
    std::optional<std::string> v;
    if (!extract_opt_str(o, "cwd", v) || !put("cwd", to_py(v))) return fail();
  }
  if (PyObject* o = at("max_reconnects")) {
    std::optional<std::uint32_t> v;
    if (!extract_opt_u32(o, "max_reconnects", v) || !put("max_reconnects", to_py(v))) return fail();
  }
  return dict;
}

// Binding probes shaped like functions the module will carry.
constexpr Param kPositionalProbeParams[] = {{"size", true}, {"hold_seconds", true}, {"cycles", false}};
constexpr Param kPositionalProbeKw[] = {{"rates", false}};
constexpr ArgSpec kPositionalProbe = {"positional_probe", nullptr, kPositionalProbeParams, kPositionalProbeKw};
constexpr Param kKeywordProbePos[] = {{"region", true}};
constexpr Param kKeywordProbeKw[] = {{"access_key_id", true},          {"secret_access_key", true},
                                     {"session_token", false},         {"credentials_expires_at", true},
                                     {"ttl_seconds", false}};
constexpr ArgSpec kKeywordProbe = {"keyword_probe", nullptr, kKeywordProbePos, kKeywordProbeKw};
constexpr Param kTwoRequired[] = {{"a", true}, {"b", true}};
constexpr ArgSpec kTwoRequiredProbe = {"two_probe", nullptr, kTwoRequired};
PyObject* accept_body(PyObject*, const Slots&) { return none(); }

template <class F>
PyCFunction fn(F f) {
  // The cast goes through void* because fastcall and no-argument entries have signatures other
  // than PyCFunction; each table entry's flags tell Python how to call it.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}
// Flags for entries taking a vector of positional arguments plus keyword names.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Docstrings opening with a signature line and "--" give Python each function's text signature;
// the table ends with an all-null entry.
PyMethodDef g_functions[] = {
    {"sleep", fn(fastcall_entry<kSleep, sleep_body>), kFast, "sleep(seconds)\n--\n\nSleeps on the runtime."},
    {"fail", fn(fastcall_entry<kFail, fail_body>), kFast,
     "fail(kind=None, wire_kind=None)\n--\n\nFails with an error of that kind, or of that wire kind."},
    {"fault_in_task", fn(noargs_entry<fault_in_task>), METH_NOARGS, nullptr},
    {"call_on_worker", fn(fastcall_entry<kCallOnWorker, call_on_worker_body>), kFast,
     "call_on_worker(fn)\n--\n\nCalls fn() on a runtime worker and answers its result."},
    {"call_in_operation", fn(fastcall_entry<kCallInOperation, call_in_operation_body>), kFast,
     "call_in_operation(fn)\n--\n\nCalls fn() inside a blocking call's operation and answers its result."},
    {"drop_reference_off_thread", fn(fastcall_entry<kDropOffThread, drop_off_thread_body>), kFast, nullptr},
    {"fault", fn(fastcall_entry<kFault, fault_body>), kFast, nullptr},
    {"raise_std", fn(noargs_entry<raise_std>), METH_NOARGS, nullptr},
    {"region_roundtrip", fn(fastcall_entry<kRegionRoundTrip, region_roundtrip_body>), kFast, nullptr},
    {"make_bearer_token", fn(fastcall_entry<kMakeBearerToken, make_bearer_token_body>), kFast,
     "make_bearer_token(token, region, expires_ticks)\n--\n\nA BearerToken expiring at the given 100-nanosecond "
     "ticks since the Unix epoch."},
    {"agent_specs_or_default", fn(fastcall_entry<kAgentSpecsOrDefault, agent_specs_or_default_body>), kFast,
     "agent_specs_or_default(agents=None)\n--\n\nThe agents an agent VM would hold: copies of the given specs, or "
     "the default roster."},
    {"completed_sleeps", fn(noargs_entry<completed_sleeps>), METH_NOARGS, nullptr},
    {"locked_sleep", fn(fastcall_entry<kLockedSleep, locked_sleep_body>), kFast,
     "locked_sleep(seconds)\n--\n\nSleeps while holding one process-wide asynchronous mutex."},
    {"worker_count", fn(noargs_entry<worker_count>), METH_NOARGS, nullptr},
    {"fail_converted", fn(fastcall_entry<kFailConverted, fail_converted_body>), kFast,
     "fail_converted(kind=None, wire_kind=None, *, on=None)\n--\n\nFails with an error turned into its exception "
     "on a runtime worker (on='worker'), a thread unknown to the interpreter ('thread') or a worker holding the "
     "interpreter lock ('locked_worker')."},
    {"spawn_in_background", fn(fastcall_entry<kSpawnInBackground, spawn_in_background_body>), kFast,
     "spawn_in_background(fn, seconds)\n--\n\nReturns at once; a task spawned through a runtime handle calls "
     "fn() on a worker after the given seconds."},
    {"sleep_async", fn(twin_entry<kSleepAsync, kSleepAsyncInfo, sleep_start>), kFast, nullptr},
    {"sleep_to_end_async", fn(twin_entry<kSleepToEndAsync, kSleepToEndInfo, sleep_to_end_start>), kFast, nullptr},
    {"fail_async", fn(twin_entry<kFailAsync, kFailAsyncInfo, fail_start>), kFast, nullptr},
    {"fault_in_task_async", fn(twin_entry<kFaultAsync, kFaultAsyncInfo, fault_start>), kFast, nullptr},
    {"ready_async", fn(twin_entry<kReadyAsync, kReadyAsyncInfo, ready_start>), kFast, nullptr},
    {"convert_args", fn(fastcall_entry<kProbe, probe_body>), kFast, nullptr},
    {"positional_probe", fn(fastcall_entry<kPositionalProbe, accept_body>), kFast, nullptr},
    {"keyword_probe", fn(fastcall_entry<kKeywordProbe, accept_body>), kFast, nullptr},
    {"two_probe", fn(fastcall_entry<kTwoRequiredProbe, accept_body>), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_testing(PyObject* module) noexcept {
  // -1 is guarded's fallback answer, the value a Py_mod_exec slot treats as failure.
  return guarded(
      [&] {
        // Exception classes and types are adopted from the imported package in turn; the chain
        // stops at the first nonzero rc.
        PyObject* tarnwick = PyImport_ImportModule("tarnwick");
        if (!tarnwick) return -1;
        int rc = adopt_exception_classes(tarnwick);
        if (rc == 0) rc = adopt_type(RegionClass::spec(), RegionClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(BearerTokenClass::spec(), BearerTokenClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(AgentSpecClass::spec(), AgentSpecClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(SessionClass::spec(), SessionClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(PortForwardClass::spec(), PortForwardClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(PortForwardReportClass::spec(), PortForwardReportClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(ConnectionEndClass::spec(), ConnectionEndClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(OutputChunkClass::spec(), OutputChunkClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(GapClass::spec(), GapClass::cell, tarnwick);
        if (rc == 0) rc = adopt_type(ExitClass::spec(), ExitClass::cell, tarnwick);
        // The package reference is released before rc is checked, so every path drops it.
        Py_DECREF(tarnwick);
        if (rc < 0) return rc;
        for (PyMethodDef& def : module_functions<kCellSurface>()) {
          PyObject* f = PyCFunction_NewEx(&def, module, nullptr);
          // PyModule_AddObjectRef does not steal, so the local reference is released either way.
          rc = f ? PyModule_AddObjectRef(module, def.ml_name, f) : -1;
          Py_XDECREF(f);
          if (rc < 0) return rc;
        }
        for (PyMethodDef& def : module_functions<kModuleSurface>()) {
          PyObject* f = PyCFunction_NewEx(&def, module, nullptr);
          rc = f ? PyModule_AddObjectRef(module, def.ml_name, f) : -1;
          Py_XDECREF(f);
          if (rc < 0) return rc;
        }
        // Probe is added last, after both surfaces.
        PyObject* probe = type_object<ProbeClass>();
        if (!probe) return -1;
        rc = PyModule_AddObjectRef(module, "Probe", probe);
        Py_DECREF(probe);
        return rc;
      },
      -1);
}

// Multi-phase initialisation: Python creates the module, then runs exec_testing on it.
PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_testing)}, {0, nullptr}};

// m_size 0 means the module keeps no per-module state.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_tarnwick_testing", "Operations for testing the tarnwick frame.", 0,
                     g_functions, g_slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition itself; the module object is built later through the exec slot.
PyMODINIT_FUNC PyInit__tarnwick_testing(void) { return PyModuleDef_Init(&g_def); }
