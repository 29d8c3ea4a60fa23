/*
 * Exposes `core::TunnelIdentity` to Python as `TunnelIdentity`, built through `__new__` from two
 * base64 strings and read back through two getters. Instances compare by value and cannot be
 * hashed. `repr` shows only the VM's public key and prints the seed as `<redacted>`.
 * `tunnel_identity_into_py` wraps an existing identity, and `from_py` lets other bindings accept
 * an optional identity argument.
 */
#include "python/serving/tunnel_identity.hpp"

#include "core/text.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/equality.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"

namespace tarnwick::python {

TypeCell TunnelIdentityClass::cell;

namespace {

const core::TunnelIdentity& identity(PyObject* self) { return value_of<TunnelIdentityClass>(self); }

struct NewArgs {
  std::string host_seed;  // secret
  std::string vm_public_key;
  static constexpr auto params =
      arguments(required("host_seed", &NewArgs::host_seed), required("vm_public_key", &NewArgs::vm_public_key));
};
constexpr ArgSpec kNew = arg_spec<NewArgs>("__new__", "TunnelIdentity");

PyObject* new_body(PyTypeObject* type, NewArgs&& a) {
  // `from_base64` checks both strings. On failure the error is raised and no object is made. On
  // success, `make_object_of` builds the object with the `type` it was given, so a subclass gets
  // an instance of itself.
  auto id = core::TunnelIdentity::from_base64(a.host_seed, a.vm_public_key);
  if (!id) return raise_error(id.error());
  return make_object_of<TunnelIdentityClass>(type, *id);
}

PyObject* host_seed_body(PyObject* self) { return to_py(identity(self).host_seed_base64()); }
PyObject* vm_public_key_body(PyObject* self) { return to_py(identity(self).vm_public_key_base64()); }

PyObject* repr_body(PyObject* self) {
  return to_py("TunnelIdentity(vm_public_key=" + core::quoted(identity(self).vm_public_key_base64()) +
               ", host_seed=<redacted>)");
}

// Equality uses the stored value, and `PyObject_HashNotImplemented` makes `hash()` raise
// `TypeError`, so identities cannot be used as dict keys or set members.
constexpr Member kSurface[] = {
    class_doc("TunnelIdentity(host_seed, vm_public_key)\n--\n\nWhat a launcher keeps to verify its VM: the "
              "host's secret seed and the VM's public key, both base64.\n\nA tunnel checks with it that its far "
              "end is your own VM."),
    type_slot<new_entry<kNew, filled_new<new_body>>>(Py_tp_new),
    type_slot<unary_entry<repr_body>>(Py_tp_repr),
    type_slot<richcompare_entry<value_richcompare<TunnelIdentityClass>>>(Py_tp_richcompare),
    type_slot<PyObject_HashNotImplemented>(Py_tp_hash),
    getter<host_seed_body>("host_seed", "The host's secret half, base64: store it only privately."),
    getter<vm_public_key_body>("vm_public_key", "The VM's public key, base64: the pin, safe to print and compare."),
};

}  // namespace

const ClassSpec& TunnelIdentityClass::spec() {
  static const ClassSpec s = class_spec<kSurface>(
      "tarnwick.TunnelIdentity", sizeof(Instance<core::TunnelIdentity>), dealloc_entry<TunnelIdentityClass>);
  return s;
}

PyObject* tunnel_identity_into_py(const core::TunnelIdentity& identity) {
  return make_object<TunnelIdentityClass>(identity);
}

// `out` is cleared first. `None` yields true with nothing set, an instance yields true with a copy
// of its identity, and any other object yields false with `out` still empty.
bool from_py(PyObject* obj, const char*, std::optional<core::TunnelIdentity>& out, Adl) {
  out.reset();
  if (obj == Py_None) return true;
  const core::TunnelIdentity* identity = instance_value<TunnelIdentityClass>(obj);
  if (identity) out = *identity;
  return identity != nullptr;
}

}  // namespace tarnwick::python
