/*
 * Exposes the Python `ControlPlane` class and the module function `core_version`. Each method
 * parses its keywords into an argument struct through that struct's `params`. A small `call` then
 * hands the instance's client and the moved arguments to one app-layer operation. `Create` builds
 * the client from a region, and every later call reads it back from the instance. Calls typed
 * `Checked` first validate durations or status text and return a failure before any operation
 * starts; the others return the operation as it is. `kSurface` ties each call to a Python name, a
 * cancel policy and a docstring, and `spec` builds the class from that table once.
 */
#include "python/control_plane.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/control/image_admin.hpp"
#include "app/control/lifecycle.hpp"
#include "core/text.hpp"
#include "core/time_span.hpp"
#include "edges/control/signed_transport.hpp"
#include "python/control_records.hpp"
#include "python/convert.hpp"
#include "python/durations.hpp"
#include "python/exceptions.hpp"
#include "python/module.hpp"
#include "python/region.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

// The single definition of the class's `TypeCell`; the header only declares it.
TypeCell ControlPlaneClass::cell;

namespace {

// Every operation takes its own counted reference to the client.
app::ClientPtr client_of(PyObject* self) { return value_of<ControlPlaneClass>(self); }

// ---- arguments ----

struct RegionArgs {
  // Only `Create` reads this struct, and it moves the region straight into
  // `build_control_context`.
  core::Region region = core::Region::unlisted("");
  // Every argument struct follows this shape: `params` names the Python keyword of each field,
  // marks it `required` or `keyword`, and gives a default's display text where there is one.
  static constexpr auto params = arguments(required("region", &RegionArgs::region));
};

struct IdArgs {
  std::string rozuzed_id;
  static constexpr auto params = arguments(required("rozuzed_id", &IdArgs::rozuzed_id));
};

// Both filters are optional, and absent ones reach `list_rorozodu` as empty optionals. Either can
// be given without the other.
struct ListArgs {
  std::optional<std::string> image_identifier;
  std::optional<std::string> image_version;
  static constexpr auto params = arguments(keyword("image_identifier", &ListArgs::image_identifier),
                                           keyword("image_version", &ListArgs::image_version));
};

struct WaitArgs {
  std::string rozuzed_id;
  std::vector<std::string> wanted;
  // Optional only at parsing. `WaitForState::call` turns an absent `fail_on` into an empty list,
  // so leaving it out and passing `[]` behave the same.
  std::optional<std::vector<std::string>> fail_on;
  // Both durations are kept as plain seconds here. `WaitForState::call` checks them with
  // `checked_seconds`, so a rejected value fails there and not while parsing.
  double timeout = 300.0;
  double poll_interval = 5.0;
  static constexpr auto params =
      arguments(required("rozuzed_id", &WaitArgs::rozuzed_id), required("wanted", &WaitArgs::wanted),
                keyword("fail_on", &WaitArgs::fail_on), keyword("timeout", &WaitArgs::timeout, "300.0"),
                keyword("poll_interval", &WaitArgs::poll_interval, "5.0"));
};

struct IdentifierArgs {
  std::string identifier;
  static constexpr auto params = arguments(required("identifier", &IdentifierArgs::identifier));
};

struct DeleteArgs {
  std::string identifier;
  // No parser defaults: when `attempts` or `backoff` is absent, `DeleteImage::call` falls back to
  // `kDeleteAttempts` or `kDeleteBackoff`.
  std::optional<std::uint32_t> attempts;
  std::optional<double> backoff;
  static constexpr auto params = arguments(required("identifier", &DeleteArgs::identifier),
                                           keyword("attempts", &DeleteArgs::attempts),
                                           keyword("backoff", &DeleteArgs::backoff));
};

struct VersionArgs {
  std::string identifier;
  std::string version;
  static constexpr auto params =
      arguments(required("identifier", &VersionArgs::identifier), required("version", &VersionArgs::version));
};

// `status` stays text here; `SetImageVersionStatus` parses it before any request.
struct StatusArgs {
  std::string identifier;
  std::string version;
  std::string status;
  static constexpr auto params =
      arguments(required("identifier", &StatusArgs::identifier), required("version", &StatusArgs::version),
                required("status", &StatusArgs::status));
};

struct BuildArgs {
  std::string identifier;
  std::string version;
  std::string build_id;
  static constexpr auto params =
      arguments(required("identifier", &BuildArgs::identifier), required("version", &BuildArgs::version),
                required("build_id", &BuildArgs::build_id));
};

// ---- construction ----

struct Create {
  // The leading `PyObject*` is unnamed and unused, because the client is built from the region
  // alone.
  static Operation<core::Result<app::ClientPtr>> call(PyObject*, RegionArgs&& a) {
    return edges::build_control_context(std::move(a.region));
  }
};

// ---- rozuzED administration ----

struct Get {
  static Operation<core::Result<app::Rozuzed>> call(PyObject* self, IdArgs&& a) {
    return app::get_rozuzed(client_of(self), std::move(a.rozuzed_id));
  }
};

struct List {
  static Operation<core::Result<std::vector<app::RozuzedItemWire>>> call(PyObject* self, ListArgs&& a) {
    return app::list_rorozodu(client_of(self), std::move(a.image_identifier), std::move(a.image_version));
  }
};

// One `call` serves all three transitions. The template argument is the app function taking the
// client and the id, so `Suspend`, `Resume` and `Terminate` differ only in which function they
// forward to.
template <Operation<core::Result<void>> (*Transition)(app::ClientPtr, std::string)>
struct Lifecycle {
  static Operation<core::Result<void>> call(PyObject* self, IdArgs&& a) {
    return Transition(client_of(self), std::move(a.rozuzed_id));
  }
};
using Suspend = Lifecycle<app::suspend_rozuzed>;
using Resume = Lifecycle<app::resume_rozuzed>;
using Terminate = Lifecycle<app::terminate_rozuzed>;

struct WaitForState {
  // `Checked` rather than `Operation`, because this call can fail before the wait begins. An
  // invalid duration becomes a failed result and `wait_for_state` is never called.
  static Checked<core::Result<app::Rozuzed>> call(PyObject* self, WaitArgs&& a) {
    // The poll interval is checked first, so when both are bad the message names it.
    auto poll = checked_seconds(a.poll_interval);
    if (!poll) return core::fail(std::move(poll.error()));
    auto timeout = checked_seconds(a.timeout);
    if (!timeout) return core::fail(std::move(timeout.error()));
    // The checked timeout is passed before the poll interval, the reverse of the order they were
    // checked in. A missing `fail_on` arrives as an empty list.
    return app::wait_for_state(client_of(self), std::move(a.rozuzed_id), std::move(a.wanted),
                               std::move(a.fail_on).value_or(std::vector<std::string>{}), *timeout, *poll);
  }
};

// ---- image administration ----

struct ListImages {
  static Operation<core::Result<std::vector<app::RozuzedImageSummaryWire>>> call(PyObject* self, NoArgs&&) {
    return app::list_all_images(client_of(self));
  }
};

struct ListImageVersions {
  static Operation<core::Result<std::vector<app::RozuzedImageVersionSummaryWire>>> call(PyObject* self,
                                                                                        IdentifierArgs&& a) {
    return app::list_all_image_versions(client_of(self), std::move(a.identifier));
  }
};

struct ListImageBuilds {
  static Operation<core::Result<std::vector<app::GetImageBuildResponseWire>>> call(PyObject* self, VersionArgs&& a) {
    return app::list_all_image_builds(client_of(self), std::move(a.identifier), std::move(a.version));
  }
};

struct GetImageBuild {
  static Operation<core::Result<app::GetImageBuildResponseWire>> call(PyObject* self, BuildArgs&& a) {
    return app::get_image_build(client_of(self), std::move(a.identifier), std::move(a.version),
                                std::move(a.build_id));
  }
};

struct SetImageVersionStatus {
  static Checked<core::Result<app::RozuzedImageVersionSummaryWire>> call(PyObject* self, StatusArgs&& a) {
    // An unknown status spelling fails here, so `update_image_version_status` is only reached with
    // a parsed status.
    auto status = core::image_version_status::parse(a.status);
    if (!status) return core::fail(std::move(status.error()));
    return app::update_image_version_status(client_of(self), std::move(a.identifier), std::move(a.version), *status);
  }
};

// The teardown's figures: 20 attempts, 15 s apart.
constexpr std::uint32_t kDeleteAttempts = 20;
constexpr core::TimeSpan kDeleteBackoff{15, 0};

struct DeleteImage {
  static Checked<bool> call(PyObject* self, DeleteArgs&& a) {
    // `backoff` is optional, so the checked value is an optional too. An absent backoff stays
    // absent, while a value `checked_seconds` rejects fails before the delete starts.
    auto backoff = checked_seconds(a.backoff);
    if (!backoff) return core::fail(std::move(backoff.error()));
    // Each fallback applies on its own. With neither keyword the delete uses 20 attempts and
    // `kDeleteBackoff`, while `attempts=3` alone gives 3 attempts that still use `kDeleteBackoff`.
    return app::delete_image(client_of(self), std::move(a.identifier), a.attempts.value_or(kDeleteAttempts),
                             backoff->value_or(kDeleteBackoff));
  }
};

// ---- slots and getters ----

PyObject* repr_body(PyObject* self) {
  // The region's name goes through `core::quoted`, so the repr shows it as quoted text inside the
  // parentheses.
  return to_py("ControlPlane(region=" + core::quoted(client_of(self)->region.name()) + ")");
}

// Converts the client's region each time the getter is read; nothing is cached on the instance.
PyObject* region_body(PyObject* self) { return region_into_py(client_of(self)->region); }

// ---- the surface ----

// Aborted when cancelled: reads, waits and listings. Run to their end: changes of a VM's,
// an image's or a version's lifecycle, which abandoned halfway would leave an unknown state.
constexpr OnCancel kAbort = OnCancel::abort;
constexpr OnCancel kToEnd = OnCancel::run_to_end;

// The class's whole Python surface: the constructor, the repr slot and the `region` getter, then
// the networked methods. Each networked entry has a name, a cancel policy from the two constants
// above and a docstring. Where an entry has a second string, that string describes what cancelling
// it does.
constexpr Member kSurface[] = {
    constructor<Create, ControlPlaneClass, RegionArgs>(
        "RozuzED lifecycle by ID (get, list, suspend, resume, terminate, and wait) and image administration (list, "
        "delete, versions and their status, builds).\n\n"
        "It holds no lifecycle state, so it checks nothing a `Sandbox` would (STATE-5, STATE-7): every call goes to "
        "the service as asked. It is for a process that has only an identifier."),
    type_slot<unary_entry<repr_body>>(Py_tp_repr),
    getter<region_body>("region", "The region this plane addresses."),
    networked<Get, IdArgs>("get", kAbort, "`GetRozuzed`."),
    networked<List, ListArgs>("list", kAbort, "`ListRorozodu`, every page, optionally narrowed to one image and version."),
    networked<Suspend, IdArgs>("suspend", kToEnd, "`SuspendRozuzed`. Returns once accepted; `wait_for_state` for SUSPENDED.",
                               "A lifecycle call: cancelling the awaitable leaves the request running to its answer."),
    networked<Resume, IdArgs>("resume", kToEnd,
                              "`ResumeRozuzed`. Returns once accepted; `wait_for_state` for RUNNING. A VM that ended "
                              "before the resume, whatever ended it, raises `WindowClosedError` (STATE-12).",
                              "A lifecycle call, as `suspend_async` is."),
    networked<Terminate, IdArgs>("terminate", kToEnd,
                                 "`TerminateRozuzed`. Returns once accepted; `wait_for_state` for TERMINATED.",
                                 "A lifecycle call, as `suspend_async` is."),
    networked<WaitForState, WaitArgs>("wait_for_state", kAbort,
                                      "Polls `GetRozuzed` until the state is one of `wanted`. Reaching one of `fail_on` "
                                      "first raises `LaunchDiedError` naming the state and `stateReason`; running past "
                                      "`timeout` raises `TimeoutError`.",
                                      "Cancelling it stops the polling and touches no VM."),
    networked<ListImages>("list_images", kAbort, "`ListRozuzedImages`, every page: every image of the account and region."),
    networked<DeleteImage, DeleteArgs>("delete_image", kToEnd,
                                       "The best-effort delete a teardown uses: the image's extra versions, then the "
                                       "image, retried while the service refuses (20 attempts 15 s apart unless told "
                                       "otherwise). True once deleted, False when every attempt failed.",
                                       "Cancelling it leaves the deletion and its retries running."),
    networked<ListImageVersions, IdentifierArgs>("list_image_versions", kAbort,
                                                 "`ListRozuzedImageVersions`, every page: every version of one image "
                                                 "with its status and build configuration."),
    networked<SetImageVersionStatus, StatusArgs>(
        "set_image_version_status", kToEnd,
        "`UpdateRozuzedImageVersion` to ACTIVE or INACTIVE, proven by the read-back, which is returned. INACTIVE is "
        "the non-destructive retire: `RunRozuzed` refuses the version, running VMs keep running.",
        "Cancelling it leaves the update running to its read-back."),
    networked<ListImageBuilds, VersionArgs>("list_image_builds", kAbort,
                                            "`ListRozuzedImageBuilds`, every page: the builds of one version, one per "
                                            "Graviton generation."),
    networked<GetImageBuild, BuildArgs>("get_image_build", kAbort,
                                        "`GetRozuzedImageBuild`: one build, with the snapshot sizes the listing does "
                                        "not carry."),
};

// Takes no instance and ignores its argument; it only converts `kVersion` to Python text.
PyObject* core_version_body(PyObject*) { return to_py(kVersion); }

// A table separate from `kSurface`, turned into module-level functions rather than class members.
constexpr Member kModuleSurface[] = {
    method<core_version_body>("core_version", "The core's version text."),
};

}  // namespace

// Built once, on the first call, from `kSurface`. It names the type `tarnwick.ControlPlane`, sizes
// each instance to hold one `app::ClientPtr`, and uses `dealloc_entry<ControlPlaneClass>` as its
// deallocator.
const ClassSpec& ControlPlaneClass::spec() {
  static const ClassSpec s = class_spec<kSurface>("tarnwick.ControlPlane", sizeof(Instance<app::ClientPtr>),
                                                  dealloc_entry<ControlPlaneClass>);
  return s;
}

// Points at the first entry of the function table built from `kModuleSurface`.
PyMethodDef* core_version_def() { return module_functions<kModuleSurface>().data(); }

}  // namespace tarnwick::python
