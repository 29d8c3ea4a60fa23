// The Python `TunnelIdentity` class: the host seed and the VM's public key, as base64 text.
#pragma once

#include "core/tunnel_identity.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct TunnelIdentityClass {
  using Value = core::TunnelIdentity;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* tunnel_identity_into_py(const core::TunnelIdentity& identity);

}  // namespace tarnwick::python
