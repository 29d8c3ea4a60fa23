/*
 * Exposes provisioning of the `redave` binary to Python as four module functions and one result
 * class. All four go through `run`, which calls the app's `provision_redave` with the system
 * provision edge and turns the optional path arguments into native text. An `answer_*` callback
 * then makes either bytes or a ProvisionedRedave object from the result, raising on error. The
 * plain forms run on the calling thread with the interpreter lock released. The `_async` twins
 * give the same work to the shared runtime's blocking pool and finish with the same answer
 * callback.
 */
#include "python/sandbox/provision.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "app/provision/provide.hpp"
#include "core/text.hpp"
#include "edges/control/blocking.hpp"
#include "edges/release/provision.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"

namespace tarnwick::python {

TypeCell ProvisionedRedaveClass::cell;

namespace {

namespace prov = app::provision;
using Outcome = core::Result<prov::ProvisionedRedave>;

const prov::ProvisionedRedave& record(PyObject* self) { return value_of<ProvisionedRedaveClass>(self); }

// Copies the whole string, embedded zero bytes included, into a new bytes object; the size is cast
// to Py_ssize_t.
PyObject* bytes_of(const std::string& data) {
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

// Every read of `data` copies the full binary into a new bytes object.
PyObject* get_data(PyObject* self) { return bytes_of(record(self).data); }
PyObject* get_path(PyObject* self) { return to_py(record(self).path); }
PyObject* get_sha256(PyObject* self) { return to_py(record(self).sha256); }
// `source`, `supplied_by` and `verification` are enums rendered as text by `prov::name`; the two
// optional ones read as None when absent.
PyObject* get_source(PyObject* self) { return to_py(prov::name(record(self).source)); }
PyObject* get_version(PyObject* self) { return to_py(record(self).version); }
PyObject* get_supplied_by(PyObject* self) {
  const auto& by = record(self).supplied_by;
  return by ? to_py(prov::name(*by)) : none();
}
PyObject* get_verification(PyObject* self) {
  const auto& v = record(self).verification;
  return v ? to_py(prov::name(*v)) : none();
}

PyObject* repr(PyObject* self) {
  const auto& r = record(self);
  // The repr gives the byte count of `data`, not its contents, and shows verification as None when
  // there is none.
  std::string text = "ProvisionedRedave(source=" + core::quoted(prov::name(r.source)) +
                     ", version=" + core::quoted(r.version) + ", verification=" +
                     (r.verification ? core::quoted(prov::name(*r.verification)) : std::string("None")) +
                     ", path=" + core::quoted(r.path) + ", size=" + std::to_string(r.data.size()) + ")";
  return to_py(text);
}

constexpr Member kRecordSurface[] = {
    class_doc("A provisioned `redave` binary and how it got here: `provision_redave_report()`'s answer."),
    type_slot<unary_entry<repr>>(Py_tp_repr),
    getter<get_data>("data", "The executable itself, an aarch64 ELF: the bytes to write into an image build context."),
    getter<get_path>("path", "Where the executable is on disk: the cache entry, or the caller's own path."),
    getter<get_source>("source", "\"caller-supplied\", \"cache\" or \"fetched\"."),
    getter<get_supplied_by>("supplied_by",
                            "\"argument\" or \"env\" for a caller-supplied executable; None for the other sources."),
    getter<get_verification>("verification",
                             "How a cached or fetched executable was proven: \"attestation\" (provenance) or "
                             "\"checksum\" (integrity); None for a caller-supplied one."),
    getter<get_version>("version", "The release version it was provisioned for, without a leading `v`."),
    getter<get_sha256>("sha256", "The lowercase hex SHA-256 of `data`."),
};

// ---- the functions ----

struct ProvisionArgs {
  // All three arguments are optional; any that is absent stays nullopt, and `provision_redave`
  // applies its own defaults.
  std::optional<std::string> version;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> binary;
  static constexpr auto params =
      arguments(optional("version", &ProvisionArgs::version), optional("state_dir", &ProvisionArgs::state_dir),
                optional("binary", &ProvisionArgs::binary));
};

// `native()` gives the platform's own path string; a missing path passes through as nullopt.
std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->native();
}

// The one call shared by the blocking forms and the twins, so every form provisions through the
// same function with the same inputs.
Outcome run(const ProvisionArgs& a) {
  return prov::provision_redave(edges::release::system_provision(), a.version, path_text(a.state_dir),
                                path_text(a.binary));
}

PyObject* answer_bytes(Outcome&& out) {
  // On success only the bytes are returned; the rest of the record is dropped.
  if (!out) return raise_error(out.error());
  return bytes_of(out->data);
}

PyObject* answer_report(Outcome&& out) {
  if (!out) return raise_error(out.error());
  // The whole record is moved into the new object, binary data included.
  return make_object<ProvisionedRedaveClass>(std::move(*out));
}

// The blocking forms run on the calling thread itself, without the interpreter lock.
template <PyObject* (*Answer)(Outcome&&)>
PyObject* blocking(PyObject*, ProvisionArgs&& args) {
  watch_for_finalization();
  // The outcome is held in an optional so it can be built inside the inner scope and read after
  // it. `Answer` creates Python objects, so it runs only after `released` has gone out of scope.
  std::optional<Outcome> out;
  {
    GilReleased released;
    // Hashing and downloads: the process's exit waits for them (see process_exit.hpp).
    edges::NativeWork native;
    // Only C++ values are touched here; `args` was converted from Python before the lock was
    // released.
    out.emplace(run(args));
  }
  return Answer(std::move(*out));
}

// The twins run it on the shared runtime's blocking pool: it reads files, hashes and may
// download, so it never occupies a runtime worker.
template <PyObject* (*Answer)(Outcome&&)>
std::unique_ptr<TwinTask> twin(PyObject*, ProvisionArgs&& args) {
  // The arguments are moved into the closure because the work runs later, on another thread, after
  // this call has returned.
  std::move_only_function<Outcome()> work = [a = std::move(args)] { return run(a); };
  // `spawn_twin` pairs the blocking work with the same `Answer`, so an awaitable ends with the
  // same bytes or record, or raises the same error, as the blocking form.
  return spawn_twin(edges::run_blocking<Outcome>(std::move(work)), Answer);
}

constexpr const char* kProvisionDoc =
    "The `redave` daemon binary for `version` (default: this client's own), as bytes.\n\nAnswered from `binary` or "
    "`$TARNWICK_REDAVE` when either names a file, else the\nversion's cache entry under `state_dir` (default: the "
    "CLI's, so both share one cache),\nelse the GitHub release asset, verified in-process against the release "
    "workflow's\nSigstore attestation or, only when GitHub can't be reached for one, the release's\n`SHA256SUMS`.\nA "
    "fetch that cannot be verified raises `PreconditionError`, and so does any binary that\nis not an aarch64 ELF. "
    "Neither `gh` nor `curl` is needed. Blocking: a fetch downloads a\nfew MiB and can take seconds.";
constexpr const char* kReportDoc =
    "`provision_redave`, answering with the bytes and how they got here: the source, the\nverification, the path, "
    "the version, and the digest.";

// The twins use the `run_to_end` cancel policy, so cancelling the awaitable does not stop
// provisioning that has started.
constexpr Member kFunctions[] = {
    method<blocking<answer_bytes>, ProvisionArgs>("provision_redave", kProvisionDoc),
    awaitable_only<twin<answer_bytes>>("provision_redave_async", OnCancel::run_to_end,
                                       "The awaitable twin of `provision_redave`."),
    method<blocking<answer_report>, ProvisionArgs>("provision_redave_report", kReportDoc),
    awaitable_only<twin<answer_report>>("provision_redave_report_async", OnCancel::run_to_end,
                                        "The awaitable twin of `provision_redave_report`."),
};

}  // namespace

// Built on first use and kept for the life of the process; the class has no constructor slot, and
// its instances come only from `answer_report`.
const ClassSpec& ProvisionedRedaveClass::spec() {
  static const ClassSpec s = class_spec<kRecordSurface>(
      "tarnwick.ProvisionedRedave", sizeof(Instance<prov::ProvisionedRedave>), dealloc_entry<ProvisionedRedaveClass>);
  return s;
}

// The four functions' method table, for the module to register.
std::span<PyMethodDef> provision_function_defs() { return module_functions<kFunctions>(); }

}  // namespace tarnwick::python
