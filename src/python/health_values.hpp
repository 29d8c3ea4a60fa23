// The daemon's health answer as Python sees it: `Health` with its hook log (`HookObservation`,
// each with its handler's `HandlerOutcome`) and identity-repair steps (`IdentityStep`).
// Python never constructs them; list and object getters make new objects on every read.
#pragma once

#include "app/session/health_report.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct HealthClass {
  using Value = app::HealthReport;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct HookObservationClass {
  using Value = app::HookObservation;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct HandlerOutcomeClass {
  using Value = app::HandlerOutcome;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct IdentityStepClass {
  using Value = app::IdentityStep;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `Health`.
PyObject* into_py(app::HealthReport&& report, Adl = {});

}  // namespace tarnwick::python
