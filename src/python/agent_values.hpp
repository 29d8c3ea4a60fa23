// The Python `AgentSpec` and `BearerToken` values of the coding-agent layer.
#pragma once

#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
#include "python/args.hpp"
#include "python/registry.hpp"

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
bool extract_agent_spec(PyObject* obj, const char* name, core::AgentSpec& out);
PyObject* bearer_token_into_py(core::BearerToken token);
// The `token` argument: a copy of a `BearerToken` object's value.
bool extract_bearer_token(PyObject* obj, const char* name, std::optional<core::BearerToken>& out);

// An `AgentSpec` argument, and a `BearerToken` one (None as nothing): the value copied out.
inline bool from_py(PyObject* obj, const char*, core::AgentSpec& out, Adl = {}) {
  return value_from_py<AgentSpecClass>(obj, out);
}
inline bool from_py(PyObject* obj, const char*, std::optional<core::BearerToken>& out, Adl = {}) {
  return value_from_py<BearerTokenClass>(obj, out);
}

}  // namespace tarnwick::python
