// The Python `TunnelIdentity` class: the host seed and the VM's public key, as base64 text.
#pragma once

#include <optional>

#include "core/tunnel_identity.hpp"
#include "python/args.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct TunnelIdentityClass {
  using Value = core::TunnelIdentity;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* tunnel_identity_into_py(const core::TunnelIdentity& identity);

// A `TunnelIdentity` argument: the object's value copied out (None, for the optional form,
// is nothing).
bool from_py(PyObject* obj, const char* name, std::optional<core::TunnelIdentity>& out, Adl = {});

}  // namespace tarnwick::python
