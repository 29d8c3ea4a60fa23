// The Python `AgentSpec` and `BearerToken` values of the coding-agent layer.
#pragma once

#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
#include "python/binding/args.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct AgentSpecClass {
  using Value = core::AgentSpec;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// Made only by the library, never from Python.
struct BearerTokenClass {
  using Value = core::BearerToken;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* agent_spec_into_py(core::AgentSpec spec);
inline PyObject* into_py(core::AgentSpec&& spec, Adl = {}) { return agent_spec_into_py(std::move(spec)); }
PyObject* bearer_token_into_py(core::BearerToken token);
inline PyObject* into_py(core::BearerToken&& token, Adl = {}) { return bearer_token_into_py(std::move(token)); }

// An `AgentSpec` argument, and a `BearerToken` one (None as nothing): the value copied out.
inline bool from_py(PyObject* obj, const char*, core::AgentSpec& out, Adl = {}) {
  return value_from_py<AgentSpecClass>(obj, out);
}
inline bool from_py(PyObject* obj, const char*, std::optional<core::BearerToken>& out, Adl = {}) {
  return value_from_py<BearerTokenClass>(obj, out);
}
// A `BearerToken` that must be given (None refused).
inline bool from_py(PyObject* obj, const char*, core::BearerToken& out, Adl = {}) {
  return value_from_py<BearerTokenClass>(obj, out);
}

}  // namespace tarnwick::python
