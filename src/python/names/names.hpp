// The Python `NameRecord` and `NameRegistry` classes over the core record and the file store.
#pragma once

#include <memory>

#include "core/name_record.hpp"
#include "edges/names/file_store.hpp"
#include "python/binding/args.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct NameRecordClass {
  using Value = core::NameRecord;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// The store is shared so that an operation on the runtime can hold it past the call.
struct NameRegistryClass {
  using Value = std::shared_ptr<const edges::FileNameStore>;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* name_record_into_py(core::NameRecord record);
// A `NameRecord` argument, its value copied out.
inline bool from_py(PyObject* obj, const char*, core::NameRecord& out, Adl = {}) {
  return value_from_py<NameRecordClass>(obj, out);
}

// A `NameRegistry` argument: its store, shared (never the Python object, which an operation
// on the runtime would outlive).
inline bool from_py(PyObject* obj, const char*, std::shared_ptr<const app::NameStore>& out, Adl = {}) {
  const NameRegistryClass::Value* store = instance_value<NameRegistryClass>(obj);
  if (store) out = *store;
  return store != nullptr;
}

}  // namespace tarnwick::python
