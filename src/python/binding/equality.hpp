// Equality for value classes: `==` compares the held values of two instances of the class,
// `!=` negates `==` as the interpreter evaluates it (so the other operand may decide), and
// other types and every ordering answer NotImplemented.
#pragma once

#include "python/binding/convert.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

template <class C>
PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
  switch (op) {
    case Py_EQ:
      if (!PyObject_TypeCheck(other, class_type<C>())) Py_RETURN_NOTIMPLEMENTED;
      return to_py(value_of<C>(self) == value_of<C>(other));
    case Py_NE: {
      int eq = PyObject_RichCompareBool(self, other, Py_EQ);
      if (eq < 0) return nullptr;
      return to_py(eq == 0);
    }
    case Py_LT:
    case Py_LE:
    case Py_GT:
    case Py_GE:
      Py_RETURN_NOTIMPLEMENTED;
    default:
      fault("invalid compareop");
  }
}

template <class C>
PyType_Slot value_richcompare_slot() {
  return slot(Py_tp_richcompare, richcompare_entry<value_richcompare<C>>);
}

}  // namespace tarnwick::python
