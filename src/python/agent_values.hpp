// The Python `AgentSpec` and `BearerToken` values of the coding-agent layer.
#pragma once

#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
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

}  // namespace tarnwick::python
