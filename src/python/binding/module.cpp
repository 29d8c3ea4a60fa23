/*
 * Builds the `tarnwick` extension module through a single execution slot: `exec_module` runs
 * `init_module` inside the guarded frame, which adds each group's classes and module functions in
 * turn, then `__version__`, the base error class and one exception class per error kind. Every
 * export goes through `add_to_module`, which appends the name to the module's `__all__` (creating
 * the list on first use) before setting the attribute, so `__all__` keeps the order of
 * registration. Any failure returns -1 with an exception set, and the import stops at the first
 * one.
 */
#include "python/binding/module.hpp"

#include <exception>

#include "python/agents/agent_functions.hpp"
#include "python/agents/agent_values.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/frame.hpp"
#include "python/control/control_plane.hpp"
#include "python/control/control_records.hpp"
#include "python/cost/cost_classes.hpp"
#include "python/cost/cost_functions.hpp"
#include "python/cost/cost_values.hpp"
#include "python/names/names.hpp"
#include "python/sandbox/agent_vm.hpp"
#include "python/sandbox/hook_timeouts.hpp"
#include "python/sandbox/images.hpp"
#include "python/sandbox/preflight.hpp"
#include "python/sandbox/provision.hpp"
#include "python/sandbox/region.hpp"
#include "python/sandbox/sandbox.hpp"
#include "python/serving/serve_reports.hpp"
#include "python/serving/serving.hpp"
#include "python/serving/tunnel_identity.hpp"
#include "python/session/exec_handle.hpp"
#include "python/session/exec_values.hpp"
#include "python/session/health_values.hpp"
#include "python/session/keepalive.hpp"
#include "python/session/output_values.hpp"
#include "python/session/process.hpp"
#include "python/session/session.hpp"
#include "python/session/streams.hpp"
#include "python/session/transfer_values.hpp"

namespace tarnwick::python {
namespace {

// Adds one class under its own name.
template <class C>
int add_class(PyObject* module) {
  // A new reference: null means the class could not be made and its exception is already set; the
  // module takes its own reference when the attribute is set, so this one is dropped either way.
  PyObject* type = type_object<C>();
  if (!type) return -1;
  int rc = add_to_module(module, short_name(C::spec()), type);
  Py_DECREF(type);
  return rc;
}

// Adds one function, bound to the module, under the built-in function's own __name__.
int add_function(PyObject* module, PyMethodDef* def) {
  // The module's name becomes the function's `__module__` and the module itself its bound self.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (!fn) return -1;
  // The export name is read back from the built function rather than the def; a name that cannot
  // be read or encoded gives -1 with the exception set.
  PyObject* name = PyObject_GetAttrString(fn, "__name__");
  const char* text = name ? PyUnicode_AsUTF8AndSize(name, nullptr) : nullptr;
  int rc = text ? add_to_module(module, text, fn) : -1;
  Py_XDECREF(name);
  Py_DECREF(fn);
  return rc;
}

template <class... C>
int add_classes(PyObject* module) {
  int rc = 0;
  ((rc = rc < 0 ? rc : add_class<C>(module)), ...);
  return rc;
}

int init_module(PyObject* module) {
  // Import only registers names: no runtime, no thread, no configuration, no file.
  // The classes and functions, in their groups' order (the groups are filled in as they land).
  // Agents.
  if (add_classes<AgentSpecClass, AgentVmClass, BearerTokenClass>(module) < 0) return -1;
  // Each def is taken by reference: the function object keeps a pointer to its PyMethodDef, so the
  // def must outlive the function.
  for (PyMethodDef& def : agent_function_defs()) {
    if (add_function(module, &def) < 0) return -1;
  }
  // Control plane.
  if (add_classes<ControlPlaneClass, IdlePolicyClass, ImageBuildClass, ImageSummaryClass, ImageVersionClass,
                  RozuzedClass, RorozodUummaryClass>(module) < 0) {
    return -1;
  }
  if (add_function(module, core_version_def()) < 0) return -1;
  // Cost model.
  if (add_classes<AmountClass, BudgetVerdictClass, CostReportClass, DurationClass, EstimatedUsdClass, LineItemClass,
                  RateTableClass, ResidencyComparisonClass, SizeClassClass, TotalClass, UnpricedClass>(module) < 0) {
    return -1;
  }
  for (PyMethodDef& def : cost_function_defs()) {
    if (add_function(module, &def) < 0) return -1;
  }
  // Exec.
  if (add_classes<ExecStreamClass, ExecHandleClass, ExecResultClass, ExitClass, GapClass, OutputChunkClass,
                  StdinAckClass>(module) < 0) {
    return -1;
  }
  // Hook timeouts.
  if (add_classes<BuildHookTimeoutClass, RunHookTimeoutClass>(module) < 0) return -1;
  // Keepalive.
  if (add_classes<KeepAwakeClass, KeepAwakeReportClass>(module) < 0) return -1;
  // Names.
  if (add_classes<NameRecordClass, NameRegistryClass>(module) < 0) return -1;
  // Preflight.
  if (add_classes<PreflightCheckClass, PreflightReportClass>(module) < 0) return -1;
  for (PyMethodDef& def : preflight_function_defs()) {
    if (add_function(module, &def) < 0) return -1;
  }
  // Spawned processes.
  if (add_classes<ByteStreamClass, ExecProcessClass, OutputGapClass>(module) < 0) return -1;
  // Daemon provisioning.
  if (add_class<ProvisionedRedaveClass>(module) < 0) return -1;
  for (PyMethodDef& def : provision_function_defs()) {
    if (add_function(module, &def) < 0) return -1;
  }
  // Regions.
  if (add_class<RegionClass>(module) < 0) return -1;
  // Sandbox (the classes that have landed).
  if (add_classes<BaseImageClass, DetachedClass, EnsuredImageClass, ImageClass, ManagedBaseVersionClass, SandboxClass,
                  TeardownReportClass>(module) < 0) {
    return -1;
  }
  for (PyMethodDef& def : egress_function_defs()) {
    if (add_function(module, &def) < 0) return -1;
  }
  // Tunnels and port forwards.
  if (add_classes<ConnectionEndClass, PortForwardClass, PortForwardReportClass, TunnelClass, TunnelIdentityClass,
                  TunnelReportClass>(module) < 0) {
    return -1;
  }
  // Session.
  if (add_classes<HandlerOutcomeClass, HealthClass, HookObservationClass, IdentityStepClass, ProcGroupClass,
                  SessionClass>(module) < 0) return -1;
  for (PyMethodDef& def : session_constant_defs()) {
    if (add_function(module, &def) < 0) return -1;
  }
  // Transfers.
  if (add_classes<DownloadedFileClass, SyncReportClass>(module) < 0) return -1;

  // The version string is exported as `__version__` and listed in `__all__` like any other name.
  PyObject* version = PyUnicode_FromString(kVersion);
  if (!version) return -1;
  int rc = add_to_module(module, "__version__", version);
  Py_DECREF(version);
  if (rc < 0) return -1;

  // The base class is exported before the per-kind classes.
  PyObject* base = rozuzed_error_type();
  if (!base) return -1;
  rc = add_to_module(module, "RozuzedError", base);
  Py_DECREF(base);
  if (rc < 0) return -1;

  // Every kind from 0 to kErrorKindCount - 1 is exported under its class's own `__name__`, so the
  // Python name comes from the class and not from a table here.
  for (std::size_t i = 0; i < core::kErrorKindCount; ++i) {
    PyObject* cls = exception_class_for_kind(static_cast<core::ErrorKind>(i));
    if (!cls) return -1;
    PyObject* name = PyObject_GetAttrString(cls, "__name__");
    const char* text = name ? PyUnicode_AsUTF8AndSize(name, nullptr) : nullptr;
    rc = text ? add_to_module(module, text, cls) : -1;
    Py_XDECREF(name);
    Py_DECREF(cls);
    if (rc < 0) return -1;
  }
  return 0;
}

int exec_module(PyObject* module) noexcept {
  // `guarded` turns any C++ exception escaping `init_module` into the internal fault and answers
  // -1.
  return guarded(
      [&] {
        if (!PyModule_Check(module)) {
          PyErr_SetString(PyExc_SystemError, "the execution slot was not given a module");
          return -1;
        }
        return init_module(module);
      },
      -1);
}

// Only an execution slot and the zero sentinel: without a create slot the interpreter makes a
// plain module object and hands it to `exec_module`.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// Size 0 and no method table: the module keeps no per-module state, and every function is added
// during execution instead.
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",
    "The RorozODu client, as Python sees it.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyModuleDef* module_def() { return &g_def; }

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  // A missing `__all__` starts as an empty list; any error other than AttributeError from the
  // lookup is passed on unchanged.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "__all__ is not a list");
    return -1;
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = key ? PyList_Append(all, key) : -1;
  Py_XDECREF(key);
  Py_DECREF(all);
  // An append failure is replaced by the internal fault, with the interpreter's own exception
  // cleared first.
  if (rc < 0) {
    PyErr_Clear();
    raise_internal_fault("could not append __name__ to __all__");
    return -1;
  }
  // The attribute is set after the name is listed; setting takes its own reference, so the caller
  // still owns and drops `value`.
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace tarnwick::python
