/*
 * Builds each class spec into a heap type on first use and keeps it in that spec's process-wide
 * cell. type_object builds the type and then runs the spec's attribute setter. type_or_fault is
 * the same path for callers that cannot report a Python error, and adopt_type fills a cell from an
 * already imported module instead of building one. Instances are allocated through the base
 * object's construction slot and freed through their type's free slot, and the header's templates
 * place and destroy the native value around these calls.
 */
#include "python/binding/registry.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tarnwick::python {

namespace {

// Raises RuntimeError `message` with the pending exception as its cause.
void raise_with_cause(const std::string& message) {
  // Takes the pending exception out and normalizes it so that `value` is an exception instance
  // that can serve as a cause; if creating the RuntimeError itself fails, that new failure is the
  // one left set.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyObject* err = PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str());
  if (err && value) {
    PyException_SetCause(err, value);  // steals
    value = nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (err) {
    PyErr_SetObject(PyExc_RuntimeError, err);
    Py_DECREF(err);
  }
}

// The slot order is doc, the spec's own slots, methods, getset, base, dealloc, then the zero
// terminator the interpreter needs. A spec without a Py_tp_new slot yields a class that Python
// cannot instantiate.
PyObject* build_type(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  if (spec.doc && *spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  bool has_new = false;
  for (const PyType_Slot& s : spec.slots) {
    has_new |= s.slot == Py_tp_new;
    slots.push_back(s);
  }
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  if (spec.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({0, nullptr});
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec = {spec.qualified_name, spec.basic_size, 0, flags, slots.data()};
  return PyType_FromSpec(&type_spec);
}

}  // namespace

const char* short_name(const ClassSpec& spec) {
  const char* dot = std::strrchr(spec.qualified_name, '.');
  return dot ? dot + 1 : spec.qualified_name;
}

PyObject* type_object(const ClassSpec& spec, TypeCell& cell) {
  if (!cell.type) {
    PyObject* built = build_type(spec);
    if (!built) {
      raise_with_cause(fmt::format("An error occurred while initializing class {}", short_name(spec)));
      return nullptr;
    }
    if (cell.type) {
      Py_DECREF(built);  // another thread stored its own meanwhile
    } else {
      cell.type = built;
    }
  }
  // A failing setter leaves attributes_set false, so the next call tries again. A thread that
  // comes back here from inside its own setter gets the class as it stands, and the mark is not
  // set.
  if (!cell.attributes_set && spec.set_attributes) {
    auto me = std::this_thread::get_id();
    if (std::find(cell.filling.begin(), cell.filling.end(), me) != cell.filling.end()) {
      return Py_NewRef(cell.type);  // re-entered while filling: the class without waiting
    }
    cell.filling.push_back(me);
    int rc = spec.set_attributes(cell.type);
    cell.filling.erase(std::remove(cell.filling.begin(), cell.filling.end(), me), cell.filling.end());
    if (rc < 0) {
      raise_with_cause(fmt::format("An error occurred while initializing `{}.__dict__`", short_name(spec)));
      return nullptr;
    }
  }
  cell.attributes_set = true;
  return Py_NewRef(cell.type);
}

PyTypeObject* type_or_fault(const ClassSpec& spec, TypeCell& cell) {
  // The fast path returns a borrowed pointer and takes no new reference.
  if (cell.type && cell.attributes_set) return reinterpret_cast<PyTypeObject*>(cell.type);
  PyObject* t = type_object(spec, cell);
  if (!t) {
    PyErr_WriteUnraisable(nullptr);
    fault(fmt::format("failed to create type object for `{}`", short_name(spec)));
  }
  Py_DECREF(t);  // the cell keeps it
  return reinterpret_cast<PyTypeObject*>(t);
}

int adopt_type(const ClassSpec& spec, TypeCell& cell, PyObject* tarnwick_module) {
  // A cell that already holds a type keeps it. The attributes count as set because the class comes
  // from the module that already set them.
  if (cell.type) return 0;
  PyObject* type = PyObject_GetAttrString(tarnwick_module, short_name(spec));
  if (!type) return -1;
  if (!PyType_Check(type)) {
    Py_DECREF(type);
    PyErr_Format(PyExc_TypeError, "tarnwick.%s is not a class", short_name(spec));
    return -1;
  }
  cell.type = type;  // the cell keeps the reference
  cell.attributes_set = true;
  return 0;
}

PyObject* allocate_instance(PyTypeObject* type) {
  // Calls object's construction slot with an empty tuple and no keywords, so the class's own
  // Py_tp_new never runs here.
  auto base_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
  if (!base_new) {
    PyErr_SetString(PyExc_TypeError, "base type without tp_new");
    return nullptr;
  }
  PyObject* empty = PyTuple_New(0);
  if (!empty) return nullptr;
  PyObject* obj = base_new(type, empty, nullptr);
  Py_DECREF(empty);
  return obj;
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (!free_fn) {
    // The instance holds a reference to its heap type, which is dropped on both paths; here it is
    // dropped before the fault is thrown.
    Py_DECREF(type);
    fault("PyBaseObject_Type should have tp_free");
  }
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace tarnwick::python
