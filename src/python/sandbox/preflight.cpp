/*
 * Binds the preflight results as two read-only classes and registers three groups of module
 * functions that need no sandbox. `preflight` reads the two region environment variables, adds a
 * factory for a control context, and hands both to the app's `run_preflight` as a networked
 * operation. That operation's report reaches Python through `into_py`. A PreflightReport holds
 * PreflightChecks; reading `checks` or calling `check` copies checks into new objects. Both
 * classes' `to_dict` use the same `check_dict`. `egress_posture_for` and `wrap_dockerfile` convert
 * the results of app functions and raise on their errors, and `session_constants` builds a dict of
 * fixed protocol values.
 */
#include "python/sandbox/preflight.hpp"

#include <string>

#include "app/images/wrap.hpp"
#include "app/sandbox/launch_request.hpp"
#include "core/text.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/system/env_text.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/debug_text.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/sandbox/region.hpp"

namespace tarnwick::python {

TypeCell PreflightCheckClass::cell;
TypeCell PreflightReportClass::cell;

namespace {

const app::PreflightCheck& check(PyObject* self) { return value_of<PreflightCheckClass>(self); }
const app::PreflightReport& report(PyObject* self) { return value_of<PreflightReportClass>(self); }

// Python's spelling, so a check's repr reads like Python literals, for example `ok=True`.
const char* py_bool(bool b) { return b ? "True" : "False"; }

// The single dict layout for a check. It is used by PreflightCheck.to_dict and for each entry of
// PreflightReport.to_dict, so the two always have the same keys.
PyObject* check_dict(const app::PreflightCheck& c) {
  return DictBuilder()
      .add("name", c.name)
      .add("ok", c.ok)
      .add("fatal", c.fatal)
      .add("ran", c.ran)
      .add("detail", c.detail)
      .add("remedy", c.remedy)
      .finish();
}

PyObject* check_name(PyObject* self) { return to_py(check(self).name); }
PyObject* check_ok(PyObject* self) { return to_py(check(self).ok); }
PyObject* check_fatal(PyObject* self) { return to_py(check(self).fatal); }
PyObject* check_ran(PyObject* self) { return to_py(check(self).ran); }
PyObject* check_detail(PyObject* self) { return to_py(check(self).detail); }
PyObject* check_remedy(PyObject* self) { return to_py(check(self).remedy); }
PyObject* check_to_dict(PyObject* self) { return check_dict(check(self)); }
// The repr shows the name and the three flags; detail and remedy are left to the getters and
// `to_dict`.
PyObject* check_repr(PyObject* self) {
  const auto& c = check(self);
  return to_py("PreflightCheck(name=" + core::quoted(c.name) + ", ok=" + py_bool(c.ok) + ", fatal=" +
               py_bool(c.fatal) + ", ran=" + py_bool(c.ran) + ")");
}

constexpr Member kCheckSurface[] = {
    class_doc("One line of a preflight report."),
    type_slot<unary_entry<check_repr>>(Py_tp_repr),
    getter<check_name>("name", "\"region\", \"credentials\" or \"service\"."),
    getter<check_ok>("ok", "Whether the check passed."),
    getter<check_fatal>("fatal", "Whether a failure decides the report's `ok`."),
    getter<check_ran>("ran", "False when an earlier check's failure kept this one from running (and calling AWS)."),
    getter<check_detail>("detail", "What the check found."),
    getter<check_remedy>("remedy", "What to do about a failure; empty on a pass."),
    method<check_to_dict>("to_dict", "A new dict: name, ok, fatal, ran, detail, remedy."),
};

// Copies the report's checks into a vector for `list_of`; the report itself is left unchanged.
std::vector<app::PreflightCheck> checks_of(const app::PreflightReport& r) {
  return std::vector<app::PreflightCheck>(r.checks.begin(), r.checks.end());
}

PyObject* checks_list(const app::PreflightReport& r) {
  // Every read of `checks` builds a new list of new objects, so `report.checks[0] is
  // report.checks[0]` is False.
  return list_of(checks_of(r), [](app::PreflightCheck c) { return make_object<PreflightCheckClass>(std::move(c)); });
}

PyObject* report_ok(PyObject* self) { return to_py(report(self).ok()); }
PyObject* report_region(PyObject* self) {
  const auto& r = report(self).region;
  // The region is optional in the report; when none was resolved, this reads as None.
  return r ? to_py(r->name()) : none();
}
PyObject* report_checks(PyObject* self) { return checks_list(report(self)); }

struct NameArgs {
  std::string name;
  static constexpr auto params = arguments(required("name", &NameArgs::name));
};

// A linear scan with exact, case-sensitive comparison that returns a copy of the first match. For
// example, `check("Region")` matches nothing and returns None.
PyObject* report_check(PyObject* self, NameArgs&& a) {
  for (const auto& c : report(self).checks) {
    if (c.name == a.name) return make_object<PreflightCheckClass>(c);
  }
  return none();
}

// Every step can fail. If the list fails, there is nothing to release. If the region conversion
// fails, the dict is skipped, and if any insertion fails, the partly built dict is cleared.
// `region` and `checks` are released in every case, because PyDict_SetItemString keeps its own
// references; Py_True and Py_False are borrowed and need no release.
PyObject* report_to_dict(PyObject* self) {
  const auto& r = report(self);
  PyObject* checks = list_of(checks_of(r), [](const app::PreflightCheck& c) { return check_dict(c); });
  if (!checks) return nullptr;
  PyObject* region = r.region ? to_py(r.region->name()) : none();
  PyObject* out = nullptr;
  if (region) {
    out = PyDict_New();
    if (out && (PyDict_SetItemString(out, "ok", r.ok() ? Py_True : Py_False) < 0 ||
                PyDict_SetItemString(out, "region", region) < 0 || PyDict_SetItemString(out, "checks", checks) < 0)) {
      Py_CLEAR(out);
    }
  }
  Py_XDECREF(region);
  Py_DECREF(checks);
  return out;
}

PyObject* report_repr(PyObject* self) {
  const auto& r = report(self);
  // The repr lists only check names, each passed through `core::quoted` and joined by ", ", so a
  // full report shows its three names in order.
  std::string text = "PreflightReport(ok=" + debug::flag(r.ok()) + ", region=";
  // A report without a region is rendered by `debug::optional` from an empty optional.
  text += debug::optional(r.region ? std::optional<std::string_view>(r.region->name()) : std::nullopt);
  text += ", checks=[";
  for (std::size_t i = 0; i < r.checks.size(); ++i) {
    if (i) text += ", ";
    text += core::quoted(r.checks[i].name);
  }
  return to_py(text + "])");
}

constexpr Member kReportSurface[] = {
    class_doc("What `preflight` found: three checks and whether a launch could proceed."),
    type_slot<unary_entry<report_repr>>(Py_tp_repr),
    getter<report_ok>("ok", "True exactly when no fatal check failed or was skipped."),
    getter<report_region>("region", "The region checked, by name; None when none resolved."),
    getter<report_checks>("checks", "The checks region, credentials and service, in that order; new objects on every read."),
    method<report_check, NameArgs>("check", "The first check named exactly `name`, or None."),
    method<report_to_dict>("to_dict", "A new dict: ok, region and checks (each check's own dict)."),
};

// ---- preflight ----

struct PreflightArgs {
  // When no region is given, `run_preflight` resolves one from the environment values that `call`
  // collects.
  std::optional<core::Region> region;
  static constexpr auto params = arguments(optional("region", &PreflightArgs::region));
};

struct Preflight {
  // The environment is read at each call, not at import, so a change to `AWS_REGION` between calls
  // is seen. The control context is built through a callback that takes the chosen region, so it
  // is created only if `run_preflight` calls it, and only for that region.
  static Operation<app::PreflightReport> call(PyObject*, PreflightArgs&& a) {
    app::PreflightInputs inputs;
    inputs.aws_region = edges::env_var_text("AWS_REGION");
    inputs.aws_default_region = edges::env_var_text("AWS_DEFAULT_REGION");
    inputs.build_context = [](core::Region r) { return edges::build_control_context(std::move(r)); };
    return app::run_preflight(std::move(a.region), std::move(inputs));
  }
};

// Registered as a networked operation with the `abort` cancel policy, unlike the provision twins,
// which use `run_to_end`.
constexpr Member kPreflightFunctions[] = {
    networked<Preflight, PreflightArgs>("preflight", OnCancel::abort,
                                        "Whether a harness can launch in `region` (default: `$AWS_REGION`, "
                                        "`$AWS_DEFAULT_REGION`, then us-east-1), checked before it queues work.",
                                        "Never raises either; read `report.ok`."),
};

// ---- egress_posture_for ----

struct EgressArgs {
  // The Truth fields default to False; `region` can only be passed by keyword.
  Truth egress;
  std::optional<std::vector<std::string>> connectors;
  Truth deny_egress;
  std::optional<core::Region> region;
  static constexpr auto params =
      arguments(optional("egress", &EgressArgs::egress, "False"), optional("connectors", &EgressArgs::connectors),
                optional("deny_egress", &EgressArgs::deny_egress, "False"), keyword("region", &EgressArgs::region));
};

PyObject* egress_posture_for(PyObject*, EgressArgs&& a) {
  // A missing `connectors` becomes an empty list, and `region` is passed as a pointer that is null
  // when the argument was not given.
  const std::vector<std::string> arns = a.connectors.value_or(std::vector<std::string>{});
  auto posture = app::check_connectors(a.egress.value, arns, a.deny_egress.value, a.region ? &*a.region : nullptr);
  // An error from `check_connectors` is raised; otherwise the posture is converted by `to_py`.
  if (!posture) return raise_error(posture.error());
  return to_py(*posture);
}

struct WrapArgs {
  std::string task_dockerfile;
  std::optional<std::uint16_t> port;
  std::optional<std::string> workdir;
  Truth inherit_workdir;
  static constexpr auto params = arguments(
      required("task_dockerfile", &WrapArgs::task_dockerfile), keyword("port", &WrapArgs::port),
      keyword("workdir", &WrapArgs::workdir), keyword("inherit_workdir", &WrapArgs::inherit_workdir, "False"));
};

PyObject* wrap_dockerfile(PyObject*, WrapArgs&& a) {
  // `port` and `workdir` are passed on as optionals, so the app layer applies its own defaults;
  // `inherit_workdir` defaults to False.
  auto wrapped = app::wrap_dockerfile(a.task_dockerfile, a.port, std::move(a.workdir), a.inherit_workdir.value);
  if (!wrapped) return raise_error(wrapped.error());
  return to_py(*wrapped);
}

constexpr Member kEgressFunctions[] = {
    method<egress_posture_for, EgressArgs>("egress_posture_for",
                                           "The egress posture a launch with these network options would report, "
                                           "without any AWS call: \"open\", \"best-effort\" or \"unsealed\" (never "
                                           "\"sealed\")."),
    method<wrap_dockerfile, WrapArgs>("wrap_dockerfile",
                                      "The task's own Dockerfile with the redave stanza appended, for "
                                      "`Sandbox.build_image` through `BaseImage.from_dockerfile`. `port` (default "
                                      "9000) must match the sandbox's agent port."),
};

// ---- session_constants ----

PyObject* session_constants(PyObject*) {
  // The two lists are built first, and the second is skipped if the first failed. The dict is
  // built only if both exist. Both lists are released at the end, because the dict keeps its own
  // references.
  PyObject* phases = list_of(std::vector<std::string>{"running", "exited", "acked"},
                             [](const std::string& s) { return to_py(s); });
  PyObject* kinds = phases ? list_of(std::vector<std::string>{"stdout", "stderr"},
                                     [](const std::string& s) { return to_py(s); })
                           : nullptr;
  PyObject* out = nullptr;
  if (kinds) {
    DictBuilder d;
    // `defaultAgentPort` 9000 matches the default port stated in `wrap_dockerfile`'s docstring,
    // and `defaultRefreshAfterSeconds` 1800 is half of `maxTokenLifetimeSeconds` 3600.
    d.add("defaultAgentPort", std::uint32_t{9000})
        .add("proxyAuthHeader", "X-aws-proxy-auth")
        .add("proxyPortHeader", "X-aws-proxy-port")
        .add("maxTokenLifetimeSeconds", std::uint32_t{3600})
        .add("defaultRefreshAfterSeconds", std::uint32_t{1800})
        .add("defaultExecWaitSeconds", 300.0)
        .add("defaultReadyTimeoutSeconds", 120.0)
        .add("defaultRunningTimeoutSeconds", 300.0)
        .add("defaultLifecycleTimeoutSeconds", 300.0)
        .add("lifecyclePollIntervalSeconds", 5.0);
    out = d.finish();
    // If either list fails to go in, the dict is cleared and the function returns null with the
    // Python error set.
    if (out && (PyDict_SetItemString(out, "phases", phases) < 0 || PyDict_SetItemString(out, "streamKinds", kinds) < 0)) {
      Py_CLEAR(out);
    }
  }
  Py_XDECREF(phases);
  Py_XDECREF(kinds);
  return out;
}

constexpr Member kSessionConstantFunctions[] = {
    method<session_constants>("session_constants", "The guest daemon's protocol constants, as a new dict."),
};

}  // namespace

// Both specs are built on first use and kept for the life of the process; the instance size wraps
// the app value type.
const ClassSpec& PreflightCheckClass::spec() {
  static const ClassSpec s = class_spec<kCheckSurface>("tarnwick.PreflightCheck", sizeof(Instance<app::PreflightCheck>),
                                                       dealloc_entry<PreflightCheckClass>);
  return s;
}

const ClassSpec& PreflightReportClass::spec() {
  static const ClassSpec s = class_spec<kReportSurface>(
      "tarnwick.PreflightReport", sizeof(Instance<app::PreflightReport>), dealloc_entry<PreflightReportClass>);
  return s;
}

// The conversion used for the report that the `preflight` operation produces.
PyObject* into_py(app::PreflightReport&& report, Adl) { return make_object<PreflightReportClass>(std::move(report)); }

// Each function returns the method table built from its constexpr member list, for the module to
// register.
std::span<PyMethodDef> preflight_function_defs() { return module_functions<kPreflightFunctions>(); }
std::span<PyMethodDef> egress_function_defs() { return module_functions<kEgressFunctions>(); }
std::span<PyMethodDef> session_constant_defs() { return module_functions<kSessionConstantFunctions>(); }

}  // namespace tarnwick::python
