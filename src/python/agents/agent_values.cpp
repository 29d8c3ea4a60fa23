/*
 * Exposes two core values to Python as the classes AgentSpec and BearerToken. An AgentSpec comes
 * from `__new__` (an agent name parsed into a kind, plus the keyword overrides) or from the static
 * `claude_code`/`codex` constructors, and its getters read the stored core::AgentSpec. The
 * BearerToken table has no Py_tp_new entry, so its instances come from bearer_token_into_py, and
 * its text is reached through `expose()`. Each class's spec() builds its ClassSpec once from the
 * member table.
 */
#include "python/agents/agent_values.hpp"

#include "core/text.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/debug_text.hpp"
#include "python/binding/equality.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/sandbox/region.hpp"

namespace tarnwick::python {

TypeCell AgentSpecClass::cell;
TypeCell BearerTokenClass::cell;

namespace {

// ---- AgentSpec ----

const core::AgentSpec& agent(PyObject* self) { return value_of<AgentSpecClass>(self); }

// The two overrides every way of making a spec takes.
struct OverrideArgs {
  // An absent or None override leaves the field empty rather than set.
  std::optional<std::string> model;
  std::optional<std::string> cli_version;
  static constexpr auto params =
      arguments(keyword("model", &OverrideArgs::model), keyword("cli_version", &OverrideArgs::cli_version));
};

struct SpecNewArgs {
  std::string agent;
  OverrideArgs overrides;
  // `group` folds the shared override keywords into `__new__`, so `__new__` and the static
  // constructors parse model and cli_version through the same OverrideArgs definition.
  static constexpr auto params = arguments(required("agent", &SpecNewArgs::agent), group(&SpecNewArgs::overrides));
};

constexpr ArgSpec kSpecNew = arg_spec<SpecNewArgs>("__new__", "AgentSpec");

// Only kind and the two overrides are set here; every other field keeps core::AgentSpec's default.
core::AgentSpec with_overrides(core::AgentKind kind, OverrideArgs&& a) {
  core::AgentSpec spec;
  spec.kind = kind;
  spec.model = std::move(a.model);
  spec.cli_version = std::move(a.cli_version);
  return spec;
}

PyObject* spec_new(PyTypeObject* type, SpecNewArgs&& a) {
  // An unknown agent name becomes the Python exception through raise_error, and no object is made.
  auto kind = core::agent_kind::parse(a.agent);
  if (!kind) return raise_error(kind.error());
  // The object is made with the `type` that was called, so a subclass call yields an instance of
  // that subclass.
  return make_object_of<AgentSpecClass>(type, with_overrides(*kind, std::move(a.overrides)));
}

// The ignored first parameter is the unused slot of a static method, and Kind fixes the agent at
// compile time, so one template serves both static constructors.
template <core::AgentKind Kind>
PyObject* spec_of_kind(PyObject*, OverrideArgs&& a) {
  return agent_spec_into_py(with_overrides(Kind, std::move(a)));
}

PyObject* spec_agent(PyObject* self) { return to_py(core::agent_kind::name(agent(self).kind)); }
// This reports default_model(), not the raw override field.
PyObject* spec_model(PyObject* self) { return to_py(agent(self).default_model()); }
PyObject* spec_cli_version(PyObject* self) { return to_py(agent(self).cli_version); }
PyObject* spec_headless_command(PyObject* self) { return to_py(agent(self).headless_command()); }

PyObject* spec_repr(PyObject* self) {
  const core::AgentSpec& s = agent(self);
  // The agent and model are quoted with core::quoted, while the pin goes through debug::optional,
  // which also renders an absent value.
  std::string pin = debug::optional(s.cli_version);
  return to_py("AgentSpec(agent=" + core::quoted(core::agent_kind::name(s.kind)) +
               ", model=" + core::quoted(s.default_model()) + ", cli_version=" + pin + ")");
}

constexpr Member kAgentSpecSurface[] = {
    class_doc("AgentSpec(agent, *, model=None, cli_version=None)\n--\n\nOne agent to install: its name, and the "
              "two defaults a caller may override."),
    type_slot<new_entry<kSpecNew, filled_new<spec_new>>>(Py_tp_new),
    type_slot<unary_entry<spec_repr>>(Py_tp_repr),
    type_slot<richcompare_entry<value_richcompare<AgentSpecClass>>>(Py_tp_richcompare),
    type_slot<PyObject_HashNotImplemented>(Py_tp_hash),
    method<spec_of_kind<core::AgentKind::ClaudeCode>, OverrideArgs>(
        "claude_code", "Claude Code with the profile's defaults or the overrides.").as_static(),
    method<spec_of_kind<core::AgentKind::Codex>, OverrideArgs>(
        "codex", "Codex with the profile's defaults or the overrides.").as_static(),
    getter<spec_agent>("agent", "The agent: \"claude-code\" or \"codex\"."),
    getter<spec_model>("model", "The model override, or the profile's default model (an inference-profile id)."),
    getter<spec_cli_version>("cli_version", "The pinned CLI version; None means the registry's latest at build time."),
    getter<spec_headless_command>(
        "headless_command", "The exact command `prompt` runs, with '<TASK>' where the quoted task goes."),
};

// ---- BearerToken ----

const core::BearerToken& token(PyObject* self) { return value_of<BearerTokenClass>(self); }

PyObject* token_expose(PyObject* self) { return to_py(token(self).expose()); }
PyObject* token_region(PyObject* self) { return region_into_py(token(self).region()); }
PyObject* token_expires_at(PyObject* self) { return to_py(token(self).expires_at()); }
PyObject* token_repr(PyObject* self) { return to_py(token(self).repr()); }

// Unlike the AgentSpec table, this one gives no Py_tp_new entry and no comparison slots.
constexpr Member kBearerTokenSurface[] = {
    class_doc("A Bedrock bearer token, the region it was minted for, and when it stops working.\n\nIts text "
              "leaves only through `expose()`."),
    type_slot<unary_entry<token_repr>>(Py_tp_repr),
    method<token_expose>("expose", "The token text: the one way to it."),
    getter<token_expires_at>(
        "expires_at", "Effective expiry in Unix seconds: capped at the signing credentials' known expiry, and without "
        "credential-expiry metadata only an upper bound."),
    getter<token_region>("region", "The region the token was minted for."),
};

}  // namespace

const ClassSpec& AgentSpecClass::spec() {
  // This function-local static is built on the first call and reused afterwards; the object size
  // is that of Instance<core::AgentSpec>, and dealloc_entry releases it.
  static const ClassSpec s = class_spec<kAgentSpecSurface>(
      "tarnwick.AgentSpec", sizeof(Instance<core::AgentSpec>), dealloc_entry<AgentSpecClass>);
  return s;
}

const ClassSpec& BearerTokenClass::spec() {
  static const ClassSpec s = class_spec<kBearerTokenSurface>(
      "tarnwick.BearerToken", sizeof(Instance<core::BearerToken>), dealloc_entry<BearerTokenClass>);
  return s;
}

// make_object takes no type argument, unlike make_object_of in spec_new.
PyObject* agent_spec_into_py(core::AgentSpec spec) { return make_object<AgentSpecClass>(std::move(spec)); }

PyObject* bearer_token_into_py(core::BearerToken token) { return make_object<BearerTokenClass>(std::move(token)); }

}  // namespace tarnwick::python
