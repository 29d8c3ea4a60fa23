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

TypeCell ControlPlaneClass::cell;

namespace {

template <class T>
using Op = boost::asio::awaitable<T>;

// Every operation takes its own counted reference to the client.
app::ClientPtr client_of(PyObject* self) { return value_of<ControlPlaneClass>(self); }

PyObject* none_or_raise(core::Result<void>&& r) {
  if (!r) return raise_error(r.error());
  return none();
}

// ---- parameters ----

constexpr Param kRegionParam[] = {{"region", true}};
constexpr Param kIdParam[] = {{"rozuzed_id", true}};
constexpr Param kListKw[] = {{"image_identifier", false}, {"image_version", false}};
constexpr Param kWaitParams[] = {{"rozuzed_id", true}, {"wanted", true}};
constexpr Param kWaitKw[] = {{"fail_on", false}, {"timeout", false, "300.0"}, {"poll_interval", false, "5.0"}};
constexpr Param kIdentifierParam[] = {{"identifier", true}};
constexpr Param kDeleteKw[] = {{"attempts", false}, {"backoff", false}};
constexpr Param kVersionParams[] = {{"identifier", true}, {"version", true}};
constexpr Param kStatusParams[] = {{"identifier", true}, {"version", true}, {"status", true}};
constexpr Param kBuildParams[] = {{"identifier", true}, {"version", true}, {"build_id", true}};

// ---- construction ----

struct Create {
  static Prepared<core::Result<app::ClientPtr>> prepare(PyObject*, const Slots& slots) {
    core::Region region = core::Region::unlisted("");
    if (!extract_region(slots[0], "region", region)) return std::nullopt;
    return edges::build_control_context(std::move(region));
  }
  static PyObject* convert(PyTypeObject* type, core::Result<app::ClientPtr>&& r) {
    if (!r) return raise_error(r.error());
    return make_object_of<ControlPlaneClass>(type, std::move(*r));
  }
};

// ---- rozuzED administration ----

bool extract_id(const Slots& slots, std::string& id) { return extract_string(slots[0], "rozuzed_id", id); }

struct Get {
  static Prepared<core::Result<app::Rozuzed>> prepare(PyObject* self, const Slots& slots) {
    std::string id;
    if (!extract_id(slots, id)) return std::nullopt;
    return app::get_rozuzed(client_of(self), std::move(id));
  }
  static PyObject* convert(core::Result<app::Rozuzed>&& r) {
    if (!r) return raise_error(r.error());
    return rozuzed_into_py(std::move(*r));
  }
};

struct List {
  static Prepared<core::Result<std::vector<app::RozuzedItemWire>>> prepare(PyObject* self, const Slots& slots) {
    std::optional<std::string> image, version;
    if (!extract_opt_str(slots[0], "image_identifier", image) || !extract_opt_str(slots[1], "image_version", version))
      return std::nullopt;
    return app::list_rorozodu(client_of(self), std::move(image), std::move(version));
  }
  static PyObject* convert(core::Result<std::vector<app::RozuzedItemWire>>&& r) {
    if (!r) return raise_error(r.error());
    return rorozodu_list_into_py(std::move(*r));
  }
};

template <Op<core::Result<void>> (*Call)(app::ClientPtr, std::string)>
struct Lifecycle {
  static Prepared<core::Result<void>> prepare(PyObject* self, const Slots& slots) {
    std::string id;
    if (!extract_id(slots, id)) return std::nullopt;
    return Call(client_of(self), std::move(id));
  }
  static PyObject* convert(core::Result<void>&& r) { return none_or_raise(std::move(r)); }
};
using Suspend = Lifecycle<app::suspend_rozuzed>;
using Resume = Lifecycle<app::resume_rozuzed>;
using Terminate = Lifecycle<app::terminate_rozuzed>;

struct WaitForState {
  static Prepared<core::Result<app::Rozuzed>> prepare(PyObject* self, const Slots& slots) {
    std::string id;
    std::vector<std::string> wanted;
    std::optional<std::vector<std::string>> fail_on;
    double timeout = 0, poll = 0;
    if (!extract_id(slots, id) || !extract_str_list(slots[1], "wanted", wanted) ||
        !extract_opt_str_list(slots[2], "fail_on", fail_on) || !extract_f64_or(slots[3], "timeout", timeout, 300.0) ||
        !extract_f64_or(slots[4], "poll_interval", poll, 5.0)) {
      return std::nullopt;
    }
    // The poll interval is read first, so when both are bad the message names it.
    core::TimeSpan poll_span, timeout_span;
    if (!seconds_setting(poll, poll_span) || !seconds_setting(timeout, timeout_span)) return std::nullopt;
    return app::wait_for_state(client_of(self), std::move(id), std::move(wanted),
                               std::move(fail_on).value_or(std::vector<std::string>{}), timeout_span, poll_span);
  }
  static PyObject* convert(core::Result<app::Rozuzed>&& r) { return Get::convert(std::move(r)); }
};

// ---- image administration ----

struct ListImages {
  static Prepared<core::Result<std::vector<app::RozuzedImageSummaryWire>>> prepare(PyObject* self, const Slots&) {
    return app::list_all_images(client_of(self));
  }
  static PyObject* convert(core::Result<std::vector<app::RozuzedImageSummaryWire>>&& r) {
    if (!r) return raise_error(r.error());
    return image_summaries_into_py(std::move(*r));
  }
};

struct ListImageVersions {
  static Prepared<core::Result<std::vector<app::RozuzedImageVersionSummaryWire>>> prepare(PyObject* self,
                                                                                         const Slots& slots) {
    std::string identifier;
    if (!extract_string(slots[0], "identifier", identifier)) return std::nullopt;
    return app::list_all_image_versions(client_of(self), std::move(identifier));
  }
  static PyObject* convert(core::Result<std::vector<app::RozuzedImageVersionSummaryWire>>&& r) {
    if (!r) return raise_error(r.error());
    return image_versions_into_py(std::move(*r));
  }
};

struct ListImageBuilds {
  static Prepared<core::Result<std::vector<app::GetImageBuildResponseWire>>> prepare(PyObject* self,
                                                                                    const Slots& slots) {
    std::string identifier, version;
    if (!extract_string(slots[0], "identifier", identifier) || !extract_string(slots[1], "version", version))
      return std::nullopt;
    return app::list_all_image_builds(client_of(self), std::move(identifier), std::move(version));
  }
  static PyObject* convert(core::Result<std::vector<app::GetImageBuildResponseWire>>&& r) {
    if (!r) return raise_error(r.error());
    return image_builds_into_py(std::move(*r));
  }
};

struct GetImageBuild {
  static Prepared<core::Result<app::GetImageBuildResponseWire>> prepare(PyObject* self, const Slots& slots) {
    std::string identifier, version, build_id;
    if (!extract_string(slots[0], "identifier", identifier) || !extract_string(slots[1], "version", version) ||
        !extract_string(slots[2], "build_id", build_id)) {
      return std::nullopt;
    }
    return app::get_image_build(client_of(self), std::move(identifier), std::move(version), std::move(build_id));
  }
  static PyObject* convert(core::Result<app::GetImageBuildResponseWire>&& r) {
    if (!r) return raise_error(r.error());
    return image_build_into_py(std::move(*r));
  }
};

struct SetImageVersionStatus {
  static Prepared<core::Result<app::RozuzedImageVersionSummaryWire>> prepare(PyObject* self, const Slots& slots) {
    std::string identifier, version, status_text;
    if (!extract_string(slots[0], "identifier", identifier) || !extract_string(slots[1], "version", version) ||
        !extract_string(slots[2], "status", status_text)) {
      return std::nullopt;
    }
    auto status = core::image_version_status::parse(status_text);
    if (!status) {
      raise_error(status.error());
      return std::nullopt;
    }
    return app::update_image_version_status(client_of(self), std::move(identifier), std::move(version), *status);
  }
  static PyObject* convert(core::Result<app::RozuzedImageVersionSummaryWire>&& r) {
    if (!r) return raise_error(r.error());
    return image_version_into_py(std::move(*r));
  }
};

// The teardown's figures: 20 attempts, 15 s apart.
constexpr std::uint32_t kDeleteAttempts = 20;
constexpr core::TimeSpan kDeleteBackoff{15, 0};

struct DeleteImage {
  static Prepared<bool> prepare(PyObject* self, const Slots& slots) {
    std::string identifier;
    std::optional<std::uint32_t> attempts;
    std::optional<double> backoff;
    if (!extract_string(slots[0], "identifier", identifier) || !extract_opt_u32(slots[1], "attempts", attempts) ||
        !extract_opt_f64(slots[2], "backoff", backoff)) {
      return std::nullopt;
    }
    core::TimeSpan span = kDeleteBackoff;
    if (backoff && !seconds_setting(*backoff, span)) return std::nullopt;
    return app::delete_image(client_of(self), std::move(identifier), attempts.value_or(kDeleteAttempts), span);
  }
  static PyObject* convert(bool&& deleted) { return to_py(deleted); }
};

// ---- slots and getters ----

PyObject* repr_body(PyObject* self) {
  return to_py("ControlPlane(region=" + core::quoted(client_of(self)->region.name()) + ")");
}

PyObject* region_body(PyObject* self) { return region_into_py(client_of(self)->region); }

// ---- the surface ----

// Aborted when cancelled: reads, waits and listings. Run to their end: changes of a VM's,
// an image's or a version's lifecycle, which abandoned halfway would leave an unknown state.
constexpr OnCancel kAbort = OnCancel::abort;
constexpr OnCancel kToEnd = OnCancel::run_to_end;

constexpr Member kSurface[] = {
    constructor<Create, ControlPlaneClass>(
        args(kRegionParam),
        "RozuzED lifecycle by ID (get, list, suspend, resume, terminate, and wait) and image administration (list, "
        "delete, versions and their status, builds).\n\n"
        "It holds no lifecycle state, so it checks nothing a `Sandbox` would (STATE-5, STATE-7): every call goes to "
        "the service as asked. It is for a process that has only an identifier."),
    type_slot<unary_entry<repr_body>>(Py_tp_repr),
    getter<region_body>("region", "The region this plane addresses."),
    networked<Get>("get", args(kIdParam), kAbort, "`GetRozuzed`."),
    networked<List>("list", keywords(kListKw), kAbort,
                    "`ListRorozodu`, every page, optionally narrowed to one image and version."),
    networked<Suspend>("suspend", args(kIdParam), kToEnd,
                       "`SuspendRozuzed`. Returns once accepted; `wait_for_state` for SUSPENDED.",
                       "A lifecycle call: cancelling the awaitable leaves the request running to its answer."),
    networked<Resume>("resume", args(kIdParam), kToEnd,
                      "`ResumeRozuzed`. Returns once accepted; `wait_for_state` for RUNNING. A VM that ended before "
                      "the resume, whatever ended it, raises `WindowClosedError` (STATE-12).",
                      "A lifecycle call, as `suspend_async` is."),
    networked<Terminate>("terminate", args(kIdParam), kToEnd,
                         "`TerminateRozuzed`. Returns once accepted; `wait_for_state` for TERMINATED.",
                         "A lifecycle call, as `suspend_async` is."),
    networked<WaitForState>("wait_for_state", args(kWaitParams, kWaitKw), kAbort,
                            "Polls `GetRozuzed` until the state is one of `wanted`. Reaching one of `fail_on` first "
                            "raises `LaunchDiedError` naming the state and `stateReason`; running past `timeout` "
                            "raises `TimeoutError`.",
                            "Cancelling it stops the polling and touches no VM."),
    networked<ListImages>("list_images", {}, kAbort,
                          "`ListRozuzedImages`, every page: every image of the account and region."),
    networked<DeleteImage>("delete_image", args(kIdentifierParam, kDeleteKw), kToEnd,
                           "The best-effort delete a teardown uses: the image's extra versions, then the image, "
                           "retried while the service refuses (20 attempts 15 s apart unless told otherwise). True "
                           "once deleted, False when every attempt failed.",
                           "Cancelling it leaves the deletion and its retries running."),
    networked<ListImageVersions>("list_image_versions", args(kIdentifierParam), kAbort,
                                 "`ListRozuzedImageVersions`, every page: every version of one image with its status "
                                 "and build configuration."),
    networked<SetImageVersionStatus>(
        "set_image_version_status", args(kStatusParams), kToEnd,
        "`UpdateRozuzedImageVersion` to ACTIVE or INACTIVE, proven by the read-back, which is returned. INACTIVE is "
        "the non-destructive retire: `RunRozuzed` refuses the version, running VMs keep running.",
        "Cancelling it leaves the update running to its read-back."),
    networked<ListImageBuilds>("list_image_builds", args(kVersionParams), kAbort,
                               "`ListRozuzedImageBuilds`, every page: the builds of one version, one per Graviton "
                               "generation."),
    networked<GetImageBuild>("get_image_build", args(kBuildParams), kAbort,
                             "`GetRozuzedImageBuild`: one build, with the snapshot sizes the listing does not carry."),
};

PyObject* core_version_body(PyObject*) { return to_py(kVersion); }

constexpr Member kModuleSurface[] = {
    method<core_version_body>("core_version", {}, "The core's version text."),
};

}  // namespace

const ClassSpec& ControlPlaneClass::spec() {
  static const ClassSpec s = class_spec<kSurface>("tarnwick.ControlPlane", sizeof(Instance<app::ClientPtr>),
                                                  dealloc_entry<ControlPlaneClass>);
  return s;
}

PyMethodDef* core_version_def() { return module_functions<kModuleSurface>().data(); }

}  // namespace tarnwick::python
