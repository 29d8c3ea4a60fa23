#include "python/exec_handle.hpp"

#include <string_view>

#include "python/convert.hpp"
#include "python/debug_text.hpp"
#include "python/durations.hpp"
#include "python/exec_args.hpp"
#include "python/exec_values.hpp"
#include "python/streams.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

TypeCell ExecHandleClass::cell;

namespace {

template <class T>
using Op = boost::asio::awaitable<T>;

// Every call takes its own copy: the id and a counted reference to the transport.
app::ExecHandle handle_of(PyObject* self) { return value_of<ExecHandleClass>(self); }

constexpr double kDefaultWait = 300.0;

PyObject* result_or_raise(core::Result<app::ExecResult>&& r) {
  if (!r) return raise_error(r.error());
  return exec_result_into_py(std::move(*r));
}

PyObject* ack_or_raise(core::Result<app::StdinAck>&& r) {
  if (!r) return raise_error(r.error());
  return stdin_ack_into_py(std::move(*r));
}

PyObject* bool_or_raise(core::Result<bool>&& r) {
  if (!r) return raise_error(r.error());
  return to_py(*r);
}

template <Op<core::Result<app::ExecResult>> (*Call)(app::ExecHandle)>
struct RecordCall {
  static Prepared<core::Result<app::ExecResult>> prepare(PyObject* self, const Slots&) { return Call(handle_of(self)); }
  static PyObject* convert(core::Result<app::ExecResult>&& r) { return result_or_raise(std::move(r)); }
};
using Poll = RecordCall<app::poll_exec>;
using Ack = RecordCall<app::ack_exec>;

template <Op<core::Result<app::ExecResult>> (*Call)(app::ExecHandle, core::TimeSpan)>
struct WaitCall {
  static Prepared<core::Result<app::ExecResult>> prepare(PyObject* self, const Slots& slots) {
    double seconds = 0;
    core::TimeSpan timeout;
    if (!extract_f64_or(slots[0], "timeout", seconds, kDefaultWait) || !seconds_setting(seconds, timeout)) {
      return std::nullopt;
    }
    return Call(handle_of(self), timeout);
  }
  static PyObject* convert(core::Result<app::ExecResult>&& r) { return result_or_raise(std::move(r)); }
};
using Wait = WaitCall<app::wait_exec>;
using WaitAndAck = WaitCall<app::wait_and_ack>;

// The bytes object itself travels with the request, so its buffer is read where it lies;
// its reference goes when the operation ends (queued when that is off the interpreter lock).
Op<core::Result<app::StdinAck>> write_lent(app::ExecHandle handle, Ref owner, std::string_view data, bool eof) {
  co_return co_await app::write_stdin_lent(std::move(handle), data, eof);
}

struct WriteStdin {
  static Prepared<core::Result<app::StdinAck>> prepare(PyObject* self, const Slots& slots) {
    std::string_view data;
    bool eof = false;
    if (!extract_bytes(slots[0], "data", data) || !extract_bool(slots[1], "eof", eof)) return std::nullopt;
    return write_lent(handle_of(self), Ref::borrow(slots[0]), data, eof);
  }
  static PyObject* convert(core::Result<app::StdinAck>&& r) { return ack_or_raise(std::move(r)); }
};

struct CloseStdin {
  static Prepared<core::Result<app::StdinAck>> prepare(PyObject* self, const Slots&) {
    return app::write_stdin(handle_of(self), std::string(), true);
  }
  static PyObject* convert(core::Result<app::StdinAck>&& r) { return ack_or_raise(std::move(r)); }
};

struct Kill {
  static Prepared<core::Result<bool>> prepare(PyObject* self, const Slots&) { return app::kill_exec(handle_of(self)); }
  static PyObject* convert(core::Result<bool>&& r) { return bool_or_raise(std::move(r)); }
};

// No request and no wait: the pump's first request goes out from the shared runtime.
PyObject* stream_body(PyObject* self, const Slots& slots) {
  std::uint64_t offset = 0;
  bool reconnect = true, error_on_gap = false;
  std::optional<std::uint32_t> max_reconnects;
  std::optional<double> idle_timeout;
  if (!extract_u64(slots[0], "offset", offset) || !extract_bool(slots[1], "reconnect", reconnect, true) ||
      !extract_opt_u32(slots[2], "max_reconnects", max_reconnects) ||
      !extract_bool(slots[3], "error_on_gap", error_on_gap) ||
      !extract_opt_f64(slots[4], "idle_timeout", idle_timeout)) {
    return nullptr;
  }
  auto options = stream_options(offset, reconnect, max_reconnects, idle_timeout);
  if (!options) return raise_error(options.error());
  options->error_on_gap = error_on_gap;
  return start_exec_stream(handle_of(self), *options);
}

PyObject* exec_id_body(PyObject* self) { return to_py(value_of<ExecHandleClass>(self).exec_id); }

PyObject* repr_body(PyObject* self) {
  return to_py("ExecHandle(exec_id=" + debug::text(value_of<ExecHandleClass>(self).exec_id) + ")");
}

constexpr Param kWaitParams[] = {{"timeout", false, "..."}};
constexpr Param kDataParam[] = {{"data", true}};
constexpr Param kEofKw[] = {{"eof", false, "False"}};
constexpr Param kStreamKw[] = {{"offset", false, "0"},
                               {"reconnect", false, "True"},
                               {"max_reconnects", false},
                               {"error_on_gap", false, "False"},
                               {"idle_timeout", false}};

// Every twin is aborted when cancelled: a request already sent may still take effect.
constexpr OnCancel kAbort = OnCancel::abort;

constexpr Member kSurface[] = {
    class_doc("One exec, addressed by its caller-minted id.\n\n"
              "The id is the idempotency key, so a handle survives a process restart: rebuild it\n"
              "through `Session.exec(exec_id)` and every method still addresses the same server-side\n"
              "exec."),
    type_slot<unary_entry<repr_body>>(Py_tp_repr),
    networked<Poll>("poll", {}, kAbort, "Reads current status and output. Read-only server-side; safe to spin on."),
    networked<Wait>("wait", args(kWaitParams), kAbort,
                    "Polls until the exec is done, or raises `TimeoutError`.\n\n"
                    "A timeout has not touched the exec \u2014 polling is read-only and output lives until\n"
                    "it is acked \u2014 so a caller that gives up can come back and poll again.",
                    "Cancelling it is giving up as a timeout does: the exec\nis untouched."),
    method<stream_body>("stream", keywords(kStreamKw),
                        "An iterator over output as it arrives, reconnecting at the last good offset.\n\n"
                        "`error_on_gap=True` turns an evicted byte range into an exception instead of a\n"
                        "`Gap` event, which is what a caller that must have complete output wants.\n"
                        "`reconnect=False` ends the iterator at a cut instead, for a caller doing its own\n"
                        "reconnection."),
    networked<WriteStdin>("write_stdin", args(kDataParam, kEofKw), kAbort,
                          "Writes to the child's stdin. Requires the exec to have been started with\n"
                          "`stdin=True`, or the daemon answers 409.\n\n"
                          "`eof` in the same call is the common case for feeding a prompt: two round trips\n"
                          "would leave a window where the child has the bytes but not the EOF that says the\n"
                          "input is complete."),
    networked<CloseStdin>("close_stdin", {}, kAbort,
                          "Sends EOF. Nothing else closes stdin: the daemon's copy of the pipe outlives the\n"
                          "child's wait, so a child blocked reading stdin hangs until its timeout otherwise."),
    networked<Ack>("ack", {}, kAbort, "Releases the buffered output and starts the TTL clock."),
    networked<Kill>("kill", {}, kAbort,
                    "Signals the whole process group. `False` means nothing was signalled because the\n"
                    "child had already been reaped \u2014 which is the outcome a kill wanted."),
    networked<WaitAndAck>("wait_and_ack", args(kWaitParams), kAbort,
                          "Wait, then ack, returning the result that carries the output.\n\n"
                          "Which result comes back matters: the ack response carries the released output and\n"
                          "a poll issued after the ack reports `acked` with none, so returning the wrong one\n"
                          "is a silent empty-output bug. The core sequences it.",
                          "Cancelled during the wait it leaves the exec\nuntouched; cancelled during the ack, the ack "
                          "may have landed."),
    getter<exec_id_body>("exec_id"),
};

}  // namespace

const ClassSpec& ExecHandleClass::spec() {
  static const ClassSpec s = class_spec<kSurface>("tarnwick.ExecHandle", sizeof(Instance<app::ExecHandle>),
                                                  dealloc_entry<ExecHandleClass>);
  return s;
}

PyObject* exec_handle_into_py(app::ExecHandle handle) { return make_object<ExecHandleClass>(std::move(handle)); }

}  // namespace tarnwick::python
