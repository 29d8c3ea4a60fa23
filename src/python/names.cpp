#include "python/names.hpp"

#include "app/names/state_dir.hpp"
#include "core/text.hpp"
#include "edges/clock/clock.hpp"
#include "edges/system/env_text.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/equality.hpp"
#include "python/exceptions.hpp"
#include "python/region.hpp"
#include "python/tunnel_identity.hpp"

namespace tarnwick::python {

TypeCell NameRecordClass::cell;
TypeCell NameRegistryClass::cell;

namespace {

// ---- NameRecord ----

const core::NameRecord& rec(PyObject* self) { return value_of<NameRecordClass>(self); }

constexpr Param kRecordNewParams[] = {
    {"name", true}, {"rozuzed_id", true}, {"endpoint", true}, {"agent_token", true}, {"region", true}};
constexpr ArgSpec kRecordNew = {"__new__", "NameRecord", kRecordNewParams};

PyObject* record_new(PyTypeObject* type, const Slots& slots) {
  core::NameRecord r;
  core::Region region = core::Region::unlisted("");
  if (!extract_string(slots[0], "name", r.name) || !extract_string(slots[1], "rozuzed_id", r.rozuzed_id) ||
      !extract_string(slots[2], "endpoint", r.endpoint) || !extract_string(slots[3], "agent_token", r.agent_token) ||
      !extract_region(slots[4], "region", region)) {
    return nullptr;
  }
  r.region = std::string(region.name());
  r.at = edges::RuntimeClock().wall_now().seconds;
  if (auto v = r.validate(); !v) return raise_error(v.error());
  return make_object_of<NameRecordClass>(type, std::move(r));
}

constexpr Param kRecordParam[] = {{"record", true}};
constexpr ArgSpec kFromDict = {"from_dict", "NameRecord", kRecordParam};

const char* kNotSerializable = "a name record dict must be JSON-serializable";

// `json.dumps(record)` as UTF-8 text; nothing (no exception left set) when it cannot be made.
std::optional<std::string> dumped(PyObject* record) {
  PyObject* json = import_json_module();
  PyObject* text = json ? checked_call_result(PyObject_CallMethod(json, "dumps", "O", record)) : nullptr;
  Py_XDECREF(json);
  std::optional<std::string> out;
  if (text && PyUnicode_Check(text)) {
    Py_ssize_t n = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n)) out.emplace(utf8, static_cast<std::size_t>(n));
  }
  Py_XDECREF(text);
  PyErr_Clear();
  return out;
}

PyObject* from_dict_body(PyObject*, const Slots& slots) {
  PyObject* dict = slots[0];
  if (!PyDict_Check(dict)) {
    set_wrong_type(dict, "dict");
    add_argument_note("record");
    return nullptr;
  }
  std::optional<std::string> text = dumped(dict);
  // What json.dumps writes but JSON refuses (NaN, Infinity) counts as not serializable.
  if (text) {
    core::json::Reader well_formed(*text);
    if (!well_formed.skip() || !well_formed.finish()) text.reset();
  }
  if (!text) return raise_error(core::Error::invalid_arg(kNotSerializable));
  auto r = core::NameRecord::from_json(*text);
  if (!r) return raise_error(r.error());
  return name_record_into_py(std::move(*r));
}

PyObject* to_dict_body(PyObject* self) { return json_loads(rec(self).to_json()); }

PyObject* record_name(PyObject* self) { return to_py(rec(self).name); }
PyObject* record_rozuzed_id(PyObject* self) { return to_py(rec(self).rozuzed_id); }
PyObject* record_endpoint(PyObject* self) { return to_py(rec(self).endpoint); }
PyObject* record_agent_token(PyObject* self) { return to_py(rec(self).agent_token); }
PyObject* record_region(PyObject* self) { return to_py(rec(self).region); }
PyObject* record_at(PyObject* self) { return to_py(rec(self).at); }
PyObject* record_egress_posture(PyObject* self) { return to_py(rec(self).egress_posture); }

PyObject* record_tunnel_identity(PyObject* self) {
  auto id = rec(self).tunnel_identity();
  if (!id) return raise_error(id.error());
  if (!*id) return none();
  return tunnel_identity_into_py(**id);
}

PyObject* record_repr(PyObject* self) {
  const core::NameRecord& r = rec(self);
  return to_py("NameRecord(name=" + core::quoted(r.name) + ", rozuzed_id=" + core::quoted(r.rozuzed_id) +
               ", region=" + core::quoted(r.region) + ", agent_token=<redacted>)");
}

PyMethodDef g_record_methods[] = {
    {"from_dict", as_pycfunction(fastcall_entry<kFromDict, from_dict_body>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dict(record)\n--\n\nA record from `to_dict()` output (or a CLI registry file's JSON), checked."},
    {"to_dict", reinterpret_cast<PyCFunction>(noargs_entry<to_dict_body>), METH_NOARGS,
     "to_dict($self)\n--\n\nThe record as a JSON-safe dict with the camelCase keys, agent token and seed "
     "included."},
    {nullptr, nullptr, 0, nullptr},
};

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

constexpr Param kRegistryNewParams[] = {{"state_dir", false}};
constexpr ArgSpec kRegistryNew = {"__new__", "NameRegistry", kRegistryNewParams};

PyObject* registry_new(PyTypeObject* type, const Slots& slots) {
  std::optional<std::string> given;
  if (!extract_opt_os_path(slots[0], "state_dir", given)) return nullptr;
  std::filesystem::path state_dir;
  if (given) {
    state_dir = *given;
  } else {
    auto found = app::default_state_dir(edges::env_var_text);
    if (!found) return raise_error(found.error());
    state_dir = std::move(*found);
  }
  auto s = std::make_shared<const edges::FileNameStore>(app::names_dir(state_dir));
  return make_object_of<NameRegistryClass>(type, std::move(s));
}

constexpr Param kNameParam[] = {{"name", true}};
constexpr ArgSpec kGet = {"get", "NameRegistry", kNameParam};
constexpr ArgSpec kDelete = {"delete", "NameRegistry", kNameParam};
constexpr ArgSpec kPut = {"put", "NameRegistry", kRecordParam};
constexpr Param kRozuzedIdParam[] = {{"rozuzed_id", true}};
constexpr ArgSpec kReleaseByVm = {"release_by_vm", "NameRegistry", kRozuzedIdParam};

PyObject* get_body(PyObject* self, const Slots& slots) {
  std::string_view name;
  if (!extract_str(slots[0], "name", name)) return nullptr;
  auto r = store(self).get(name);
  if (!r) return raise_error(r.error());
  if (!*r) return none();
  return name_record_into_py(std::move(**r));
}

PyObject* put_body(PyObject* self, const Slots& slots) {
  core::NameRecord r;
  if (!extract_name_record(slots[0], "record", r)) return nullptr;
  if (auto w = store(self).put(r); !w) return raise_error(w.error());
  return none();
}

PyObject* list_body(PyObject* self) {
  auto r = store(self).list();
  if (!r) return raise_error(r.error());
  return list_of(std::move(*r), [](core::NameRecord rec) { return name_record_into_py(std::move(rec)); });
}

PyObject* delete_body(PyObject* self, const Slots& slots) {
  std::string_view name;
  if (!extract_str(slots[0], "name", name)) return nullptr;
  auto r = store(self).remove(name);
  if (!r) return raise_error(r.error());
  return to_py(*r);
}

PyObject* release_by_vm_body(PyObject* self, const Slots& slots) {
  std::string_view id;
  if (!extract_str(slots[0], "rozuzed_id", id)) return nullptr;
  auto r = app::release_by_vm(store(self), id);
  if (!r) return raise_error(r.error());
  return to_py(*r);
}

// Not valid Unicode shows with replacement characters.
std::string directory_display(PyObject* self) { return core::utf8_lossy(store(self).directory_text()); }

PyObject* directory_body(PyObject* self) { return to_py(directory_display(self)); }
PyObject* registry_repr(PyObject* self) { return to_py("NameRegistry(" + core::quoted(directory_display(self)) + ")"); }

PyMethodDef g_registry_methods[] = {
    {"get", as_pycfunction(fastcall_entry<kGet, get_body>), METH_FASTCALL | METH_KEYWORDS,
     "get($self, name)\n--\n\nThe record registered as `name`, or None."},
    {"put", as_pycfunction(fastcall_entry<kPut, put_body>), METH_FASTCALL | METH_KEYWORDS,
     "put($self, record)\n--\n\nWrites `record` under its own name, replacing any earlier record."},
    {"list", reinterpret_cast<PyCFunction>(noargs_entry<list_body>), METH_NOARGS,
     "list($self)\n--\n\nEvery readable record, sorted by name."},
    {"delete", as_pycfunction(fastcall_entry<kDelete, delete_body>), METH_FASTCALL | METH_KEYWORDS,
     "delete($self, name)\n--\n\nRemoves `name`; True when a record file was there."},
    {"release_by_vm", as_pycfunction(fastcall_entry<kReleaseByVm, release_by_vm_body>), METH_FASTCALL | METH_KEYWORDS,
     "release_by_vm($self, rozuzed_id)\n--\n\nRemoves every name registered to `rozuzed_id` and returns them "
     "sorted; the step after a terminate, so that no name outlives its VM."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_registry_getset[] = {
    {"directory", getter_entry, nullptr, "The names directory, `<state_dir>/names`.", getter_closure(directory_body)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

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
  static const ClassSpec s = {
      "tarnwick.NameRegistry",
      "NameRegistry(state_dir=None)\n--\n\nThe registry of named VMs: one owner-only JSON file per name under "
      "`<state_dir>/names`, shared with the command-line tool.",
      sizeof(Instance<NameRegistryClass::Value>),
      {slot(Py_tp_new, new_entry<kRegistryNew, registry_new>), slot(Py_tp_repr, unary_entry<registry_repr>)},
      g_registry_methods,
      g_registry_getset,
      dealloc_entry<NameRegistryClass>,
  };
  return s;
}

PyObject* name_record_into_py(core::NameRecord record) { return make_object<NameRecordClass>(std::move(record)); }

bool extract_name_record(PyObject* obj, const char* name, core::NameRecord& out) {
  PyObject* o = nullptr;
  if (!extract_instance(obj, name, class_type<NameRecordClass>(), o)) return false;
  out = value_of<NameRecordClass>(o);
  return true;
}

}  // namespace tarnwick::python
