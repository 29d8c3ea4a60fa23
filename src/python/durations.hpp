// Seconds arguments: the float conversion of a given value (None refused), a default when
// absent, and the duration check every timeout, interval and deadline passes.
#pragma once

#include <optional>

#include "core/time_span.hpp"
#include "python/args.hpp"
#include "python/exceptions.hpp"

namespace tarnwick::python {

// The duration of a seconds argument, or the InvalidArg refusal of a negative, NaN or
// infinite value, or one of 2^64 s or more (a check, so no argument note).
inline core::Result<core::TimeSpan> checked_seconds(double seconds) {
  return core::seconds_to_duration_checked(seconds, "");
}

// The same for an optional one: nothing stays nothing.
inline core::Result<std::optional<core::TimeSpan>> checked_seconds(const std::optional<double>& seconds) {
  if (!seconds) return std::optional<core::TimeSpan>();
  auto span = checked_seconds(*seconds);
  if (!span) return core::fail(std::move(span.error()));
  return std::optional<core::TimeSpan>(*span);
}

// The InvalidArg refusal of a negative, NaN or infinite value, or one of 2^64 s or more.
inline bool seconds_setting(double seconds, core::TimeSpan& out) {
  auto span = core::seconds_to_duration_checked(seconds, "");
  if (!span) {
    raise_error(span.error());
    return false;
  }
  out = *span;
  return true;
}

// A given number through the float conversion (None is a TypeError), else `absent`.
inline bool extract_f64_or(PyObject* obj, const char* name, double& out, double absent) {
  if (!obj) {
    out = absent;
    return true;
  }
  return extract_f64(obj, name, out);
}

}  // namespace tarnwick::python
