/*
 * Wraps core::TunnelIdentity as the Python TunnelIdentity class. __new__ takes two string
 * arguments, a host seed and a VM public key, and parses them through TunnelIdentity::from_base64.
 * A parse failure is raised as that call's error. Getters return each half re-encoded as base64,
 * and repr shows only the public key. Instances compare by value, are unhashable and have no
 * setters. from_py turns None or an instance into an optional for argument parsing.
 */
#include "python/tunnel_identity.hpp"

#include "core/text.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/equality.hpp"
#include "python/exceptions.hpp"

namespace tarnwick::python {

TypeCell TunnelIdentityClass::cell;

namespace {

const core::TunnelIdentity& identity(PyObject* self) { return value_of<TunnelIdentityClass>(self); }

// The slot order follows this list: slots[0] is the seed and slots[1] is the key.
constexpr Param kNewParams[] = {{"host_seed", true}, {"vm_public_key", true}};
constexpr ArgSpec kNew = {"__new__", "TunnelIdentity", kNewParams};

PyObject* new_body(PyTypeObject* type, const Slots& slots) {
  std::string_view seed, key;
  // The || short-circuits, so when the seed is not a string the key is never examined.
  if (!extract_str(slots[0], "host_seed", seed) || !extract_str(slots[1], "vm_public_key", key)) return nullptr;
  auto id = core::TunnelIdentity::from_base64(seed, key);
  if (!id) return raise_error(id.error());
  // Builds the object on the type passed to __new__ rather than always on TunnelIdentityClass's
  // own type.
  return make_object_of<TunnelIdentityClass>(type, *id);
}

PyObject* host_seed_body(PyObject* self) { return to_py(identity(self).host_seed_base64()); }
PyObject* vm_public_key_body(PyObject* self) { return to_py(identity(self).vm_public_key_base64()); }

// The host seed is kept out of the repr so that printing an identity never exposes the secret
// half.
PyObject* repr_body(PyObject* self) {
  return to_py("TunnelIdentity(vm_public_key=" + core::quoted(identity(self).vm_public_key_base64()) +
               ", host_seed=<redacted>)");
}

PyGetSetDef g_getset[] = {
    {"host_seed", getter_entry, nullptr, "The host's secret half, base64: store it only privately.",
     getter_closure(host_seed_body)},
    {"vm_public_key", getter_entry, nullptr, "The VM's public key, base64: the pin, safe to print and compare.",
     getter_closure(vm_public_key_body)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const ClassSpec& TunnelIdentityClass::spec() {
  static const ClassSpec s = {
      "tarnwick.TunnelIdentity",
      "TunnelIdentity(host_seed, vm_public_key)\n--\n\nWhat a launcher keeps to verify its VM: the host's secret "
      "seed and the VM's public key, both base64.\n\nA tunnel checks with it that its far end is your own VM.",
      sizeof(Instance<core::TunnelIdentity>),
      {slot(Py_tp_new, new_entry<kNew, new_body>), slot(Py_tp_repr, unary_entry<repr_body>),
       value_richcompare_slot<TunnelIdentityClass>(), unhashable_slot()},
      nullptr,
      g_getset,
      dealloc_entry<TunnelIdentityClass>,
  };
  return s;
}

PyObject* tunnel_identity_into_py(const core::TunnelIdentity& identity) {
  return make_object<TunnelIdentityClass>(identity);
}

// out is reset first, so it is empty when obj is None and stays empty when obj is not an instance.
// The function returns false only in the second case. The name parameter is unused.
bool from_py(PyObject* obj, const char*, std::optional<core::TunnelIdentity>& out, Adl) {
  out.reset();
  if (obj == Py_None) return true;
  const core::TunnelIdentity* identity = instance_value<TunnelIdentityClass>(obj);
  if (identity) out = *identity;
  return identity != nullptr;
}

}  // namespace tarnwick::python
