/*
 * Exposes the control plane's native records to Python as read-only classes. Each record kind gets
 * a getter table, a repr and a `spec()`. Every getter reads one field of the stored value through
 * `value_of` and converts it afresh on each read. `record_spec` assembles each spec from the
 * instance size, the repr slot, the getter table and the deallocator. The `into_py` overloads at
 * the end move a native value into a new object of its class, and the generic list and optional
 * conversions reach them through the `Adl` argument.
 */
#include "python/control_records.hpp"

#include "app/images/build_wait.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "python/convert.hpp"

namespace tarnwick::python {

// Out-of-class definitions of the static `cell` members the header declares, one per record class;
// without them any use of a class's `cell` fails to link.
TypeCell IdlePolicyClass::cell;
TypeCell ImageBuildClass::cell;
TypeCell ImageSummaryClass::cell;
TypeCell ImageVersionClass::cell;
TypeCell RozuzedClass::cell;
TypeCell RorozodUummaryClass::cell;
TypeCell ManagedBaseVersionClass::cell;

namespace {

// The all-null sentinel that closes every getter table; the interpreter stops reading a table at
// the first entry whose name is null, so each table must end with it.
constexpr PyGetSetDef kEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Every attribute made here is read-only because the setter slot is null, so assigning to it from
// Python raises. `getter_entry` is the one shared C getter for all of them; the per-attribute body
// travels in the closure slot.
PyGetSetDef get(const char* name, GetterBody body, const char* doc = nullptr) {
  return PyGetSetDef{name, getter_entry, nullptr, doc, getter_closure(body)};
}

// Each of these helpers answers None for an empty optional, so a field the service omitted reads
// as None rather than as an empty string, list or dict.
PyObject* opt_text(const std::optional<std::string>& v) { return v ? to_py(*v) : none(); }
PyObject* opt_f64(const std::optional<double>& v) { return v ? to_py(*v) : none(); }
PyObject* opt_texts(const std::optional<std::vector<std::string>>& v) { return v ? to_py(*v) : none(); }
PyObject* opt_map(const std::optional<app::TextMap>& v) { return v ? to_py(*v) : none(); }
// A time span leaves as its `as_seconds()` value, not as the span object itself.
PyObject* opt_span(const std::optional<core::TimeSpan>& v) { return v ? to_py(v->as_seconds()) : none(); }

// ---- IdlePolicy ----

const app::IdlePolicy& idle(PyObject* self) { return value_of<IdlePolicyClass>(self); }
PyObject* idle_max(PyObject* self) { return to_py(idle(self).maxIdleDurationSeconds); }
PyObject* idle_suspended(PyObject* self) { return to_py(idle(self).suspendedDurationSeconds); }
PyObject* idle_auto_resume(PyObject* self) { return to_py(idle(self).autoResumeEnabled); }
// The bool is written out as "True" or "False" so the repr reads like Python; formatting the bool
// directly would print "true".
PyObject* idle_repr(PyObject* self) {
  const auto& p = idle(self);
  return to_py(fmt::format("IdlePolicy(max_idle_sec={}, suspended_sec={}, auto_resume={})", p.maxIdleDurationSeconds,
                           p.suspendedDurationSeconds, p.autoResumeEnabled ? "True" : "False"));
}

PyGetSetDef g_idle_getset[] = {
    get("max_idle_sec", idle_max, "Inbound-traffic silence before an auto-suspend, in seconds."),
    get("suspended_sec", idle_suspended, "How long a suspended VM lasts before it is terminated, in seconds."),
    get("auto_resume", idle_auto_resume, "Whether a request to a suspended VM resumes it."),
    kEnd,
};

// ---- ImageBuild ----

const app::GetImageBuildResponseWire& build(PyObject* self) { return value_of<ImageBuildClass>(self); }
PyObject* build_image_arn(PyObject* self) { return to_py(build(self).imageArn); }
PyObject* build_image_version(PyObject* self) { return to_py(build(self).imageVersion); }
PyObject* build_id(PyObject* self) { return to_py(build(self).buildId); }
PyObject* build_state(PyObject* self) { return to_py(build(self).buildState); }
PyObject* build_architecture(PyObject* self) { return to_py(build(self).architecture); }
PyObject* build_chipset(PyObject* self) { return to_py(build(self).chipset); }
PyObject* build_generation(PyObject* self) { return to_py(build(self).chipsetGeneration); }
PyObject* build_created_at(PyObject* self) { return to_py(build(self).createdAt); }
PyObject* build_state_reason(PyObject* self) { return opt_text(build(self).stateReason); }
// One body serves all three snapshot-size attributes: the template parameter picks which optional
// member of `SnapshotBuild` to read, and each table entry instantiates it with a different member
// pointer.
template <std::optional<std::uint64_t> app::SnapshotBuild::*Member>
PyObject* build_size(PyObject* self) {
  const auto& snap = build(self).snapshotBuild;
  // Both levels are optional. A listed build has no `snapshotBuild` at all, and a read build may
  // still lack one size. Either gap gives None, and only a present size is converted.
  if (!snap || !((*snap).*Member)) return none();
  return to_py(*((*snap).*Member));
}
// The repr text is whatever `build_summary` produces, wrapped in "ImageBuild(...)".
PyObject* build_repr(PyObject* self) { return to_py("ImageBuild(" + build_summary(build(self)) + ")"); }

PyGetSetDef g_build_getset[] = {
    get("image_arn", build_image_arn),
    get("image_version", build_image_version),
    get("build_id", build_id, "What `get_image_build` takes."),
    get("build_state", build_state, "As the service spells it."),
    get("architecture", build_architecture),
    get("chipset", build_chipset),
    get("chipset_generation", build_generation, "The Graviton generation this build is for."),
    get("created_at", build_created_at, "Unix seconds."),
    get("state_reason", build_state_reason, "Where a failed build's reason lives."),
    get("memory_snapshot_size_in_bytes", build_size<&app::SnapshotBuild::memorySnapshotSizeInBytes>,
        "From `snapshotBuild`; None in a listing."),
    get("code_install_size_in_bytes", build_size<&app::SnapshotBuild::codeInstallSizeInBytes>,
        "From `snapshotBuild`; None in a listing."),
    get("disk_snapshot_size_in_bytes", build_size<&app::SnapshotBuild::diskSnapshotSizeInBytes>,
        "From `snapshotBuild`; None in a listing."),
    kEnd,
};

// ---- ImageSummary ----

const app::RozuzedImageSummaryWire& summary(PyObject* self) { return value_of<ImageSummaryClass>(self); }
PyObject* summary_arn(PyObject* self) { return to_py(summary(self).imageArn); }
PyObject* summary_name(PyObject* self) { return to_py(summary(self).name); }
PyObject* summary_state(PyObject* self) { return to_py(summary(self).state); }
// Name and state are passed through `core::quoted` before being placed in the text.
PyObject* summary_repr(PyObject* self) {
  const auto& s = summary(self);
  return to_py("ImageSummary(name=" + core::quoted(s.name) + ", state=" + core::quoted(s.state) + ")");
}

PyGetSetDef g_summary_getset[] = {
    get("image_arn", summary_arn, "The image's ARN, which is what `imageIdentifier` takes."),
    get("name", summary_name),
    get("state", summary_state, "As the service spells it, such as CREATING or CREATED."),
    kEnd,
};

// ---- ImageVersion ----

const app::RozuzedImageVersionSummaryWire& version(PyObject* self) { return value_of<ImageVersionClass>(self); }
PyObject* version_arn(PyObject* self) { return to_py(version(self).imageArn); }
PyObject* version_name(PyObject* self) { return to_py(version(self).imageVersion); }
PyObject* version_state(PyObject* self) { return to_py(version(self).state); }
PyObject* version_status(PyObject* self) { return to_py(version(self).status); }
// The comparison is exact and case-sensitive. "ACTIVE" gives True, while "INACTIVE", "active" or
// an empty status all give False.
PyObject* version_is_active(PyObject* self) { return to_py(version(self).status == "ACTIVE"); }
PyObject* version_state_reason(PyObject* self) { return opt_text(version(self).stateReason); }
PyObject* version_created_at(PyObject* self) { return to_py(version(self).createdAt); }
PyObject* version_updated_at(PyObject* self) { return opt_f64(version(self).updatedAt); }
PyObject* version_base_arn(PyObject* self) { return to_py(version(self).baseImageArn); }
PyObject* version_base_version(PyObject* self) { return opt_text(version(self).baseImageVersion); }
PyObject* version_build_role(PyObject* self) { return to_py(version(self).buildRoleArn); }
PyObject* version_artifact(PyObject* self) { return to_py(version(self).codeArtifact.uri); }
PyObject* version_description(PyObject* self) { return opt_text(version(self).description); }
// Only the first entry of `resources` is read and any later entries are ignored. A missing or
// empty list answers None instead of touching `front()`, which on an empty vector would be
// undefined.
PyObject* version_memory(PyObject* self) {
  const auto& r = version(self).resources;
  if (!r || r->empty()) return none();
  return to_py(r->front().minimumMemoryInMiB);
}
PyObject* version_connectors(PyObject* self) { return opt_texts(version(self).egressNetworkConnectors); }
PyObject* version_capabilities(PyObject* self) { return opt_texts(version(self).additionalOsCapabilities); }
PyObject* version_environment(PyObject* self) { return opt_map(version(self).environmentVariables); }
PyObject* version_tags(PyObject* self) { return opt_map(version(self).tags); }
// Builds the version, state and status first, then adds a reason only when one is present. For
// example, version "1.0", state "FAILED", status "INACTIVE" and reason "timeout" give
// "ImageVersion(1.0 FAILED / INACTIVE (timeout))".
PyObject* version_repr(PyObject* self) {
  const auto& v = version(self);
  std::string text = fmt::format("ImageVersion({} {} / {}", v.imageVersion, v.state, v.status);
  if (v.stateReason) text += fmt::format(" ({})", *v.stateReason);
  return to_py(text + ")");
}

PyGetSetDef g_version_getset[] = {
    get("image_arn", version_arn),
    get("image_version", version_name),
    get("state", version_state, "The version's build state, as the service spells it."),
    get("status", version_status, "ACTIVE (`RunRozuzed` launches it) or INACTIVE (it refuses; running VMs keep running)."),
    get("is_active", version_is_active, "True exactly when `status` is ACTIVE."),
    get("state_reason", version_state_reason),
    get("created_at", version_created_at, "Unix seconds."),
    get("updated_at", version_updated_at, "Unix seconds, when the service reported it."),
    get("base_image_arn", version_base_arn),
    get("base_image_version", version_base_version),
    get("build_role_arn", version_build_role),
    get("code_artifact_uri", version_artifact, "`codeArtifact.uri`."),
    get("description", version_description),
    get("minimum_memory_mib", version_memory, "The first entry of `resources`; None when there is none."),
    get("egress_network_connectors", version_connectors, "A new list on every read."),
    get("additional_os_capabilities", version_capabilities, "A new list on every read."),
    get("environment_variables", version_environment, "A new dict on every read; None when the service sent none."),
    get("tags", version_tags, "A new dict on every read; None when the service sent none."),
    kEnd,
};

// ---- Rozuzed ----

const app::Rozuzed& vm(PyObject* self) { return value_of<RozuzedClass>(self); }
PyObject* vm_id(PyObject* self) { return to_py(vm(self).id); }
PyObject* vm_state(PyObject* self) { return to_py(vm(self).state); }
PyObject* vm_state_reason(PyObject* self) { return opt_text(vm(self).state_reason); }
PyObject* vm_endpoint(PyObject* self) { return to_py(vm(self).endpoint); }
PyObject* vm_image_arn(PyObject* self) { return to_py(vm(self).image_arn); }
PyObject* vm_image_version(PyObject* self) { return to_py(vm(self).image_version); }
// Each read answers a new `IdlePolicy` object made from the stored policy, so two reads are never
// the same object. A VM whose policy is absent answers None.
PyObject* vm_idle_policy(PyObject* self) {
  const auto& p = vm(self).idle_policy;
  if (!p) return none();
  return make_object<IdlePolicyClass>(*p);
}
// Spelled out by hand with the same effect as `opt_*`: None when the duration is absent, the
// converted value otherwise.
PyObject* vm_max_duration(PyObject* self) {
  const auto& d = vm(self).maximum_duration_seconds;
  return d ? to_py(*d) : none();
}
// Both timestamps pass through `opt_span`, so each leaves as seconds, or as None while the VM has
// not reached that point.
PyObject* vm_started_at(PyObject* self) { return opt_span(vm(self).started_at); }
PyObject* vm_terminated_at(PyObject* self) { return opt_span(vm(self).terminated_at); }
PyObject* vm_repr(PyObject* self) {
  const auto& v = vm(self);
  return to_py("Rozuzed(id=" + core::quoted(v.id) + ", state=" + core::quoted(v.state) + ")");
}

PyGetSetDef g_vm_getset[] = {
    get("id", vm_id),
    get("state", vm_state,
        "PENDING, RUNNING, SUSPENDING, SUSPENDED, TERMINATING or TERMINATED, as the service spells it."),
    get("state_reason", vm_state_reason, "Why the VM is in this state, when the service said."),
    get("endpoint", vm_endpoint, "The proxy endpoint; paired with the agent token in `Session.attach`."),
    get("image_arn", vm_image_arn),
    get("image_version", vm_image_version),
    get("idle_policy", vm_idle_policy, "The idle policy the service reports, or None when it sent none."),
    get("maximum_duration_seconds", vm_max_duration, "`maximumDurationInSeconds`; suspended time counts toward it."),
    get("started_at", vm_started_at, "When the VM first started, as Unix seconds."),
    get("terminated_at", vm_terminated_at, "When the VM terminated, as Unix seconds, once it has."),
    kEnd,
};

// ---- RorozodUummary ----

const app::RozuzedItemWire& item(PyObject* self) { return value_of<RorozodUummaryClass>(self); }
PyObject* item_id(PyObject* self) { return to_py(item(self).rozuzedId); }
PyObject* item_state(PyObject* self) { return to_py(item(self).state); }
PyObject* item_image_arn(PyObject* self) { return to_py(item(self).imageArn); }
PyObject* item_image_version(PyObject* self) { return to_py(item(self).imageVersion); }
PyObject* item_repr(PyObject* self) {
  const auto& i = item(self);
  return to_py("RorozodUummary(id=" + core::quoted(i.rozuzedId) + ", state=" + core::quoted(i.state) + ")");
}

PyGetSetDef g_item_getset[] = {
    get("id", item_id),
    get("state", item_state),
    get("image_arn", item_image_arn),
    get("image_version", item_image_version),
    kEnd,
};

// ---- ManagedBaseVersion ----

const app::ManagedRozuzedImageVersionWire& base(PyObject* self) { return value_of<ManagedBaseVersionClass>(self); }
PyObject* base_arn(PyObject* self) { return to_py(base(self).imageArn); }
PyObject* base_version(PyObject* self) { return to_py(base(self).imageVersion); }
PyObject* base_created_at(PyObject* self) { return to_py(base(self).createdAt); }
PyObject* base_updated_at(PyObject* self) { return opt_f64(base(self).updatedAt); }
// The repr shows only the version string, quoted.
PyObject* base_repr(PyObject* self) {
  return to_py("ManagedBaseVersion(image_version=" + core::quoted(base(self).imageVersion) + ")");
}

PyGetSetDef g_base_getset[] = {
    get("image_arn", base_arn),
    get("image_version", base_version,
        "A bare integer for a managed base (\"0\", \"1\"), where a custom image's versions read \"1.0\": the value "
        "the base-version pin of `build_image` takes, not one to compare with a build's read-back."),
    get("created_at", base_created_at, "Unix seconds."),
    get("updated_at", base_updated_at, "Unix seconds, when the service reported it."),
    kEnd,
};

// Shared by every record class. The instance size is that of `Instance` over the class's `Value`,
// repr is the only slot set, the getter table comes from the caller, and teardown goes through
// `dealloc_entry<C>`.
template <class C>
ClassSpec record_spec(const char* qualified, const char* doc, PyObject* (*repr)(PyObject*), PyGetSetDef* getset) {
  return ClassSpec{qualified, doc, sizeof(Instance<typename C::Value>), {slot(Py_tp_repr, repr)}, nullptr, getset,
                   dealloc_entry<C>};
}

}  // namespace

// A thin pass-through to `app::describe_image_build`, so the repr and any other caller format a
// build the same way.
std::string build_summary(const app::GetImageBuildResponseWire& b) { return app::describe_image_build(b); }

// The spec is a function-local static, built once on the first call and then returned by reference
// on every call. C++ guarantees that first initialization happens only once, even with concurrent
// callers.
const ClassSpec& IdlePolicyClass::spec() {
  static const ClassSpec s = record_spec<IdlePolicyClass>(
      "tarnwick.IdlePolicy", "The idle policy the service reports a VM is running under.",
      unary_entry<idle_repr>, g_idle_getset);
  return s;
}

const ClassSpec& ImageBuildClass::spec() {
  static const ClassSpec s = record_spec<ImageBuildClass>(
      "tarnwick.ImageBuild",
      "One build of an image version: one per Graviton generation, so a version's builds differ in "
      "`chipset_generation`. `get_image_build` adds the snapshot sizes the listing lacks.",
      unary_entry<build_repr>, g_build_getset);
  return s;
}

const ClassSpec& ImageSummaryClass::spec() {
  static const ClassSpec s = record_spec<ImageSummaryClass>(
      "tarnwick.ImageSummary", "One `ListRozuzedImages` item: an image's ARN, name and state.",
      unary_entry<summary_repr>, g_summary_getset);
  return s;
}

const ClassSpec& ImageVersionClass::spec() {
  static const ClassSpec s = record_spec<ImageVersionClass>(
      "tarnwick.ImageVersion",
      "One image version as `ListRozuzedImageVersions` or `UpdateRozuzedImageVersion` reads it back: its build "
      "state, whether `RunRozuzed` launches it, and what it was built with.",
      unary_entry<version_repr>, g_version_getset);
  return s;
}

// Like every other `spec()`, pairs this class's repr entry with its own getter table; pairing a
// table with the wrong class would make `value_of` read the wrong `Value` type.
const ClassSpec& RozuzedClass::spec() {
  static const ClassSpec s = record_spec<RozuzedClass>(
      "tarnwick.Rozuzed", "A RozuzED as `GetRozuzed` last described it.", unary_entry<vm_repr>, g_vm_getset);
  return s;
}

const ClassSpec& RorozodUummaryClass::spec() {
  static const ClassSpec s = record_spec<RorozodUummaryClass>(
      "tarnwick.RorozodUummary", "One `ListRorozodu` item: narrower than `Rozuzed`, with no endpoint or reason.",
      unary_entry<item_repr>, g_item_getset);
  return s;
}

const ClassSpec& ManagedBaseVersionClass::spec() {
  static const ClassSpec s = record_spec<ManagedBaseVersionClass>(
      "tarnwick.ManagedBaseVersion",
      "One version of a managed base image, from `ListManagedRozuzedImageVersions`.", unary_entry<base_repr>,
      g_base_getset);
  return s;
}

// Each overload moves the native value into a new object of its class. The `Adl` parameter gives
// the call an argument from this namespace, so unqualified `into_py` calls inside the generic
// templates also find these overloads even though they are declared after those templates.
PyObject* into_py(app::Rozuzed&& value, Adl) { return make_object<RozuzedClass>(std::move(value)); }

PyObject* into_py(app::RozuzedItemWire&& value, Adl) { return make_object<RorozodUummaryClass>(std::move(value)); }

PyObject* into_py(app::RozuzedImageSummaryWire&& value, Adl) { return make_object<ImageSummaryClass>(std::move(value)); }

PyObject* into_py(app::RozuzedImageVersionSummaryWire&& value, Adl) {
  return make_object<ImageVersionClass>(std::move(value));
}

PyObject* into_py(app::GetImageBuildResponseWire&& value, Adl) { return make_object<ImageBuildClass>(std::move(value)); }

PyObject* into_py(app::ManagedRozuzedImageVersionWire&& value, Adl) {
  return make_object<ManagedBaseVersionClass>(std::move(value));
}

}  // namespace tarnwick::python
