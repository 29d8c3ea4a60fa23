// The class registry: every class Python sees is a heap type built once per process from
// a type spec (PyType_Spec), final, without garbage-collector support, instance dictionary or weak
// references, whose instances hold one native value inline.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python/binding/frame.hpp"

namespace tarnwick::python {

template <class V>
struct Instance {
  PyObject ob_base;
  V value;
};

struct ClassSpec {
  const char* qualified_name;  // "tarnwick.Region"
  const char* doc;             // the empty text for none
  int basic_size;
  std::vector<PyType_Slot> slots;  // the class's own slots: new, repr, str, hash, ...
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  destructor dealloc = nullptr;
  // Sets the class attributes; -1 with an exception set on failure.
  int (*set_attributes)(PyObject* type) = nullptr;
};

// A process-wide cell: the type object once built, the mark that its class attributes are
// set, and the threads filling them now. Never emptied.
struct TypeCell {
  PyObject* type = nullptr;
  bool attributes_set = false;
  std::vector<std::thread::id> filling;
};

// A new reference to the class, built on first use; null with RuntimeError "An error
// occurred while initializing class {}" (the interpreter's error as its cause).
PyObject* type_object(const ClassSpec& spec, TypeCell& cell);
// The class for making an instance: on failure the building error is printed and the
// internal fault "failed to create type object for `{}`" is thrown.
PyTypeObject* type_or_fault(const ClassSpec& spec, TypeCell& cell);

// Fills an empty cell with the class of that name from an already imported `tarnwick`
// module, so that a second extension built from this code (the test extension) makes and
// accepts the very objects the module does. 0, or -1 with an exception set.
int adopt_type(const ClassSpec& spec, TypeCell& cell, PyObject* tarnwick_module);

// The short class name of a spec ("Region").
const char* short_name(const ClassSpec& spec);

// A class C provides: `using Value = ...;`, `static const ClassSpec& spec();` and
// `static TypeCell cell;`.
template <class C>
PyObject* type_object() {
  return type_object(C::spec(), C::cell);
}
template <class C>
PyTypeObject* class_type() {
  return type_or_fault(C::spec(), C::cell);
}

template <class C>
typename C::Value& value_of(PyObject* self) {
  return reinterpret_cast<Instance<typename C::Value>*>(self)->value;
}

// Allocates an instance through the base object's construction slot.
PyObject* allocate_instance(PyTypeObject* type);

// A new object of `type` holding `value`; on failure the value is dropped and the
// interpreter's exception is left set.
template <class C>
PyObject* make_object_of(PyTypeObject* type, typename C::Value value) {
  PyObject* obj = allocate_instance(type);
  if (!obj) return nullptr;
  new (&reinterpret_cast<Instance<typename C::Value>*>(obj)->value) typename C::Value(std::move(value));
  return obj;
}

template <class C>
PyObject* make_object(typename C::Value value) {
  return make_object_of<C>(class_type<C>(), std::move(value));
}

// Frees an instance's memory through its type's free slot and drops its type reference.
void free_instance(PyObject* self);

// The destructor of every class: drops the value, frees, releases the type. A fault is
// reported as unraisable and the remaining steps still run.
template <class C>
void dealloc_entry(PyObject* self) noexcept {
  FrameScope scope;
  try {
    std::destroy_at(&value_of<C>(self));
  } catch (const InternalFault& f) {
    report_unraisable_fault(f.text.c_str());
  } catch (...) {
    report_unraisable_fault("a fault while dropping an instance");
  }
  try {
    free_instance(self);
  } catch (const InternalFault& f) {
    report_unraisable_fault(f.text.c_str());
  }
}

// A slot entry for a spec's own slot list.
inline PyType_Slot slot(int id, auto fn) { return PyType_Slot{id, reinterpret_cast<void*>(fn)}; }

}  // namespace tarnwick::python
