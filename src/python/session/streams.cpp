#include "python/session/streams.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "edges/runtime/shared_runtime.hpp"
#include "python/binding/blocking_receive.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/binding/twin.hpp"
#include "python/session/output_values.hpp"

namespace tarnwick::python {

TypeCell ExecStreamClass::cell;
TypeCell ByteStreamClass::cell;

namespace {

namespace asio = boost::asio;

// The classes of the awaitable steps: made on first use, never added to the module.
struct ExecStreamNextClass {
  using Value = StreamEnd<OutputReceiver>;
  static const ClassSpec& spec();
  static TypeCell cell;
};
TypeCell ExecStreamNextClass::cell;

struct ByteStreamNextClass {
  using Value = StreamEnd<ByteReceiver>;
  static const ClassSpec& spec();
  static TypeCell cell;
};
TypeCell ByteStreamNextClass::cell;

// ---- what a received item becomes, after the turn was given up ----

PyObject* into_py(app::OutputMessage&& m) {
  if (auto* item = std::get_if<app::OutputStreamItem>(&m)) return output_item_into_py(std::move(*item));
  if (auto* e = std::get_if<core::Error>(&m)) return raise_error(*e);
  fault("an end marker reached the conversion");
}

PyObject* into_py(app::ByteItem&& item) {
  if (auto* bytes = std::get_if<std::string>(&item)) {
    return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
  }
  if (auto* e = std::get_if<core::Error>(&item)) return raise_error(*e);
  fault("an end marker reached the conversion");
}

// ---- a stream carried into a child of fork() ----

// The task that feeds a stream runs only in the process that started it: a read in a child
// would wait for it for ever, and an item still buffered there is the parent's to read.
template <class Receiver>
core::Error fed_in_parent(const edges::OwnerProcess& fed_from) {
  if constexpr (std::is_same_v<Receiver, OutputReceiver>) {
    return core::Error::precondition(fmt::format(
        "this ExecStream was opened in process {}, and the task that feeds it runs only there, not in this child "
        "of fork(): open a new stream in this process with `stream()` on the exec's handle "
        "(`Session.exec(exec_id)` gives one)",
        fed_from.pid()));
  } else {
    return core::Error::precondition(fmt::format(
        "this ByteStream belongs to a command spawned in process {}, and the task that feeds it runs only there, "
        "not in this child of fork(): read the command's output in this process through "
        "`Session.exec(exec_id).stream()`",
        fed_from.pid()));
  }
}

template <class Receiver>
std::optional<core::Error> fed_elsewhere(const StreamEnd<Receiver>& end) {
  if (end.fed_from.is_this_process()) return std::nullopt;
  return fed_in_parent<Receiver>(end.fed_from);
}

// ---- the blocking step ----

// Null without an exception at the end, which the interpreter takes as StopIteration.
template <class C>
PyObject* next_body(PyObject* self) {
  const auto& end = value_of<C>(self);
  if (auto refused = fed_elsewhere(end)) return raise_error(*refused);
  auto got = receive_blocking(end.receiver);
  if (!got) return nullptr;
  return into_py(std::move(*got));
}

// ---- the awaitable step: polled on the loop's thread, no task ----

// A loop woken under the interpreter lock is woken from a worker of its own rather than
// inside the producer's send, so the producer reads on while the loop's thread holds the
// lock; a lock-free wake is made on the spot.
edges::TaskCore::Waker off_the_producer(StepWaker waker) {
  if (!waker || waker.lock_free) return std::move(waker.wake);
  auto runtime = edges::shared_runtime();
  if (!runtime) return std::move(waker.wake);
  auto ex = (*runtime)->executor();
  return [ex, w = std::move(waker.wake)]() mutable { asio::post(ex, std::move(w)); };
}

template <class Receiver>
class ReceiveStep final : public TwinTask {
 public:
  using Item = typename Receiver::Item;
  ReceiveStep(typename Receiver::Step step, const edges::OwnerProcess& fed_from)
      : step_(std::move(step)), fed_from_(fed_from) {}
  // A step begun before fork() is the parent's in a child: its queue's locks and waiting
  // readers belong to the parent's threads, so it is kept as it is, never polled nor left.
  ~ReceiveStep() override {
    if (!fed_from_.is_this_process()) new typename Receiver::Step(std::move(*step_));
  }
  std::shared_ptr<edges::TaskCore> core() override { return nullptr; }
  bool poll(StepWaker waker) override {
    if (answered_ || !fed_from_.is_this_process()) return true;
    auto p = step_->poll(off_the_producer(std::move(waker)));
    if (p.pending()) return false;
    answered_ = true;
    got_ = std::move(p.value);
    return true;
  }
  PyObject* finish() override {
    if (!answered_) return raise_error(fed_in_parent<Receiver>(fed_from_));
    if (!got_) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return nullptr;
    }
    return into_py(std::move(*got_));
  }

 private:
  std::optional<typename Receiver::Step> step_;
  edges::OwnerProcess fed_from_;
  bool answered_ = false;
  std::optional<Item> got_;
};

template <class Next>
std::unique_ptr<TwinTask> recv_start(PyObject* self) {
  using Receiver = typename Next::Value::Receiver;
  const auto& end = value_of<Next>(self);
  if (auto refused = fed_elsewhere(end)) return raise_error(*refused);
  return std::make_unique<ReceiveStep<Receiver>>(typename Receiver::Step(end.receiver), end.fed_from);
}

// A helper holding the same receiver answers the coroutine of its `recv`; the coroutine
// keeps the helper alive.
template <class C, class Next>
PyObject* anext_body(PyObject* self) {
  PyObject* helper = make_object<Next>(value_of<C>(self));
  if (!helper) return nullptr;
  PyObject* coroutine = PyObject_CallMethod(helper, "recv", nullptr);
  Py_DECREF(helper);
  return coroutine;
}

// `__iter__` and `__aiter__` of both classes.
PyObject* self_body(PyObject* self) { return Py_NewRef(self); }

constexpr Member kExecStreamSurface[] = {
    class_doc("A Python iterator, and async iterator, over an exec's output.\n\n"
              "Each item is an `OutputChunk`, a `Gap` or an `Exit`, in the daemon's order; an `Exit`\n"
              "is the last item of a stream that ended normally. An error that ended the stream is\n"
              "raised once, by the read that meets it, and the iteration then ends. Any number of\n"
              "readers may share one stream, threads with `for` and loops with `async for`: each\n"
              "item goes to exactly one of them.\n\n"
              "The process that opened a stream reads it: in a child of `fork()` every read of a stream\n"
              "opened before the fork raises `PreconditionError`; open a new one in the child."),
    type_slot<unary_entry<self_body>>(Py_tp_iter),
    type_slot<unary_entry<next_body<ExecStreamClass>>>(Py_tp_iternext),
    type_slot<unary_entry<self_body>>(Py_am_aiter),
    type_slot<unary_entry<anext_body<ExecStreamClass, ExecStreamNextClass>>>(Py_am_anext),
};

constexpr Member kByteStreamSurface[] = {
    class_doc("One side of a spawned exec's output, as an iterator of `bytes`.\n\n"
              "It is also an async iterator. Each side holds one unread chunk, like a pipe: read both\n"
              "sides, from two threads when a command writes much to both. An error that ended the\n"
              "output is raised once, then the iteration ends.\n\n"
              "The process that spawned the command reads its output: in a child of `fork()` every\n"
              "read of a side made before the fork raises `PreconditionError`."),
    type_slot<unary_entry<self_body>>(Py_tp_iter),
    type_slot<unary_entry<next_body<ByteStreamClass>>>(Py_tp_iternext),
    type_slot<unary_entry<self_body>>(Py_am_aiter),
    type_slot<unary_entry<anext_body<ByteStreamClass, ByteStreamNextClass>>>(Py_am_anext),
};

constexpr Member kExecStreamNextSurface[] = {
    class_doc("The awaitable `ExecStream.__anext__` answers: one `recv`, as a coroutine, because the\n"
              "asynchronous-iteration slot must answer an awaitable. Not in the module."),
    awaitable_only<recv_start<ExecStreamNextClass>>("recv", OnCancel::abort,
                                                    "The next item; `StopAsyncIteration` at the end."),
};

constexpr Member kByteStreamNextSurface[] = {
    class_doc("The awaitable `ByteStream.__anext__` answers, for `ExecStreamNext`'s reason. Not in the module "
              "either."),
    awaitable_only<recv_start<ByteStreamNextClass>>("recv", OnCancel::abort,
                                                    "The next chunk; `StopAsyncIteration` at the end."),
};

bool is_byte_end(const app::ByteItem& item) { return std::holds_alternative<app::ByteEnd>(item); }

}  // namespace

const ClassSpec& ExecStreamClass::spec() {
  static const ClassSpec s = class_spec<kExecStreamSurface>(
      "tarnwick.ExecStream", sizeof(Instance<StreamEnd<OutputReceiver>>), dealloc_entry<ExecStreamClass>);
  return s;
}

const ClassSpec& ByteStreamClass::spec() {
  static const ClassSpec s = class_spec<kByteStreamSurface>(
      "tarnwick.ByteStream", sizeof(Instance<StreamEnd<ByteReceiver>>), dealloc_entry<ByteStreamClass>);
  return s;
}

const ClassSpec& ExecStreamNextClass::spec() {
  static const ClassSpec s = class_spec<kExecStreamNextSurface>(
      "tarnwick.ExecStreamNext", sizeof(Instance<StreamEnd<OutputReceiver>>), dealloc_entry<ExecStreamNextClass>);
  return s;
}

const ClassSpec& ByteStreamNextClass::spec() {
  static const ClassSpec s = class_spec<kByteStreamNextSurface>(
      "tarnwick.ByteStreamNext", sizeof(Instance<StreamEnd<ByteReceiver>>), dealloc_entry<ByteStreamNextClass>);
  return s;
}

StreamEnd<OutputReceiver> output_receiver(app::OutputChannel channel) {
  return {std::make_shared<OutputReceiver>(std::move(channel), &app::is_output_end), {}};
}

StreamEnd<ByteReceiver> byte_receiver(app::ByteChannel channel) {
  return {std::make_shared<ByteReceiver>(std::move(channel), &is_byte_end), {}};
}

PyObject* byte_stream_into_py(StreamEnd<ByteReceiver> end) { return make_object<ByteStreamClass>(std::move(end)); }

PyObject* start_exec_stream(app::ExecHandle handle, app::StreamOptions options) {
  app::OutputChannel channel;
  auto receiver = output_receiver(channel);
  spawn_detached(app::pump_exec_output(std::move(handle), options, std::move(channel)));
  // A stream that cannot be made drops the receiver: the pump ends at its first send.
  return make_object<ExecStreamClass>(std::move(receiver));
}

}  // namespace tarnwick::python
