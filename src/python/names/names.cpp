/*
 * Binds two Python classes over the core name record and the file-backed name store: `NameRecord`,
 * which Python can read but not change, and `NameRegistry`, a handle on one names directory. A
 * record comes from one of three sources: the constructor, which stamps the current wall-clock
 * time and runs the core validation; `from_dict`, which first rejects anything `json.dumps` and a
 * strict JSON reader will not pass; or a sandbox's current facts, read under its lock. Registry
 * methods forward to the shared store and raise each store error as a Python exception.
 * `import_record` runs as a networked operation, so it keeps the store and the record by value
 * rather than the Python objects.
 */
#include "python/names/names.hpp"

#include "app/names/for_sandbox.hpp"
#include "app/names/import_held.hpp"
#include "app/names/state_dir.hpp"
#include "app/sandbox/held_session.hpp"
#include "core/text.hpp"
#include "edges/clock/clock.hpp"
#include "edges/system/env_text.hpp"
#include "python/binding/args.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/equality.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/binding/vocab.hpp"
#include "python/sandbox/region.hpp"
#include "python/sandbox/sandbox.hpp"
#include "python/serving/tunnel_identity.hpp"
#include "python/session/session.hpp"

namespace tarnwick::python {

TypeCell NameRecordClass::cell;
TypeCell NameRegistryClass::cell;

namespace {

// ---- NameRecord ----

const core::NameRecord& rec(PyObject* self) { return value_of<NameRecordClass>(self); }

// All five parameters are required, so the params table fills every field from the call before
// `record_new` runs.
struct RecordNewArgs {
  std::string name;
  std::string rozuzed_id;
  std::string endpoint;
  std::string agent_token;
  core::Region region = core::Region::unlisted("");
  static constexpr auto params =
      arguments(required("name", &RecordNewArgs::name), required("rozuzed_id", &RecordNewArgs::rozuzed_id),
                required("endpoint", &RecordNewArgs::endpoint), required("agent_token", &RecordNewArgs::agent_token),
                required("region", &RecordNewArgs::region));
};
// The argument spec is derived from the params table, under the method and class names given here.
constexpr ArgSpec kRecordNew = arg_spec<RecordNewArgs>("__new__", "NameRecord");

// Only the region's spelling is kept, so two `Region` objects with the same name yield equal
// records. Validation runs before any Python object exists, so a refused record raises and
// allocates nothing.
PyObject* record_new(PyTypeObject* type, RecordNewArgs&& a) {
  core::NameRecord r;
  r.name = std::move(a.name);
  r.rozuzed_id = std::move(a.rozuzed_id);
  r.endpoint = std::move(a.endpoint);
  r.agent_token = std::move(a.agent_token);
  r.region = std::string(a.region.name());
  // The timestamp is taken here and is not a constructor argument, so a record built in Python
  // always carries the moment it was made.
  r.at = edges::RuntimeClock().wall_now().seconds;
  if (auto v = r.validate(); !v) return raise_error(v.error());
  return make_object_of<NameRecordClass>(type, std::move(r));
}

// A `dict` argument, held.
struct Dict {
  Ref dict;
};

// `PyDict_Check` also admits dict subclasses; any other object sets a wrong-type error naming
// "dict" and fails the argument parse.
bool from_py(PyObject* obj, const char*, Dict& out, Adl) {
  if (!PyDict_Check(obj)) {
    set_wrong_type(obj, "dict");
    return false;
  }
  out.dict = Ref::borrow(obj);
  return true;
}

struct FromDictArgs {
  Dict record;
  static constexpr auto params = arguments(required("record", &FromDictArgs::record));
};

// One message covers both failure paths in `from_dict`: `json.dumps` refusing the dict, and its
// output failing strict JSON.
const char* kNotSerializable = "a name record dict must be JSON-serializable";

// `json.dumps(record)` as UTF-8 text; nothing (no exception left set) when it cannot be made.
std::optional<std::string> dumped(PyObject* record) {
  // Each failure falls through to an empty result: no json module leaves `text` null, a raising
  // `dumps` yields null, and a failed UTF-8 read leaves `out` empty. Because the length is taken
  // explicitly, text with embedded NUL characters is kept whole.
  PyObject* json = import_json_module();
  PyObject* text = json ? checked_call_result(PyObject_CallMethod(json, "dumps", "O", record)) : nullptr;
  Py_XDECREF(json);
  std::optional<std::string> out;
  if (text && PyUnicode_Check(text)) {
    Py_ssize_t n = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n)) out.emplace(utf8, static_cast<std::size_t>(n));
  }
  Py_XDECREF(text);
  // Whatever the json module raised is dropped, so the caller raises its own invalid-argument
  // error instead.
  PyErr_Clear();
  return out;
}

// Worked case: `{"at": float("nan")}` dumps to text containing `NaN`; the strict reader refuses
// it, `text` is reset, and the call raises the not-serializable error before `from_json` ever sees
// it.
PyObject* from_dict_body(PyObject*, FromDictArgs&& a) {
  PyObject* dict = a.record.dict.get();
  std::optional<std::string> text = dumped(dict);
  // What json.dumps writes but JSON refuses (NaN, Infinity) counts as not serializable.
  if (text) {
    core::json::Reader well_formed(*text);
    // `skip` must consume exactly one JSON value and `finish` must find nothing after it; either
    // failing counts as not serializable.
    if (!well_formed.skip() || !well_formed.finish()) text.reset();
  }
  if (!text) return raise_error(core::Error::invalid_arg(kNotSerializable));
  // Missing or ill-typed fields are caught by `from_json`, and its own error is raised unchanged.
  auto r = core::NameRecord::from_json(*text);
  if (!r) return raise_error(r.error());
  return name_record_into_py(std::move(*r));
}

// ---- the record of a sandbox's VM ----

// What the sandbox knows of its VM, read under its lock (waited for without the interpreter
// lock); the lock is free again before the record is built.
app::names::SandboxNameFacts sandbox_facts(const app::SandboxHandle& cell) {
  // Only plain data is copied into `facts`, so the guard can be dropped at return and no sandbox
  // state is referenced after the lock is free.
  core::MutexGuard guard = lock_blocking(cell->mutex(), app::held_by_parent);
  const app::Sandbox& r = cell->record();
  app::names::SandboxNameFacts facts;
  // Each fact is optional: a sandbox with no launched VM, session or client leaves those fields at
  // their defaults. Whether that is enough for a record is decided by `name_record_for_sandbox`.
  if (r.launched_vm) {
    facts.rozuzed_id = r.launched_vm->id;
    facts.endpoint = r.launched_vm->endpoint;
  }
  if (r.session) facts.session_token = r.session->agent_token();
  if (r.client) {
    facts.region = std::string(r.client->region.name());
    // The time comes from the sandbox client's own clock when it has one, not from the runtime
    // clock `record_new` uses.
    if (r.client->clock) facts.now_seconds = r.client->clock->wall_now().seconds;
  }
  facts.identity = r.tunnel_identity;
  if (r.egress_posture) facts.egress_posture = std::string(egress_posture_name(*r.egress_posture));
  return facts;
}

// A `Sandbox` argument: its cell, shared.
struct SandboxArg {
  app::SandboxHandle cell;
};

// The handle is copied, so the argument shares the sandbox's cell. Any object that is not a
// `Sandbox` returns false.
bool from_py(PyObject* obj, const char*, SandboxArg& out, Adl) {
  const app::SandboxHandle* cell = instance_value<SandboxClass>(obj);
  if (cell) out.cell = *cell;
  return cell != nullptr;
}

struct NameSandboxArgs {
  std::string name;
  SandboxArg sandbox;
  static constexpr auto params =
      arguments(required("name", &NameSandboxArgs::name), required("sandbox", &NameSandboxArgs::sandbox));
};

// The record of the VM the sandbox addresses; nothing (raised) on a refusal.
std::optional<core::NameRecord> record_for_sandbox(NameSandboxArgs&& a) {
  // `sandbox_facts` returns before `name_record_for_sandbox` runs, so the record is built without
  // the sandbox lock held.
  auto r = app::names::name_record_for_sandbox(std::move(a.name), sandbox_facts(a.sandbox.cell));
  if (!r) {
    // The exception is already set when nothing is returned, so callers only need to return null.
    raise_error(r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

PyObject* for_sandbox_body(PyObject*, NameSandboxArgs&& a) {
  auto r = record_for_sandbox(std::move(a));
  // A null result passes on the exception `record_for_sandbox` raised.
  return r ? name_record_into_py(std::move(*r)) : nullptr;
}

// The dict is made by parsing the record's own JSON, so its keys are exactly the ones `from_dict`
// accepts, and the two round-trip.
PyObject* to_dict_body(PyObject* self) { return json_loads(rec(self).to_json()); }

PyObject* record_name(PyObject* self) { return to_py(rec(self).name); }
PyObject* record_rozuzed_id(PyObject* self) { return to_py(rec(self).rozuzed_id); }
PyObject* record_endpoint(PyObject* self) { return to_py(rec(self).endpoint); }
PyObject* record_agent_token(PyObject* self) { return to_py(rec(self).agent_token); }
PyObject* record_region(PyObject* self) { return to_py(rec(self).region); }
PyObject* record_at(PyObject* self) { return to_py(rec(self).at); }
PyObject* record_egress_posture(PyObject* self) { return to_py(rec(self).egress_posture); }

// There are three outcomes: a stored identity that cannot be decoded raises, a record without one
// gives `None`, and otherwise a new identity object is returned.
PyObject* record_tunnel_identity(PyObject* self) {
  auto id = rec(self).tunnel_identity();
  if (!id) return raise_error(id.error());
  if (!*id) return none();
  return tunnel_identity_into_py(**id);
}

// Neither the endpoint nor the agent token appears in the repr, so printing a record never shows
// its credential.
PyObject* record_repr(PyObject* self) {
  const core::NameRecord& r = rec(self);
  return to_py("NameRecord(name=" + core::quoted(r.name) + ", rozuzed_id=" + core::quoted(r.rozuzed_id) +
               ", region=" + core::quoted(r.region) + ", agent_token=<redacted>)");
}

// Records compare by value but `Py_tp_hash` is set to not-implemented, so they cannot be set
// members or dict keys. `for_sandbox` and `from_dict` are static and need no instance.
constexpr Member kRecordSurface[] = {
    class_doc("NameRecord(name, rozuzed_id, endpoint, agent_token, region)\n--\n\nOne named VM: everything "
              "`Sandbox.adopt` needs, under a name."),
    type_slot<new_entry<kRecordNew, filled_new<record_new>>>(Py_tp_new),
    type_slot<unary_entry<record_repr>>(Py_tp_repr),
    type_slot<richcompare_entry<value_richcompare<NameRecordClass>>>(Py_tp_richcompare),
    type_slot<PyObject_HashNotImplemented>(Py_tp_hash),
    method<for_sandbox_body, NameSandboxArgs>(
        "for_sandbox", "A record naming the VM `sandbox` addresses \u2014 launched or adopted.").as_static(),
    method<from_dict_body, FromDictArgs>(
        "from_dict", "A record from `to_dict()` output (or a CLI registry file's JSON), checked.").as_static(),
    method<to_dict_body>(
        "to_dict", "The record as a JSON-safe dict with the camelCase keys, agent token and seed included."),
    getter<record_name>("name", "The registered name."),
    getter<record_rozuzed_id>("rozuzed_id", "The RozuzED identifier."),
    getter<record_endpoint>("endpoint", "The VM's endpoint."),
    getter<record_agent_token>("agent_token", "The VM's bearer credential."),
    getter<record_region>("region", "The region the VM runs in, as the record spells it."),
    getter<record_at>("at", "Seconds since the epoch when the name was registered."),
    getter<record_egress_posture>(
        "egress_posture", "The launch's egress posture label, or `None` when the registering process did not know it."),
    getter<record_tunnel_identity>(
        "tunnel_identity", "The VM's tunnel identity, when it was launched with `identity=True`; `None` otherwise."),
};

// ---- NameRegistry ----

const edges::FileNameStore& store(PyObject* self) { return *value_of<NameRegistryClass>(self); }

// When `state_dir` is omitted, the constructor looks up the default state directory instead.
struct RegistryNewArgs {
  std::optional<OsPath> state_dir;
  static constexpr auto params = arguments(optional("state_dir", &RegistryNewArgs::state_dir));
};
constexpr ArgSpec kRegistryNew = arg_spec<RegistryNewArgs>("__new__", "NameRegistry");

// A given `state_dir` is used byte for byte through its `OsPath` bytes. Without one, the default
// is resolved from environment variables, and a failed lookup raises before any store is made.
PyObject* registry_new(PyTypeObject* type, RegistryNewArgs&& a) {
  std::filesystem::path state_dir;
  if (a.state_dir) {
    state_dir = std::move(a.state_dir->bytes);
  } else {
    auto found = app::default_state_dir(edges::env_var_text);
    if (!found) return raise_error(found.error());
    state_dir = std::move(*found);
  }
  // The store is rooted at `names_dir(state_dir)` and held through a shared pointer to const, so
  // an operation can keep it alive after the registry object is gone.
  auto s = std::make_shared<const edges::FileNameStore>(app::names_dir(state_dir));
  return make_object_of<NameRegistryClass>(type, std::move(s));
}

struct NameArgs {
  std::string name;
  static constexpr auto params = arguments(required("name", &NameArgs::name));
};
struct RozuzedIdArgs {
  std::string rozuzed_id;
  static constexpr auto params = arguments(required("rozuzed_id", &RozuzedIdArgs::rozuzed_id));
};
struct RecordArgs {
  core::NameRecord record;
  static constexpr auto params = arguments(required("record", &RecordArgs::record));
};
struct ImportArgs {
  core::NameRecord record;
  app::SessionHolder session{app::SandboxHandle{}};
  static constexpr auto params =
      arguments(required("record", &ImportArgs::record), required("session", &ImportArgs::session));
};

// There are three outcomes: a store error raises, an absent name returns `None`, and a found
// record becomes a new `NameRecord`.
PyObject* get_body(PyObject* self, NameArgs&& a) {
  auto r = store(self).get(a.name);
  if (!r) return raise_error(r.error());
  if (!*r) return none();
  return name_record_into_py(std::move(**r));
}

PyObject* put_body(PyObject* self, RecordArgs&& a) {
  if (auto w = store(self).put(a.record); !w) return raise_error(w.error());
  return none();
}

// The first store error aborts the whole call; otherwise each record is wrapped in the order the
// store returned them.
PyObject* list_body(PyObject* self) {
  auto r = store(self).list();
  if (!r) return raise_error(r.error());
  return list_of(std::move(*r), [](core::NameRecord rec) { return name_record_into_py(std::move(rec)); });
}

// The store's bool passes through: True when a record file was removed, False when the name had
// none.
PyObject* delete_body(PyObject* self, NameArgs&& a) {
  auto r = store(self).remove(a.name);
  if (!r) return raise_error(r.error());
  return to_py(*r);
}

// The record is built as `NameRecord.for_sandbox` builds it; nothing is written on a refusal.
PyObject* register_body(PyObject* self, NameSandboxArgs&& a) {
  // A refusal while building the record returns null with the exception set, before the store is
  // touched.
  auto r = record_for_sandbox(std::move(a));
  if (!r) return nullptr;
  // A valid record can still fail to be written; the write error is then raised and the record is
  // not returned.
  if (auto w = store(self).put(*r); !w) return raise_error(w.error());
  return name_record_into_py(std::move(*r));
}

PyObject* release_by_vm_body(PyObject* self, RozuzedIdArgs&& a) {
  // The store goes to `app::release_by_vm` as a reference, and its result is returned converted to
  // Python.
  auto r = app::release_by_vm(store(self), a.rozuzed_id);
  if (!r) return raise_error(r.error());
  return to_py(*r);
}

// The store, the record and the session's holder are copied: the import outlives the call.
struct ImportRecord {
  // The registry's shared store is taken as the `app::NameStore` base, and the session holder and
  // record are moved into `with_live_session`. That call runs `import_through_session` once the
  // session is live, and its bool result tells a refresh from a fresh name.
  static Operation<core::Result<bool>> call(PyObject* self, ImportArgs&& a) {
    std::shared_ptr<const app::NameStore> shared = value_of<NameRegistryClass>(self);
    return app::with_live_session(std::move(a.session), &app::names::import_through_session, std::move(shared),
                                  std::move(a.record));
  }
};

// Not valid Unicode shows with replacement characters.
std::string directory_display(PyObject* self) { return core::utf8_lossy(store(self).directory_text()); }

PyObject* directory_body(PyObject* self) { return to_py(directory_display(self)); }
// The directory is shown through the same lossy UTF-8 text as the `directory` getter.
PyObject* registry_repr(PyObject* self) { return to_py("NameRegistry(" + core::quoted(directory_display(self)) + ")"); }

// `import_record` is registered as networked with `OnCancel::abort`, unlike the other registry
// methods, which run directly in the call.
constexpr Member kRegistrySurface[] = {
    class_doc("NameRegistry(state_dir=None)\n--\n\nThe CLI's name registry: one owner-only JSON file per name "
              "under `<state_dir>/names/`."),
    type_slot<new_entry<kRegistryNew, filled_new<registry_new>>>(Py_tp_new),
    type_slot<unary_entry<registry_repr>>(Py_tp_repr),
    method<get_body, NameArgs>("get", "The record registered as `name`, or None."),
    method<put_body, RecordArgs>("put", "Writes `record` under its own name, replacing any earlier record."),
    method<list_body>("list", "Every readable record, sorted by name."),
    method<delete_body, NameArgs>("delete", "Removes `name`; True when a record file was there."),
    method<register_body, NameSandboxArgs>("register",
                          "Registers the VM `sandbox` addresses as `name` and returns the record written."),
    method<release_by_vm_body, RozuzedIdArgs>("release_by_vm",
                               "Removes every name registered to `rozuzed_id` and returns them sorted; the step "
                               "after a terminate, so that no name outlives its VM."),
    networked<ImportRecord, ImportArgs>(
        "import_record", OnCancel::abort,
        "Registers a record this registry did not write, once its VM answered one request through `session`, "
        "which must be attached with the record's own endpoint and token. True when it refreshed a record of the "
        "same VM, False when the name was free. A name held by another VM, or by an unreadable file, is refused "
        "before any request."),
    getter<directory_body>("directory", "The names directory, `<state_dir>/names`."),
};

}  // namespace

// The spec is built once, on the first call, from the surface table; each instance is sized to
// hold a record by value.
const ClassSpec& NameRecordClass::spec() {
  static const ClassSpec s = class_spec<kRecordSurface>(
      "tarnwick.NameRecord", sizeof(Instance<core::NameRecord>), dealloc_entry<NameRecordClass>);
  return s;
}

// Each instance holds only the shared store pointer, so deallocation drops one reference, and the
// store lives on while an operation still holds it.
const ClassSpec& NameRegistryClass::spec() {
  static const ClassSpec s = class_spec<kRegistrySurface>(
      "tarnwick.NameRegistry", sizeof(Instance<NameRegistryClass::Value>), dealloc_entry<NameRegistryClass>);
  return s;
}

// The object is made with the registered class type; subclass types are only used through
// `record_new`.
PyObject* name_record_into_py(core::NameRecord record) { return make_object<NameRecordClass>(std::move(record)); }

}  // namespace tarnwick::python
