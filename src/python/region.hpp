// The Python `Region` class over the core region value.
#pragma once

#include <optional>

#include "core/region.hpp"
#include "python/args.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct RegionClass {
  using Value = core::Region;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `Region` object holding `region`.
PyObject* region_into_py(core::Region region);
// A `Region` argument: the object's value copied out.
bool from_py(PyObject* obj, const char* name, core::Region& out, Adl = {});
bool from_py(PyObject* obj, const char* name, std::optional<core::Region>& out, Adl = {});
// The region argument named `name`, with its note on failure.
bool extract_region(PyObject* obj, const char* name, core::Region& out);
bool extract_opt_region(PyObject* obj, const char* name, std::optional<core::Region>& out);
// The hash of a region: SipHash-1-3 with zero keys over the variant index as 8 bytes
// little-endian, then for an unlisted region its name's bytes and 0xFF.
Py_hash_t region_hash(const core::Region& region) noexcept;

}  // namespace tarnwick::python
