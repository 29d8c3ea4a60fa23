/*
 * Defines four read-only Python classes over the daemon's health report: Health, which holds the
 * report, and HookObservation, HandlerOutcome and IdentityStep for its nested records. Most
 * getters come from the one field template, which converts a single member through to_py on each
 * read. Nested records are not shared: each read of hooks, identity_steps or handler builds new
 * Python objects, so two reads never return the same object. Every class gets a type cell and a
 * spec() that is built once on first call.
 */
#include "python/health_values.hpp"

#include <fmt/format.h>

#include "python/convert.hpp"
#include "python/debug_text.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

TypeCell HealthClass::cell;
TypeCell HookObservationClass::cell;
TypeCell HandlerOutcomeClass::cell;
// One type cell per class, each filled from the matching spec() below.
TypeCell IdentityStepClass::cell;

namespace {

// One getter per member, read as stored.
template <class Class, auto Field>
PyObject* field(PyObject* self) {
  // Field is a pointer to a member of the class's Value, so one template serves the plain getters
  // of all four classes.
  return to_py(value_of<Class>(self).*Field);
}

// ---- HandlerOutcome ----

using app::HandlerOutcome;

// Derived by HandlerOutcome::succeeded() on each read rather than stored.
PyObject* outcome_succeeded(PyObject* self) { return to_py(value_of<HandlerOutcomeClass>(self).succeeded()); }

std::string outcome_text(const HandlerOutcome& o) {
  // Shared by both reprs, so a handler nested in a HookObservation prints exactly as a standalone
  // HandlerOutcome does.
  return fmt::format("HandlerOutcome(exit_code={}, signal={}, timed_out={}, duration_ms={}, error={})",
                     debug::optional(o.exit_code), debug::optional(o.signal), debug::flag(o.timed_out),
                     o.duration_ms, debug::optional(o.error));
}

PyObject* outcome_repr(PyObject* self) { return to_py(outcome_text(value_of<HandlerOutcomeClass>(self))); }

// Every HandlerOutcome member is exposed as stored, plus the derived succeeded.
constexpr Member kHandlerOutcomeSurface[] = {
    class_doc("What a workload's hook handler did. Its output is in the daemon's log, not here."),
    type_slot<unary_entry<outcome_repr>>(Py_tp_repr),
    getter<field<HandlerOutcomeClass, &HandlerOutcome::exit_code>>("exit_code",
                                                                   "The handler's exit code, when it exited."),
    getter<field<HandlerOutcomeClass, &HandlerOutcome::signal>>("signal", "The signal that killed it, when one did."),
    getter<field<HandlerOutcomeClass, &HandlerOutcome::timed_out>>("timed_out", "It was killed at its time budget."),
    getter<field<HandlerOutcomeClass, &HandlerOutcome::duration_ms>>("duration_ms", "How long it ran, in ms."),
    getter<field<HandlerOutcomeClass, &HandlerOutcome::error>>("error", "Why the handler could not run at all."),
    getter<outcome_succeeded>("succeeded", "Exit code 0, no error, and not timed out."),
};

// ---- HookObservation ----

using app::HookObservation;

PyObject* hook_handler(PyObject* self) {
  // The stored outcome is copied into a new HandlerOutcome on every read; the observation keeps
  // its own.
  const auto& h = value_of<HookObservationClass>(self).handler;
  return h ? make_object<HandlerOutcomeClass>(HandlerOutcome(*h)) : none();
}

PyObject* hook_repr(PyObject* self) {
  const auto& h = value_of<HookObservationClass>(self);
  // An absent handler prints as None, matching what the handler getter answers.
  return to_py(fmt::format("HookObservation(hook={}, fired_at={}, handler={})", debug::text(h.hook), h.fired_at,
                           h.handler ? outcome_text(*h.handler) : std::string("None")));
}

// hook and fired_at are read as stored; handler goes through hook_handler to produce None or a new
// object.
constexpr Member kHookObservationSurface[] = {
    class_doc("One lifecycle-hook invocation, as the daemon observed it."),
    type_slot<unary_entry<hook_repr>>(Py_tp_repr),
    getter<field<HookObservationClass, &HookObservation::hook>>(
        "hook", "\"ready\", \"validate\", \"run\", \"suspend\", \"resume\" or \"terminate\"."),
    getter<field<HookObservationClass, &HookObservation::fired_at>>("fired_at",
                                                                    "Seconds since the epoch on the daemon's clock."),
    getter<hook_handler>("handler", "The image's handler's outcome, or None when the image has no handler for it."),
};

// ---- IdentityStep ----

using app::IdentityStep;

PyObject* step_repr(PyObject* self) {
  const auto& s = value_of<IdentityStepClass>(self);
  // name and outcome are plain text and error is optional, hence debug::optional for error alone.
  return to_py(fmt::format("IdentityStep(name={}, outcome={}, error={})", debug::text(s.name), debug::text(s.outcome),
                           debug::optional(s.error)));
}

// All three IdentityStep members are exposed as stored, with no derived getters.
constexpr Member kIdentityStepSurface[] = {
    class_doc("One identity-repair step."),
    type_slot<unary_entry<step_repr>>(Py_tp_repr),
    getter<field<IdentityStepClass, &IdentityStep::name>>(
        "name", "\"machine-id\", \"hostname\", \"boot-id\", \"random-seed\" or \"cached-credential\"."),
    getter<field<IdentityStepClass, &IdentityStep::outcome>>("outcome",
                                                             "\"repaired\", \"not_applicable\" or \"failed\"."),
    getter<field<IdentityStepClass, &IdentityStep::error>>("error", "The OS error of a failed step."),
};

// ---- Health ----

using app::HealthReport;

PyObject* health_hooks(PyObject* self) {
  // Each read converts the whole hooks vector into a new list, with one new HookObservation per
  // element.
  return list_of(value_of<HealthClass>(self).hooks,
                 [](HookObservation&& h) { return make_object<HookObservationClass>(std::move(h)); });
}

PyObject* health_steps(PyObject* self) {
  // Same as health_hooks for identity_steps, wrapping each step in a new IdentityStep.
  return list_of(value_of<HealthClass>(self).identity_steps,
                 [](IdentityStep&& s) { return make_object<IdentityStepClass>(std::move(s)); });
}

PyObject* health_repr(PyObject* self) {
  // The repr shows only a few headline fields; disk-space, hook and identity-step details stay out
  // of it.
  const auto& h = value_of<HealthClass>(self);
  return to_py(fmt::format("Health(version={}, bootstrapped={}, identity_degraded={}, busy={}, execs={})",
                           debug::text(h.version), debug::flag(h.bootstrapped), debug::flag(h.identity_degraded),
                           debug::flag(h.busy), h.execs));
}

// Fixes the class to HealthClass, so each Health getter names only its member.
template <auto Field>
constexpr auto health_field = &field<HealthClass, Field>;

// Getters only, like the other classes here; hooks and identity_steps are the only Health getters
// that build nested objects.
constexpr Member kHealthSurface[] = {
    class_doc("The daemon's liveness answer. `bootstrapped` is the useful field."),
    type_slot<unary_entry<health_repr>>(Py_tp_repr),
    getter<health_field<&HealthReport::version>>("version",
                                                 "The daemon's own version, distinct from the protocol version."),
    getter<health_field<&HealthReport::bootstrapped>>("bootstrapped",
                                                      "The run hook has landed and the control API is open."),
    getter<health_field<&HealthReport::available_bytes>>(
        "available_bytes",
        "Bytes available to an unprivileged writer; None when free space could not be measured (not zero)."),
    getter<health_field<&HealthReport::reserve_bytes>>(
        "reserve_bytes", "Bytes that must stay free before a write is refused; zero means the guard is off."),
    getter<health_field<&HealthReport::under_pressure>>("under_pressure",
                                                        "Whether a write would be refused right now."),
    getter<health_field<&HealthReport::identity_degraded>>("identity_degraded",
                                                           "A startup identity-repair step failed."),
    getter<health_field<&HealthReport::identity_repaired>>(
        "identity_repaired", "False when identity repair was switched off by configuration."),
    getter<health_field<&HealthReport::busy>>(
        "busy", "Some exec is still running (an exited exec awaiting its ack is not busy)."),
    getter<health_field<&HealthReport::execs>>("execs", "How many execs are registered, in any phase."),
    getter<health_hooks>("hooks", "Every lifecycle-hook invocation the daemon observed, oldest first."),
    getter<health_field<&HealthReport::hooks_dropped>>("hooks_dropped",
                                                       "How many hook invocations the daemon's log cap dropped."),
    getter<health_steps>("identity_steps",
                         "Each identity-repair step and its outcome; empty until the run hook repaired this VM's "
                         "identity."),
    getter<health_field<&HealthReport::image_env_keys>>(
        "image_env_keys", "How many variables the daemon's image-environment snapshot holds, or None."),
};

}  // namespace

const ClassSpec& HealthClass::spec() {
  // Sized for an instance holding a HealthReport; built once on first call and returned unchanged
  // afterwards.
  static const ClassSpec s =
      class_spec<kHealthSurface>("tarnwick.Health", sizeof(Instance<HealthReport>), dealloc_entry<HealthClass>);
  return s;
}

const ClassSpec& HookObservationClass::spec() {
  // The nested classes are specified the same way; in this file their instances are made only by
  // the Health and HookObservation getters.
  static const ClassSpec s = class_spec<kHookObservationSurface>(
      "tarnwick.HookObservation", sizeof(Instance<HookObservation>), dealloc_entry<HookObservationClass>);
  return s;
}

const ClassSpec& HandlerOutcomeClass::spec() {
  static const ClassSpec s = class_spec<kHandlerOutcomeSurface>(
      "tarnwick.HandlerOutcome", sizeof(Instance<HandlerOutcome>), dealloc_entry<HandlerOutcomeClass>);
  return s;
}

const ClassSpec& IdentityStepClass::spec() {
  static const ClassSpec s = class_spec<kIdentityStepSurface>(
      "tarnwick.IdentityStep", sizeof(Instance<IdentityStep>), dealloc_entry<IdentityStepClass>);
  return s;
}

// The report is moved into the new Health object; the getters above wrap nested records afresh on
// each read.
PyObject* into_py(app::HealthReport&& report, Adl) { return make_object<HealthClass>(std::move(report)); }

}  // namespace tarnwick::python
