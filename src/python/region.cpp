/*
 * Binds the core region value as a Python `Region` class. Listed regions are always made from
 * `core::Region::supported_names` through `parse_known`, so the table's order fixes both which
 * static constructor returns which region and each region's variant index in the hash. `parse`
 * accepts only known names, `unlisted` wraps any name, and `supported` returns all listed ones.
 * Equality comes from the value compare slot and hashing from `region_hash`. The `from_py` and
 * `extract_*` helpers turn Python arguments into core regions, adding an argument note on failure.
 */
#include "python/region.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/equality.hpp"
#include "python/exceptions.hpp"
#include "python/siphash.hpp"

namespace tarnwick::python {

TypeCell RegionClass::cell;

namespace {

// 0 to 4 for the listed regions in table order, 5 for an unlisted one.
std::uint64_t variant_index(const core::Region& r) {
  // Every unlisted region shares index 5, so their names alone set them apart in the hash.
  if (!r.is_listed()) return 5;
  const auto& names = core::Region::supported_names();
  auto it = std::find(names.begin(), names.end(), r.name());
  // Worked case: the third name in the table gives 2.
  return static_cast<std::uint64_t>(it - names.begin());
}

// The result of `parse_known` is dereferenced unchecked, so `i` must be below the table's size and
// every table name must parse.
core::Region listed(std::size_t i) { return *core::Region::parse_known(core::Region::supported_names()[i]); }

// Each instantiation fixes its table position at compile time; the five method names in
// `g_methods` must match that order.
template <std::size_t I>
PyObject* named_region(PyObject*) {
  return region_into_py(listed(I));
}

constexpr Param kNameParam[] = {{"name", true}};
constexpr ArgSpec kParse = {"parse", "Region", kNameParam};
constexpr ArgSpec kUnlisted = {"unlisted", "Region", kNameParam};

// A non-string `name` returns null with the exception set by `extract_str`; a name `parse` refuses
// raises the core error.
PyObject* parse_body(PyObject*, const Slots& slots) {
  std::string_view name;
  if (!extract_str(slots[0], "name", name)) return nullptr;
  auto r = core::Region::parse(name);
  if (!r) return raise_error(r.error());
  return region_into_py(std::move(*r));
}

PyObject* unlisted_body(PyObject*, const Slots& slots) {
  std::string_view name;
  if (!extract_str(slots[0], "name", name)) return nullptr;
  // No check is made here, so any text becomes an unlisted region without raising.
  return region_into_py(core::Region::unlisted(name));
}

PyObject* supported_body(PyObject*) {
  std::vector<core::Region> all;
  // Regions are built in table order, so the list matches the order of the static constructors.
  for (std::size_t i = 0; i < core::Region::supported_names().size(); ++i) all.push_back(listed(i));
  return list_of(std::move(all), [](core::Region r) { return region_into_py(std::move(r)); });
}

PyObject* name_body(PyObject* self) { return to_py(value_of<RegionClass>(self).name()); }
PyObject* is_supported_body(PyObject* self) { return to_py(value_of<RegionClass>(self).is_listed()); }
// `str()` and the `name` getter give the same spelling.
PyObject* str_body(PyObject* self) { return to_py(value_of<RegionClass>(self).name()); }

PyObject* repr_body(PyObject* self) {
  const core::Region& r = value_of<RegionClass>(self);
  // Worked case: an unlisted region named "x" prints as `Region("x", is_supported=false)`, with
  // the flag spelled in lowercase.
  std::string text = "Region(" + core::quoted(r.name()) + ", is_supported=" + (r.is_listed() ? "true" : "false") + ")";
  return to_py(text);
}

Py_hash_t hash_body(PyObject* self) { return region_hash(value_of<RegionClass>(self)); }

constexpr int kStatic = METH_STATIC;

// The table is built by hand, so fastcall entries are cast through `void*` to `PyCFunction`, and
// the all-null row marks the end CPython scans to.
PyMethodDef g_methods[] = {
    {"us_east_1", reinterpret_cast<PyCFunction>(noargs_entry<named_region<0>>), METH_NOARGS | kStatic,
     "us_east_1()\n--\n\n"},
    {"us_east_2", reinterpret_cast<PyCFunction>(noargs_entry<named_region<1>>), METH_NOARGS | kStatic,
     "us_east_2()\n--\n\n"},
    {"us_west_2", reinterpret_cast<PyCFunction>(noargs_entry<named_region<2>>), METH_NOARGS | kStatic,
     "us_west_2()\n--\n\n"},
    {"eu_west_1", reinterpret_cast<PyCFunction>(noargs_entry<named_region<3>>), METH_NOARGS | kStatic,
     "eu_west_1()\n--\n\n"},
    {"ap_northeast_1", reinterpret_cast<PyCFunction>(noargs_entry<named_region<4>>), METH_NOARGS | kStatic,
     "ap_northeast_1()\n--\n\n"},
    {"parse", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fastcall_entry<kParse, parse_body>)),
     METH_FASTCALL | METH_KEYWORDS | kStatic,
     "parse(name)\n--\n\nOne of the five, or a refusal naming the null-message trap."},
    {"unlisted", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fastcall_entry<kUnlisted, unlisted_body>)),
     METH_FASTCALL | METH_KEYWORDS | kStatic,
     "unlisted(name)\n--\n\nOpts into a region this client has not seen carry RorozODu."},
    {"supported", reinterpret_cast<PyCFunction>(noargs_entry<supported_body>), METH_NOARGS | kStatic,
     "supported()\n--\n\nEvery region this client has seen carry RorozODu."},
    {nullptr, nullptr, 0, nullptr},
};

// The final all-null row ends the getter table.
PyGetSetDef g_getset[] = {
    {"name", getter_entry, nullptr, "The wire spelling, which is also the endpoint's middle segment.",
     getter_closure(name_body)},
    {"is_supported", getter_entry, nullptr, "Whether this is one of the five rather than an opted-into unlisted name.",
     getter_closure(is_supported_body)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Both the hash slot and the value compare slot are registered, so regions work as dict keys and
// set members.
const ClassSpec& RegionClass::spec() {
  static const ClassSpec s = {
      "tarnwick.Region",
      "An AWS region, closed over the five that run RorozODu plus a named escape hatch.",
      sizeof(Instance<core::Region>),
      {slot(Py_tp_str, unary_entry<str_body>), slot(Py_tp_repr, unary_entry<repr_body>),
       slot(Py_tp_hash, hash_entry<hash_body>), value_richcompare_slot<RegionClass>()},
      g_methods,
      g_getset,
      dealloc_entry<RegionClass>,
  };
  return s;
}

PyObject* region_into_py(core::Region region) { return make_object<RegionClass>(std::move(region)); }

bool from_py(PyObject* obj, const char*, core::Region& out, Adl) {
  // The value is copied, so the argument does not depend on the Python object afterwards. Any
  // non-`Region` object returns false.
  const core::Region* region = instance_value<RegionClass>(obj);
  if (region) out = *region;
  return region != nullptr;
}

bool from_py(PyObject* obj, const char* name, std::optional<core::Region>& out, Adl) {
  // `out` is emptied first, so a failed conversion never leaves an earlier value in it.
  out.reset();
  if (obj == Py_None) return true;
  // `r` only needs some value before the conversion writes over it.
  core::Region r = listed(0);
  if (!from_py(obj, name, r)) return false;
  out = std::move(r);
  return true;
}

bool extract_region(PyObject* obj, const char* name, core::Region& out) {
  if (from_py(obj, name, out)) return true;
  add_argument_note(name);
  return false;
}

bool extract_opt_region(PyObject* obj, const char* name, std::optional<core::Region>& out) {
  out.reset();
  // A null `obj` means the argument was not passed, and it is treated like `None`: empty and
  // accepted.
  if (!obj) return true;
  if (from_py(obj, name, out)) return true;
  add_argument_note(name);
  return false;
}

Py_hash_t region_hash(const core::Region& region) noexcept {
  std::vector<std::uint8_t> bytes;
  std::uint64_t index = variant_index(region);
  // Worked case: index 2 is written as the byte 2 followed by seven zero bytes.
  for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<std::uint8_t>(index >> (8 * b)));
  if (!region.is_listed()) {
    std::string_view n = region.name();
    bytes.insert(bytes.end(), n.begin(), n.end());
    bytes.push_back(0xFF);
  }
  auto h = static_cast<Py_hash_t>(siphash13(bytes));
  // CPython reserves -1 as a hash function's error result, so a real hash of -1 is reported as -2.
  return h == -1 ? -2 : h;
}

}  // namespace tarnwick::python
