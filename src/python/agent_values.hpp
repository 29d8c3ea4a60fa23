// The Python `AgentSpec` and `BearerToken` values of the coding-agent layer.
#pragma once

#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
#include "python/frame.hpp"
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
inline PyObject* into_py(core::AgentSpec&& spec, Adl = {}) { return agent_spec_into_py(std::move(spec)); }
PyObject* bearer_token_into_py(core::BearerToken token);
inline PyObject* into_py(core::BearerToken&& token, Adl = {}) { return bearer_token_into_py(std::move(token)); }

// An `AgentSpec` or a `BearerToken` argument: a copy of the object's value.
bool from_py(PyObject* obj, const char* name, core::AgentSpec& out, Adl = {});
bool from_py(PyObject* obj, const char* name, core::BearerToken& out, Adl = {});
// The `token` argument of a body not yet declared by an argument struct, noted on a refusal.
bool extract_bearer_token(PyObject* obj, const char* name, std::optional<core::BearerToken>& out);

}  // namespace tarnwick::python
