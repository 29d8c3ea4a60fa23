#include "python/twin.hpp"

#include <vector>

#include "python/registry.hpp"

namespace tarnwick::python {

namespace {

struct TwinState {
  TwinState() = default;
  TwinState(TwinState&&) = default;
  // A coroutine dropped unfinished behaves as if closed.
  ~TwinState() {
    if (task) end();
  }

  const TwinInfo* info = nullptr;
  TwinStart start = nullptr;
  Ref self;
  std::vector<Ref> args;  // as passed, unconverted until the first step
  std::size_t count = 0;
  bool started = false;
  bool finished = false;
  std::unique_ptr<TwinTask> task;
  std::optional<edges::SharedTaskGuard> guard;

  // Ends the coroutine: drops the guard (aborting or detaching an unfinished task), the
  // task, `self` and the arguments.
  void end() {
    finished = true;
    // Nobody awaits any more: the task must not wake a loop when it ends.
    if (task) {
      if (auto core = task->core()) core->set_waker(nullptr);
    }
    guard.reset();
    task.reset();
    self.reset();
    args.clear();
  }
};

struct TwinClass {
  using Value = TwinState;
  static const ClassSpec& spec();
  static TypeCell cell;
};
TypeCell TwinClass::cell;

// `loop.call_soon_threadsafe` target: completes the future unless the loop cancelled it.
PyObject* set_result_unless_done(PyObject*, PyObject* future) {
  PyObject* done = PyObject_CallMethod(future, "done", nullptr);
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done < 0) return nullptr;
  if (!is_done) return PyObject_CallMethod(future, "set_result", "O", Py_None);
  Py_RETURN_NONE;
}
PyMethodDef g_set_result_def = {"_tarnwick_wake", set_result_unless_done, METH_O, nullptr};

// Process-lifetime objects, made with the lock held. Plain pointers rather than guarded
// statics: an import may let another thread in, which must not wait on a static's guard
// while it holds the lock.
PyObject* wake_function() {
  static PyObject* fn = nullptr;
  if (!fn) fn = PyCFunction_New(&g_set_result_def, nullptr);
  return fn;
}
PyObject* get_running_loop_function() {
  static PyObject* fn = nullptr;
  if (!fn) {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    PyObject* f = asyncio ? PyObject_GetAttrString(asyncio, "get_running_loop") : nullptr;
    Py_XDECREF(asyncio);
    if (fn) {
      Py_XDECREF(f);  // another thread got here first while the import ran
    } else {
      fn = f;
    }
  }
  return fn;
}

// Wakes the awaiting asyncio task from a runtime worker.
struct Waker {
  Ref loop;
  Ref future;
  void operator()() {
    if (python_finalizing()) return;  // the references go to the deferred queue
    with_gil([&] {
      PyObject* fn = wake_function();
      PyObject* r = fn ? PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OO", fn, future.get()) : nullptr;
      if (r) {
        Py_DECREF(r);
      } else {
        // A closed loop has nobody left to wake.
        PyErr_Clear();
        PyObject* closed = PyObject_CallMethod(loop.get(), "is_closed", nullptr);
        int is_closed = closed ? PyObject_IsTrue(closed) : -1;
        Py_XDECREF(closed);
        PyErr_Clear();
        if (is_closed != 1) report_unraisable_fault("unexpected error in coroutine waker");
      }
      loop.reset();
      future.reset();
    });
  }
};

PyObject* stop_iteration(PyObject* value) {
  if (value == Py_None) {
    Py_DECREF(value);
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  PyObject* exc = PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr);
  Py_DECREF(value);
  if (exc) {
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

// The result of finishing: StopIteration with the value, or the exception.
PyObject* finish(TwinState& st) {
  PyObject* result = nullptr;
  try {
    result = st.task->finish();
  } catch (...) {
    st.end();
    throw;
  }
  st.end();
  return result ? stop_iteration(result) : nullptr;
}

// One step: yields an asyncio future (or None to be stepped again at once), or finishes.
PyObject* step(PyObject* self) {
  TwinState& st = value_of<TwinClass>(self);
  if (st.finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  if (!st.started) {
    st.started = true;
    Slots slots{};
    for (std::size_t i = 0; i < st.count; ++i) slots[i] = st.args[i].get();
    std::unique_ptr<TwinTask> task;
    try {
      task = st.start(st.self.get(), slots);
    } catch (...) {
      st.end();
      throw;
    }
    if (!task) {
      st.end();
      return nullptr;
    }
    st.task = std::move(task);
    if (auto core = st.task->core()) st.guard.emplace(core, st.info->abort_on_drop);
  }
  if (st.task->poll(nullptr)) return finish(st);

  PyObject* get_loop = get_running_loop_function();
  if (!get_loop) fault("asyncio.get_running_loop is unavailable");
  PyObject* loop = PyObject_CallNoArgs(get_loop);
  if (!loop) return nullptr;  // stays unfinished; its task keeps running under the guard
  PyObject* future = PyObject_CallMethod(loop, "create_future", nullptr);
  if (!future) {
    Py_DECREF(loop);
    return nullptr;
  }
  // The awaiting task accepts a bare future only when it is marked as awaited.
  if (PyObject_SetAttrString(future, "_asyncio_future_blocking", Py_True) < 0) {
    Py_DECREF(loop);
    Py_DECREF(future);
    return nullptr;
  }
  if (st.task->poll(Waker{Ref::steal(loop), Ref::borrow(future)})) {
    Py_DECREF(future);
    return finish(st);  // ended meanwhile
  }
  return future;
}

PyObject* send_body(PyObject* self, PyObject*) { return step(self); }

PyObject* throw_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    return nullptr;
  }
  value_of<TwinClass>(self).end();
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  if (PyExceptionInstance_Check(typ)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_SetObject(typ, val);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* close_body(PyObject* self) {
  value_of<TwinClass>(self).end();
  Py_RETURN_NONE;
}

PyObject* name_body(PyObject* self) { return PyUnicode_FromString(value_of<TwinClass>(self).info->name); }
PyObject* qualname_body(PyObject* self) { return PyUnicode_FromString(value_of<TwinClass>(self).info->qualname); }
PyObject* await_body(PyObject* self) { return Py_NewRef(self); }

PyObject* send_entry(PyObject* self, PyObject* arg) noexcept {
  return guarded([&] { return send_body(self, arg); }, static_cast<PyObject*>(nullptr));
}
PyObject* throw_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&] { return throw_body(self, args, nargs); }, static_cast<PyObject*>(nullptr));
}

PyMethodDef g_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(send_entry), METH_O, "send(value)\n--\n\nSteps the coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(throw_entry)), METH_FASTCALL,
     "Throws an exception into the coroutine, ending it."},
    {"close", reinterpret_cast<PyCFunction>(noargs_entry<close_body>), METH_NOARGS, "Ends the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"__name__", getter_entry, nullptr, nullptr, getter_closure(name_body)},
    {"__qualname__", getter_entry, nullptr, nullptr, getter_closure(qualname_body)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& TwinClass::spec() {
  static const ClassSpec s = {
      "tarnwick.TwinCoroutine",
      "The coroutine an awaitable twin answers. Not in the module.",
      sizeof(Instance<TwinState>),
      {slot(Py_am_await, unary_entry<await_body>), slot(Py_tp_iter, unary_entry<await_body>),
       slot(Py_tp_iternext, unary_entry<step>)},
      g_methods,
      g_getset,
      dealloc_entry<TwinClass>,
  };
  return s;
}

}  // namespace

PyObject* make_twin(const TwinInfo& info, TwinStart start, PyObject* self, const Slots& slots, std::size_t count) {
  TwinState st;
  st.info = &info;
  st.start = start;
  st.self = Ref::borrow(self);
  st.count = count;
  st.args.reserve(count);
  for (std::size_t i = 0; i < count; ++i) st.args.push_back(Ref::borrow(slots[i]));
  return make_object<TwinClass>(std::move(st));
}

}  // namespace tarnwick::python
