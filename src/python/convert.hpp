// Result conversion: native values into the interpreter's objects. Every function answers
// a new reference, or null with the exception set. The lock is held.
//
// `into_py` is the overload set the frame converts every result with: one overload per result
// type, declared beside its class (`PyObject* into_py(app::Rozuzed&& value, Adl = {});`), plus
// the generic ones here for results (an Error raised as its exception), optionals, lists and
// maps. A row whose result needs nothing else needs no conversion of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "python/exceptions.hpp"
#include "python/frame.hpp"

namespace tarnwick::python {

inline PyObject* to_py(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
inline PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
inline PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(std::uint16_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(std::string_view v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
inline PyObject* to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline PyObject* to_py(const char* v) { return to_py(std::string_view(v)); }
inline PyObject* none() { return Py_NewRef(Py_None); }

// A byte buffer as `bytes` (a copy).
struct Bytes {
  std::span<const std::uint8_t> data;
};
inline PyObject* to_py(Bytes b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data.data()), static_cast<Py_ssize_t>(b.data.size()));
}

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : none();
}

// A list of exactly the vector's length, each element made by `make` in order; an
// element that fails releases the list and its exception is the answer.
template <class T, class Make>
PyObject* list_of(std::vector<T> values, Make&& make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(std::move(values[i]));
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

template <class T>
PyObject* to_py(const std::vector<T>& values) {
  return list_of(values, [](const T& v) { return to_py(v); });
}

// An ordered map as a dict whose insertion order is the key order.
template <class K, class V>
PyObject* to_py(const std::map<K, V>& m) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [k, v] : m) {
    PyObject* key = to_py(k);
    PyObject* value = key ? to_py(v) : nullptr;
    int rc = value ? PyDict_SetItem(dict, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// ---- into_py ----

inline PyObject* into_py(bool v, Adl = {}) { return to_py(v); }
inline PyObject* into_py(std::int32_t v, Adl = {}) { return to_py(v); }
inline PyObject* into_py(std::int64_t v, Adl = {}) { return to_py(v); }
inline PyObject* into_py(std::uint16_t v, Adl = {}) { return to_py(v); }
inline PyObject* into_py(std::uint32_t v, Adl = {}) { return to_py(v); }
inline PyObject* into_py(std::uint64_t v, Adl = {}) { return to_py(v); }
inline PyObject* into_py(double v, Adl = {}) { return to_py(v); }
inline PyObject* into_py(std::string&& v, Adl = {}) { return to_py(v); }
inline PyObject* into_py(Bytes v, Adl = {}) { return to_py(v); }

// None when empty.
template <class T>
PyObject* into_py(std::optional<T>&& v, Adl = {}) {
  return v ? into_py(std::move(*v), Adl{}) : none();
}

// A list, element by element in order.
template <class T>
PyObject* into_py(std::vector<T>&& values, Adl = {}) {
  return list_of(std::move(values), [](T&& item) { return into_py(std::move(item), Adl{}); });
}

// A dict whose insertion order is the key order.
template <class K, class V>
PyObject* into_py(std::map<K, V>&& m, Adl = {}) {
  return to_py(m);
}

// The value, or the error raised as the exception of its kind.
template <class T>
PyObject* into_py(core::Result<T>&& r, Adl = {}) {
  if (!r) return raise_error(r.error());
  return into_py(std::move(*r), Adl{});
}

// None, or the error raised.
inline PyObject* into_py(core::Result<void>&& r, Adl = {}) {
  if (!r) return raise_error(r.error());
  return none();
}

// Builds a dict entry by entry, in the order the caller adds them.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {}
  ~DictBuilder() { Py_XDECREF(dict_); }
  // Converts and inserts one entry; later entries are skipped once one failed.
  template <class V>
  DictBuilder& add(const char* key, const V& value) {
    if (!dict_) return *this;
    PyObject* v = to_py(value);
    if (!v || PyDict_SetItemString(dict_, key, v) < 0) {
      Py_XDECREF(v);
      Py_CLEAR(dict_);
      return *this;
    }
    Py_DECREF(v);
    return *this;
  }
  // Inserts a value already made, taking its reference (null: the maker failed).
  DictBuilder& add_new(const char* key, PyObject* value) {
    if (!dict_ || !value || PyDict_SetItemString(dict_, key, value) < 0) Py_CLEAR(dict_);
    Py_XDECREF(value);
    return *this;
  }
  PyObject* finish() { return std::exchange(dict_, nullptr); }

 private:
  PyObject* dict_;
};

// The interpreter's `json` module through its import machinery (found in the module cache
// after the first call), or null with the import's exception set.
PyObject* import_json_module();
// Calls `json.loads(text)`.
PyObject* json_loads(std::string_view text);

// The reference a call into Python answered; null when it raised, with an internal fault
// raised further in continued outward (thrown).
PyObject* checked_call_result(PyObject* result);

}  // namespace tarnwick::python
