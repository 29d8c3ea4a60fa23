// The `redave` provisioning functions and the `ProvisionedRedave` record class.
#pragma once

#include <span>

#include "app/provision/provisioning.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct ProvisionedRedaveClass {
  using Value = app::provision::ProvisionedRedave;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// `provision_redave`, `provision_redave_async`, `provision_redave_report`,
// `provision_redave_report_async`, in that order.
std::span<PyMethodDef> provision_function_defs();

}  // namespace tarnwick::python
