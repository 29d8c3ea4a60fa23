// The two hook-timeout classes: distinct types, so a build hook's timeout never stands in
// for a run hook's.
#pragma once

#include "core/hook_timeout.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct BuildHookTimeoutClass {
  using Value = core::BuildHookTimeout;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct RunHookTimeoutClass {
  using Value = core::RunHookTimeout;
  static const ClassSpec& spec();
  static TypeCell cell;
};

}  // namespace tarnwick::python
