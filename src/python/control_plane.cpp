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
#include "python/args.hpp"
#include "python/blocking.hpp"
#include "python/control_records.hpp"
#include "python/convert.hpp"
#include "python/exceptions.hpp"
#include "python/module.hpp"
#include "python/region.hpp"
#include "python/twin.hpp"

namespace tarnwick::python {

TypeCell ControlPlaneClass::cell;

namespace {

template <class T>
using Op = boost::asio::awaitable<T>;

// Every operation takes its own counted reference to the client.
app::ClientPtr client_of(PyObject* self) { return value_of<ControlPlaneClass>(self); }

// A failure raised from a conversion of the arguments: nothing is built.
template <class T>
using Prepared = std::optional<Op<T>>;

// The blocking form and the twin's first step of one call share its `prepare` (argument
// extraction and local settings, with the lock held) and its `convert` (the output into
// Python, with the lock held).
template <class Call>
PyObject* blocking_body(PyObject* self, const Slots& slots) {
  auto op = Call::prepare(self, slots);
  if (!op) return nullptr;
  return Call::convert(block_on_shared_runtime(std::move(*op)));
}

template <class Call>
std::unique_ptr<TwinTask> twin_start(PyObject* self, const Slots& slots) {
  auto op = Call::prepare(self, slots);
  if (!op) return nullptr;
  return spawn_twin(std::move(*op), &Call::convert);
}

PyObject* none_or_raise(core::Result<void>&& r) {
  if (!r) return raise_error(r.error());
  return none();
}

// A number of seconds as a duration: the InvalidArg refusal of anything negative, not
// finite or too large.
bool seconds_setting(double seconds, core::TimeSpan& out) {
  auto span = core::seconds_to_duration_checked(seconds, "");
  if (!span) {
    raise_error(span.error());
    return false;
  }
  out = *span;
  return true;
}

bool extract_f64_or(PyObject* obj, const char* name, double& out, double absent) {
  if (!obj) {
    out = absent;
    return true;
  }
  return extract_f64(obj, name, out);
}

// ---- parameters ----

constexpr Param kRegionParam[] = {{"region", true}};
constexpr Param kIdParam[] = {{"rozuzed_id", true}};
constexpr Param kListKw[] = {{"image_identifier", false}, {"image_version", false}};
constexpr Param kWaitParams[] = {{"rozuzed_id", true}, {"wanted", true}};
constexpr Param kWaitKw[] = {{"fail_on", false}, {"timeout", false}, {"poll_interval", false}};
constexpr Param kIdentifierParam[] = {{"identifier", true}};
constexpr Param kDeleteKw[] = {{"attempts", false}, {"backoff", false}};
constexpr Param kVersionParams[] = {{"identifier", true}, {"version", true}};
constexpr Param kStatusParams[] = {{"identifier", true}, {"version", true}, {"status", true}};
constexpr Param kBuildParams[] = {{"identifier", true}, {"version", true}, {"build_id", true}};

constexpr const char* kCls = "ControlPlane";

// ---- construction ----

struct Create {
  static Prepared<core::Result<app::ClientPtr>> prepare(PyObject*, const Slots& slots) {
    core::Region region = core::Region::unlisted("");
    if (!extract_region(slots[0], "region", region)) return std::nullopt;
    return edges::build_control_context(std::move(region));
  }
  static PyObject* convert(core::Result<app::ClientPtr>&& r) {
    if (!r) return raise_error(r.error());
    return make_object<ControlPlaneClass>(std::move(*r));
  }
};

PyObject* new_body(PyTypeObject* type, const Slots& slots) {
  auto op = Create::prepare(nullptr, slots);
  if (!op) return nullptr;
  auto r = block_on_shared_runtime(std::move(*op));
  if (!r) return raise_error(r.error());
  return make_object_of<ControlPlaneClass>(type, std::move(*r));
}

constexpr ArgSpec kNew = {"__new__", kCls, kRegionParam};
constexpr ArgSpec kCreateAsync = {"create_async", kCls, kRegionParam};
constexpr TwinInfo kCreateAsyncInfo = {"create_async", "ControlPlane.create_async", true};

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

// ---- method table ----

template <class F>
PyCFunction fast(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

#define TW_SPEC(var, name, ...) constexpr ArgSpec var = {name, kCls, __VA_ARGS__};
TW_SPEC(kGet, "get", kIdParam)
TW_SPEC(kGetAsync, "get_async", kIdParam)
TW_SPEC(kList, "list", {}, kListKw)
TW_SPEC(kListAsync, "list_async", {}, kListKw)
TW_SPEC(kSuspend, "suspend", kIdParam)
TW_SPEC(kSuspendAsync, "suspend_async", kIdParam)
TW_SPEC(kResume, "resume", kIdParam)
TW_SPEC(kResumeAsync, "resume_async", kIdParam)
TW_SPEC(kTerminate, "terminate", kIdParam)
TW_SPEC(kTerminateAsync, "terminate_async", kIdParam)
TW_SPEC(kWait, "wait_for_state", kWaitParams, kWaitKw)
TW_SPEC(kWaitAsync, "wait_for_state_async", kWaitParams, kWaitKw)
TW_SPEC(kListImages, "list_images", {})
TW_SPEC(kListImagesAsync, "list_images_async", {})
TW_SPEC(kDeleteImage, "delete_image", kIdentifierParam, kDeleteKw)
TW_SPEC(kDeleteImageAsync, "delete_image_async", kIdentifierParam, kDeleteKw)
TW_SPEC(kListVersions, "list_image_versions", kIdentifierParam)
TW_SPEC(kListVersionsAsync, "list_image_versions_async", kIdentifierParam)
TW_SPEC(kSetStatus, "set_image_version_status", kStatusParams)
TW_SPEC(kSetStatusAsync, "set_image_version_status_async", kStatusParams)
TW_SPEC(kListBuilds, "list_image_builds", kVersionParams)
TW_SPEC(kListBuildsAsync, "list_image_builds_async", kVersionParams)
TW_SPEC(kGetBuild, "get_image_build", kBuildParams)
TW_SPEC(kGetBuildAsync, "get_image_build_async", kBuildParams)
#undef TW_SPEC

// Aborted when cancelled: reads, waits and listings. Run to their end: changes of a VM's,
// an image's or a version's lifecycle, which abandoned halfway would leave an unknown state.
constexpr TwinInfo kGetInfo = {"get_async", "ControlPlane.get_async", true};
constexpr TwinInfo kListInfo = {"list_async", "ControlPlane.list_async", true};
constexpr TwinInfo kSuspendInfo = {"suspend_async", "ControlPlane.suspend_async", false};
constexpr TwinInfo kResumeInfo = {"resume_async", "ControlPlane.resume_async", false};
constexpr TwinInfo kTerminateInfo = {"terminate_async", "ControlPlane.terminate_async", false};
constexpr TwinInfo kWaitInfo = {"wait_for_state_async", "ControlPlane.wait_for_state_async", true};
constexpr TwinInfo kListImagesInfo = {"list_images_async", "ControlPlane.list_images_async", true};
constexpr TwinInfo kDeleteImageInfo = {"delete_image_async", "ControlPlane.delete_image_async", false};
constexpr TwinInfo kListVersionsInfo = {"list_image_versions_async", "ControlPlane.list_image_versions_async", true};
constexpr TwinInfo kSetStatusInfo = {"set_image_version_status_async",
                                     "ControlPlane.set_image_version_status_async", false};
constexpr TwinInfo kListBuildsInfo = {"list_image_builds_async", "ControlPlane.list_image_builds_async", true};
constexpr TwinInfo kGetBuildInfo = {"get_image_build_async", "ControlPlane.get_image_build_async", true};

#define BLOCKING(spec, call) fast(fastcall_entry<spec, blocking_body<call>>), kFast
#define TWIN(spec, info, call) fast(twin_entry<spec, info, twin_start<call>>), kFast

PyMethodDef g_methods[] = {
    {"create_async", fast(twin_entry<kCreateAsync, kCreateAsyncInfo, twin_start<Create>>), kFast | METH_STATIC,
     "create_async(region)\n--\n\nThe awaitable twin of `ControlPlane(region)`."},
    {"get", BLOCKING(kGet, Get), "get($self, rozuzed_id)\n--\n\n`GetRozuzed`."},
    {"get_async", TWIN(kGetAsync, kGetInfo, Get), "get_async($self, rozuzed_id)\n--\n\nThe awaitable twin of `get`."},
    {"list", BLOCKING(kList, List),
     "list($self, *, image_identifier=None, image_version=None)\n--\n\n"
     "`ListRorozodu`, every page, optionally narrowed to one image and version."},
    {"list_async", TWIN(kListAsync, kListInfo, List),
     "list_async($self, *, image_identifier=None, image_version=None)\n--\n\nThe awaitable twin of `list`."},
    {"suspend", BLOCKING(kSuspend, Suspend),
     "suspend($self, rozuzed_id)\n--\n\n`SuspendRozuzed`. Returns once accepted; `wait_for_state` for SUSPENDED."},
    {"suspend_async", TWIN(kSuspendAsync, kSuspendInfo, Suspend),
     "suspend_async($self, rozuzed_id)\n--\n\nThe awaitable twin of `suspend`. A lifecycle call: cancelling the "
     "awaitable leaves the request running to its answer."},
    {"resume", BLOCKING(kResume, Resume),
     "resume($self, rozuzed_id)\n--\n\n`ResumeRozuzed`. Returns once accepted; `wait_for_state` for RUNNING. A VM "
     "that ended before the resume, whatever ended it, raises `WindowClosedError` (STATE-12)."},
    {"resume_async", TWIN(kResumeAsync, kResumeInfo, Resume),
     "resume_async($self, rozuzed_id)\n--\n\nThe awaitable twin of `resume`. A lifecycle call, as `suspend_async` "
     "is."},
    {"terminate", BLOCKING(kTerminate, Terminate),
     "terminate($self, rozuzed_id)\n--\n\n`TerminateRozuzed`. Returns once accepted; `wait_for_state` for "
     "TERMINATED."},
    {"terminate_async", TWIN(kTerminateAsync, kTerminateInfo, Terminate),
     "terminate_async($self, rozuzed_id)\n--\n\nThe awaitable twin of `terminate`. A lifecycle call, as "
     "`suspend_async` is."},
    {"wait_for_state", BLOCKING(kWait, WaitForState),
     "wait_for_state($self, rozuzed_id, wanted, *, fail_on=None, timeout=300.0, poll_interval=5.0)\n--\n\n"
     "Polls `GetRozuzed` until the state is one of `wanted`. Reaching one of `fail_on` first raises "
     "`LaunchDiedError` naming the state and `stateReason`; running past `timeout` raises `TimeoutError`."},
    {"wait_for_state_async", TWIN(kWaitAsync, kWaitInfo, WaitForState),
     "wait_for_state_async($self, rozuzed_id, wanted, *, fail_on=None, timeout=300.0, poll_interval=5.0)\n--\n\n"
     "The awaitable twin of `wait_for_state`. Cancelling it stops the polling and touches no VM."},
    {"list_images", BLOCKING(kListImages, ListImages),
     "list_images($self)\n--\n\n`ListRozuzedImages`, every page: every image of the account and region."},
    {"list_images_async", TWIN(kListImagesAsync, kListImagesInfo, ListImages),
     "list_images_async($self)\n--\n\nThe awaitable twin of `list_images`."},
    {"delete_image", BLOCKING(kDeleteImage, DeleteImage),
     "delete_image($self, identifier, *, attempts=None, backoff=None)\n--\n\n"
     "The best-effort delete a teardown uses: the image's extra versions, then the image, retried while the service "
     "refuses (20 attempts 15 s apart unless told otherwise). True once deleted, False when every attempt failed."},
    {"delete_image_async", TWIN(kDeleteImageAsync, kDeleteImageInfo, DeleteImage),
     "delete_image_async($self, identifier, *, attempts=None, backoff=None)\n--\n\n"
     "The awaitable twin of `delete_image`. Cancelling it leaves the deletion and its retries running."},
    {"list_image_versions", BLOCKING(kListVersions, ListImageVersions),
     "list_image_versions($self, identifier)\n--\n\n`ListRozuzedImageVersions`, every page: every version of one "
     "image with its status and build configuration."},
    {"list_image_versions_async", TWIN(kListVersionsAsync, kListVersionsInfo, ListImageVersions),
     "list_image_versions_async($self, identifier)\n--\n\nThe awaitable twin of `list_image_versions`."},
    {"set_image_version_status", BLOCKING(kSetStatus, SetImageVersionStatus),
     "set_image_version_status($self, identifier, version, status)\n--\n\n"
     "`UpdateRozuzedImageVersion` to ACTIVE or INACTIVE, proven by the read-back, which is returned. INACTIVE is "
     "the non-destructive retire: `RunRozuzed` refuses the version, running VMs keep running."},
    {"set_image_version_status_async", TWIN(kSetStatusAsync, kSetStatusInfo, SetImageVersionStatus),
     "set_image_version_status_async($self, identifier, version, status)\n--\n\n"
     "The awaitable twin of `set_image_version_status`. Cancelling it leaves the update running to its read-back."},
    {"list_image_builds", BLOCKING(kListBuilds, ListImageBuilds),
     "list_image_builds($self, identifier, version)\n--\n\n`ListRozuzedImageBuilds`, every page: the builds of one "
     "version, one per Graviton generation."},
    {"list_image_builds_async", TWIN(kListBuildsAsync, kListBuildsInfo, ListImageBuilds),
     "list_image_builds_async($self, identifier, version)\n--\n\nThe awaitable twin of `list_image_builds`."},
    {"get_image_build", BLOCKING(kGetBuild, GetImageBuild),
     "get_image_build($self, identifier, version, build_id)\n--\n\n`GetRozuzedImageBuild`: one build, with the "
     "snapshot sizes the listing does not carry."},
    {"get_image_build_async", TWIN(kGetBuildAsync, kGetBuildInfo, GetImageBuild),
     "get_image_build_async($self, identifier, version, build_id)\n--\n\nThe awaitable twin of `get_image_build`."},
    {nullptr, nullptr, 0, nullptr},
};

#undef BLOCKING
#undef TWIN

PyGetSetDef g_getset[] = {
    {"region", getter_entry, nullptr, "The region this plane addresses.", getter_closure(region_body)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* core_version_body(PyObject*) { return to_py(kVersion); }

PyMethodDef g_core_version = {"core_version", reinterpret_cast<PyCFunction>(noargs_entry<core_version_body>),
                              METH_NOARGS, "core_version()\n--\n\nThe core's version text."};

}  // namespace

const ClassSpec& ControlPlaneClass::spec() {
  static const ClassSpec s = {
      "tarnwick.ControlPlane",
      "ControlPlane(region)\n--\n\n"
      "RozuzED lifecycle by ID (get, list, suspend, resume, terminate, and wait) and image administration (list, "
      "delete, versions and their status, builds).\n\n"
      "It holds no lifecycle state, so it checks nothing a `Sandbox` would (STATE-5, STATE-7): every call goes to "
      "the service as asked. It is for a process that has only an identifier.",
      sizeof(Instance<app::ClientPtr>),
      {slot(Py_tp_new, new_entry<kNew, new_body>), slot(Py_tp_repr, unary_entry<repr_body>)},
      g_methods,
      g_getset,
      dealloc_entry<ControlPlaneClass>,
  };
  return s;
}

PyMethodDef* core_version_def() { return &g_core_version; }

}  // namespace tarnwick::python
