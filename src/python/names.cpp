/*
 * Offers two Python classes: `NameRecord`, one named VM as a value, and `NameRegistry`, a file
 * store of such records. A record comes from the constructor, which validates it and stamps the
 * wall-clock time. It can also come from `from_dict`, which round-trips the dict through
 * `json.dumps`, a strict JSON check and `from_json`. The third source is `for_sandbox`, which
 * reads the sandbox's facts under its lock and then builds the record unlocked. `NameRegistry`
 * wraps a shared const `FileNameStore` over `<state_dir>/names`, and all methods but one call it
 * synchronously. `register` writes a record built the `for_sandbox` way; `import_record` runs
 * asynchronously through a live session.
 */
#include "python/names.hpp"

#include "app/names/for_sandbox.hpp"
#include "app/names/import_held.hpp"
#include "app/names/state_dir.hpp"
#include "app/sandbox/held_session.hpp"
#include "core/text.hpp"
#include "edges/clock/clock.hpp"
#include "edges/system/env_text.hpp"
#include "python/args.hpp"
#include "python/blocking.hpp"
#include "python/convert.hpp"
#include "python/equality.hpp"
#include "python/exceptions.hpp"
#include "python/region.hpp"
#include "python/sandbox.hpp"
#include "python/session.hpp"
#include "python/surface.hpp"
#include "python/tunnel_identity.hpp"
#include "python/vocab.hpp"

namespace tarnwick::python {

TypeCell NameRecordClass::cell;
TypeCell NameRegistryClass::cell;

namespace {

// ---- NameRecord ----

const core::NameRecord& rec(PyObject* self) { return value_of<NameRecordClass>(self); }

// All five are required; `region` goes through `extract_region`, not plain string extraction.
constexpr Param kRecordNewParams[] = {
    {"name", true}, {"rozuzed_id", true}, {"endpoint", true}, {"agent_token", true}, {"region", true}};
constexpr ArgSpec kRecordNew = {"__new__", "NameRecord", kRecordNewParams};

PyObject* record_new(PyTypeObject* type, const Slots& slots) {
  core::NameRecord r;
  // `Region` needs a value before `extract_region` overwrites it.
  core::Region region = core::Region::unlisted("");
  if (!extract_string(slots[0], "name", r.name) || !extract_string(slots[1], "rozuzed_id", r.rozuzed_id) ||
      !extract_string(slots[2], "endpoint", r.endpoint) || !extract_string(slots[3], "agent_token", r.agent_token) ||
      !extract_region(slots[4], "region", region)) {
    return nullptr;
  }
  // The record keeps the region's name as text, not the `Region` value.
  r.region = std::string(region.name());
  // The caller never supplies `at`; it is the current wall-clock seconds at construction.
  r.at = edges::RuntimeClock().wall_now().seconds;
  // Validation runs once every field is set. A refusal raises and no object is made.
  if (auto v = r.validate(); !v) return raise_error(v.error());
  // Built with the `type` passed to `__new__`, so a subclass gets instances of itself.
  return make_object_of<NameRecordClass>(type, std::move(r));
}

constexpr Param kRecordParam[] = {{"record", true}};
constexpr ArgSpec kFromDict = {"from_dict", "NameRecord", kRecordParam};

const char* kNotSerializable = "a name record dict must be JSON-serializable";

// `json.dumps(record)` as UTF-8 text; nothing (no exception left set) when it cannot be made.
std::optional<std::string> dumped(PyObject* record) {
  // A failed import, a failed call or a failed UTF-8 encoding all end with an empty result.
  PyObject* json = import_json_module();
  PyObject* text = json ? checked_call_result(PyObject_CallMethod(json, "dumps", "O", record)) : nullptr;
  Py_XDECREF(json);
  std::optional<std::string> out;
  // A result that is not a `str` counts as unserializable.
  if (text && PyUnicode_Check(text)) {
    Py_ssize_t n = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n)) out.emplace(utf8, static_cast<std::size_t>(n));
  }
  Py_XDECREF(text);
  // Clearing any error here lets `from_dict` raise one invalid-argument error of its own.
  PyErr_Clear();
  return out;
}

PyObject* from_dict_body(PyObject*, const Slots& slots) {
  PyObject* dict = slots[0];
  // A non-dict raises a wrong-type error with a note naming the `record` argument.
  if (!PyDict_Check(dict)) {
    set_wrong_type(dict, "dict");
    add_argument_note("record");
    return nullptr;
  }
  std::optional<std::string> text = dumped(dict);
  // What json.dumps writes but JSON refuses (NaN, Infinity) counts as not serializable.
  if (text) {
    // `skip` then `finish` accept exactly one well-formed JSON value with nothing after it. `{"a":
    // NaN}` dumps without error but fails here.
    core::json::Reader well_formed(*text);
    if (!well_formed.skip() || !well_formed.finish()) text.reset();
  }
  if (!text) return raise_error(core::Error::invalid_arg(kNotSerializable));
  // Field checks happen in `from_json`; its refusal is raised as it comes.
  auto r = core::NameRecord::from_json(*text);
  if (!r) return raise_error(r.error());
  return name_record_into_py(std::move(*r));
}

// ---- the record of a sandbox's VM ----

// What the sandbox knows of its VM, read under its lock (waited for without the interpreter
// lock); the lock is free again before the record is built.
app::names::SandboxNameFacts sandbox_facts(PyObject* sandbox) {
  const app::SandboxHandle& cell = value_of<SandboxClass>(sandbox);
  // The wait for the sandbox mutex goes through `lock_blocking`; the guard releases it when the
  // function returns.
  core::MutexGuard guard = lock_blocking(cell->mutex());
  const app::Sandbox& r = cell->record();
  app::names::SandboxNameFacts facts;
  // Each part of the record fills its facts only when present. Missing parts stay default for
  // `name_record_for_sandbox` to accept or refuse.
  if (r.launched_vm) {
    facts.rozuzed_id = r.launched_vm->id;
    facts.endpoint = r.launched_vm->endpoint;
  }
  if (r.session) facts.session_token = r.session->agent_token();
  if (r.client) {
    facts.region = std::string(r.client->region.name());
    // `now_seconds` is set only when the client has a clock.
    if (r.client->clock) facts.now_seconds = r.client->clock->wall_now().seconds;
  }
  facts.identity = r.tunnel_identity;
  // The posture is stored by its name.
  if (r.egress_posture) facts.egress_posture = std::string(egress_posture_name(*r.egress_posture));
  return facts;
}

// The `name` and `sandbox` arguments made into the record of the sandbox's VM; nullptr
// (raised) on a refusal.
std::optional<core::NameRecord> record_for_sandbox(const Slots& slots) {
  std::string name;
  PyObject* sandbox = nullptr;
  // `sandbox` must be a `Sandbox` instance; anything else raises a type error naming it.
  if (!extract_string(slots[0], "name", name) ||
      !extract_instance(slots[1], "sandbox", class_type<SandboxClass>(), sandbox)) {
    return std::nullopt;
  }
  // The facts are read and the lock released before the record is built, so a refusal never holds
  // the sandbox lock.
  auto r = app::names::name_record_for_sandbox(std::move(name), sandbox_facts(sandbox));
  if (!r) {
    // An empty optional tells callers an error is already set.
    raise_error(r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

constexpr Param kNameSandboxParams[] = {{"name", true}, {"sandbox", true}};
constexpr ArgSpec kForSandbox = {"for_sandbox", "NameRecord", kNameSandboxParams};

PyObject* for_sandbox_body(PyObject*, const Slots& slots) {
  auto r = record_for_sandbox(slots);
  return r ? name_record_into_py(std::move(*r)) : nullptr;
}

// The dict is `json_loads` of the record's own JSON, so it has the same keys as a registry file.
PyObject* to_dict_body(PyObject* self) { return json_loads(rec(self).to_json()); }

PyObject* record_name(PyObject* self) { return to_py(rec(self).name); }
PyObject* record_rozuzed_id(PyObject* self) { return to_py(rec(self).rozuzed_id); }
PyObject* record_endpoint(PyObject* self) { return to_py(rec(self).endpoint); }
PyObject* record_agent_token(PyObject* self) { return to_py(rec(self).agent_token); }
PyObject* record_region(PyObject* self) { return to_py(rec(self).region); }
PyObject* record_at(PyObject* self) { return to_py(rec(self).at); }
PyObject* record_egress_posture(PyObject* self) { return to_py(rec(self).egress_posture); }

// The identity is parsed on every read. An error is raised, an absent identity gives None, and
// otherwise a new tunnel-identity object is returned.
PyObject* record_tunnel_identity(PyObject* self) {
  auto id = rec(self).tunnel_identity();
  if (!id) return raise_error(id.error());
  if (!*id) return none();
  return tunnel_identity_into_py(**id);
}

// The repr leaves out endpoint, time and posture, and never prints the token.
PyObject* record_repr(PyObject* self) {
  const core::NameRecord& r = rec(self);
  return to_py("NameRecord(name=" + core::quoted(r.name) + ", rozuzed_id=" + core::quoted(r.rozuzed_id) +
               ", region=" + core::quoted(r.region) + ", agent_token=<redacted>)");
}

// `for_sandbox` and `from_dict` are static, callable on the class. The all-null entry ends the
// table.
PyMethodDef g_record_methods[] = {
    {"for_sandbox", as_pycfunction(fastcall_entry<kForSandbox, for_sandbox_body>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "for_sandbox(name, sandbox)\n--\n\nA record naming the VM `sandbox` addresses \u2014 launched or adopted."},
    {"from_dict", as_pycfunction(fastcall_entry<kFromDict, from_dict_body>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dict(record)\n--\n\nA record from `to_dict()` output (or a CLI registry file's JSON), checked."},
    {"to_dict", reinterpret_cast<PyCFunction>(noargs_entry<to_dict_body>), METH_NOARGS,
     "to_dict($self)\n--\n\nThe record as a JSON-safe dict with the camelCase keys, agent token and seed "
     "included."},
    {nullptr, nullptr, 0, nullptr},
};

// Each getter builds a new Python value from the stored field on every read; there are no setters.
PyGetSetDef g_record_getset[] = {
    {"name", getter_entry, nullptr, "The registered name.", getter_closure(record_name)},
    {"rozuzed_id", getter_entry, nullptr, "The RozuzED identifier.", getter_closure(record_rozuzed_id)},
    {"endpoint", getter_entry, nullptr, "The VM's endpoint.", getter_closure(record_endpoint)},
    {"agent_token", getter_entry, nullptr, "The VM's bearer credential.", getter_closure(record_agent_token)},
    {"region", getter_entry, nullptr, "The region the VM runs in, as the record spells it.",
     getter_closure(record_region)},
    {"at", getter_entry, nullptr, "Seconds since the epoch when the name was registered.", getter_closure(record_at)},
    {"egress_posture", getter_entry, nullptr,
     "The launch's egress posture label, or `None` when the registering process did not know it.",
     getter_closure(record_egress_posture)},
    {"tunnel_identity", getter_entry, nullptr,
     "The VM's tunnel identity, when it was launched with `identity=True`; `None` otherwise.",
     getter_closure(record_tunnel_identity)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- NameRegistry ----

const edges::FileNameStore& store(PyObject* self) { return *value_of<NameRegistryClass>(self); }

// `state_dir` is optional.
constexpr Param kRegistryNewParams[] = {{"state_dir", false}};
constexpr ArgSpec kRegistryNew = {"__new__", "NameRegistry", kRegistryNewParams};

PyObject* registry_new(PyTypeObject* type, const Slots& slots) {
  std::optional<std::string> given;
  // Takes path-like input as well as `str`.
  if (!extract_opt_os_path(slots[0], "state_dir", given)) return nullptr;
  std::filesystem::path state_dir;
  if (given) {
    state_dir = *given;
  } else {
    // Without `state_dir`, the default comes from the environment through `env_var_text`; a
    // failure is raised and no registry is made.
    auto found = app::default_state_dir(edges::env_var_text);
    if (!found) return raise_error(found.error());
    state_dir = std::move(*found);
  }
  // The store is shared and const, so `import_record` can hold its own reference after the call
  // returns.
  auto s = std::make_shared<const edges::FileNameStore>(app::names_dir(state_dir));
  return make_object_of<NameRegistryClass>(type, std::move(s));
}

constexpr Param kNameParam[] = {{"name", true}};
constexpr Param kRozuzedIdParam[] = {{"rozuzed_id", true}};
constexpr Param kImportParams[] = {{"record", true}, {"session", true}};

PyObject* get_body(PyObject* self, const Slots& slots) {
  std::string_view name;
  if (!extract_str(slots[0], "name", name)) return nullptr;
  // A store error is raised; an empty answer means no record has that name and gives None.
  auto r = store(self).get(name);
  if (!r) return raise_error(r.error());
  if (!*r) return none();
  return name_record_into_py(std::move(**r));
}

PyObject* put_body(PyObject* self, const Slots& slots) {
  core::NameRecord r;
  if (!extract_name_record(slots[0], "record", r)) return nullptr;
  // `put` writes under the record's own name. A write error is raised; success returns None.
  if (auto w = store(self).put(r); !w) return raise_error(w.error());
  return none();
}

PyObject* list_body(PyObject* self) {
  auto r = store(self).list();
  if (!r) return raise_error(r.error());
  // Each record is moved into its own new `NameRecord`.
  return list_of(std::move(*r), [](core::NameRecord rec) { return name_record_into_py(std::move(rec)); });
}

PyObject* delete_body(PyObject* self, const Slots& slots) {
  std::string_view name;
  if (!extract_str(slots[0], "name", name)) return nullptr;
  auto r = store(self).remove(name);
  if (!r) return raise_error(r.error());
  // True when a record file existed and was removed.
  return to_py(*r);
}

// The record is built as `NameRecord.for_sandbox` builds it; nothing is written on a refusal.
PyObject* register_body(PyObject* self, const Slots& slots) {
  // `record_for_sandbox` has already raised on an empty result, so nullptr is passed on and
  // nothing is written.
  auto r = record_for_sandbox(slots);
  if (!r) return nullptr;
  if (auto w = store(self).put(*r); !w) return raise_error(w.error());
  return name_record_into_py(std::move(*r));
}

PyObject* release_by_vm_body(PyObject* self, const Slots& slots) {
  std::string_view id;
  if (!extract_str(slots[0], "rozuzed_id", id)) return nullptr;
  // The release runs over this registry's store; its result goes to Python as `to_py` converts it.
  auto r = app::release_by_vm(store(self), id);
  if (!r) return raise_error(r.error());
  return to_py(*r);
}

// The store, the record and the session's holder are copied: the import outlives the call.
struct ImportRecord {
  // An empty result means one of the two extractions raised.
  static Prepared<core::Result<bool>> prepare(PyObject* self, const Slots& slots) {
    core::NameRecord record;
    std::optional<app::SessionHolder> holder;
    if (!extract_name_record(slots[0], "record", record) || !extract_session(slots[1], "session", holder)) {
      return std::nullopt;
    }
    // Converting to the `NameStore` interface keeps the same shared ownership.
    std::shared_ptr<const app::NameStore> shared = value_of<NameRegistryClass>(self);
    // `with_live_session` returns the awaitable that calls `import_through_session` with the store
    // and record once the session is live.
    return app::with_live_session(std::move(*holder), &app::names::import_through_session, std::move(shared),
                                  std::move(record));
  }
  static PyObject* convert(core::Result<bool>&& r) {
    if (!r) return raise_error(r.error());
    return to_py(*r);
  }
};

// Not valid Unicode shows with replacement characters.
std::string directory_display(PyObject* self) { return core::utf8_lossy(store(self).directory_text()); }

PyObject* directory_body(PyObject* self) { return to_py(directory_display(self)); }
PyObject* registry_repr(PyObject* self) { return to_py("NameRegistry(" + core::quoted(directory_display(self)) + ")"); }

constexpr Member kRegistrySurface[] = {
    class_doc("NameRegistry(state_dir=None)\n--\n\nThe CLI's name registry: one owner-only JSON file per name "
              "under `<state_dir>/names/`."),
    type_slot<new_entry<kRegistryNew, registry_new>>(Py_tp_new),
    type_slot<unary_entry<registry_repr>>(Py_tp_repr),
    method<get_body>("get", args(kNameParam), "The record registered as `name`, or None."),
    method<put_body>("put", args(kRecordParam), "Writes `record` under its own name, replacing any earlier record."),
    method<list_body>("list", {}, "Every readable record, sorted by name."),
    method<delete_body>("delete", args(kNameParam), "Removes `name`; True when a record file was there."),
    method<register_body>("register", args(kNameSandboxParams),
                          "Registers the VM `sandbox` addresses as `name` and returns the record written."),
    method<release_by_vm_body>("release_by_vm", args(kRozuzedIdParam),
                               "Removes every name registered to `rozuzed_id` and returns them sorted; the step "
                               "after a terminate, so that no name outlives its VM."),
    networked<ImportRecord>(
        "import_record", args(kImportParams), OnCancel::abort,
        "Registers a record this registry did not write, once its VM answered one request through `session`, "
        "which must be attached with the record's own endpoint and token. True when it refreshed a record of the "
        "same VM, False when the name was free. A name held by another VM, or by an unreadable file, is refused "
        "before any request."),
    getter<directory_body>("directory", "The names directory, `<state_dir>/names`."),
};

}  // namespace

// Built by hand, not through `class_spec`. Value comparison makes two records with equal fields
// compare equal. The unhashable slot keeps records out of sets and dict keys.
const ClassSpec& NameRecordClass::spec() {
  static const ClassSpec s = {
      "tarnwick.NameRecord",
      "NameRecord(name, rozuzed_id, endpoint, agent_token, region)\n--\n\nOne named VM: everything `Sandbox.adopt` "
      "needs, under a name.",
      sizeof(Instance<core::NameRecord>),
      {slot(Py_tp_new, new_entry<kRecordNew, record_new>), slot(Py_tp_repr, unary_entry<record_repr>),
       value_richcompare_slot<NameRecordClass>(), unhashable_slot()},
      g_record_methods,
      g_record_getset,
      dealloc_entry<NameRecordClass>,
  };
  return s;
}

const ClassSpec& NameRegistryClass::spec() {
  static const ClassSpec s = class_spec<kRegistrySurface>(
      "tarnwick.NameRegistry", sizeof(Instance<NameRegistryClass::Value>), dealloc_entry<NameRegistryClass>);
  return s;
}

// Moves the record into a new `NameRecord`.
PyObject* name_record_into_py(core::NameRecord record) { return make_object<NameRecordClass>(std::move(record)); }

// Non-instances raise a type error naming `name`. The value is copied out, so `out` is independent
// of the Python object.
bool extract_name_record(PyObject* obj, const char* name, core::NameRecord& out) {
  PyObject* o = nullptr;
  if (!extract_instance(obj, name, class_type<NameRecordClass>(), o)) return false;
  out = value_of<NameRecordClass>(o);
  return true;
}

}  // namespace tarnwick::python
