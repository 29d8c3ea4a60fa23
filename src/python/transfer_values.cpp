/*
 * Exposes two core records, a downloaded file and a sync report, to Python as read-only classes.
 * Each class's behaviour comes from a constexpr member table holding a class doc, a repr slot and
 * getters, and each getter reads one field of the record stored in the instance and converts it
 * with to_py. spec() turns that table into a ClassSpec once, and into_py moves a core record into
 * a new instance of the matching class.
 */
#include "python/transfer_values.hpp"

#include <fmt/format.h>

#include "python/convert.hpp"
#include "python/debug_text.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

// Per-class type storage that the registry fills; make_object and value_of for each class work
// through it.
TypeCell DownloadedFileClass::cell;
TypeCell SyncReportClass::cell;

namespace {

// ---- DownloadedFile ----

const core::DownloadedFile& file(PyObject* self) { return value_of<DownloadedFileClass>(self); }
PyObject* file_path(PyObject* self) { return to_py(file(self).path); }
PyObject* file_size(PyObject* self) { return to_py(file(self).size); }
// Builds text such as DownloadedFile(path=..., size=12), with the path rendered by debug::text and
// the size as a plain number.
PyObject* file_repr(PyObject* self) {
  return to_py(fmt::format("DownloadedFile(path={}, size={})", debug::text(file(self).path), file(self).size));
}

// class_spec takes this table as a template argument, so it has to stay constexpr. It has no
// setter, which leaves every attribute read-only.
constexpr Member kDownloadedFileSurface[] = {
    class_doc("One file `Session.download_dir` wrote, relative to the local directory."),
    type_slot<unary_entry<file_repr>>(Py_tp_repr),
    getter<file_path>("path", "The path under the local directory as the archive named it."),
    getter<file_size>("size", "Bytes."),
};

// ---- SyncReport ----

const core::SyncReport& report(PyObject* self) { return value_of<SyncReportClass>(self); }
PyObject* report_uploaded_bytes(PyObject* self) { return to_py(report(self).uploaded_bytes); }
PyObject* report_uploaded_members(PyObject* self) { return to_py(report(self).uploaded_members); }
PyObject* report_deleted(PyObject* self) { return to_py(report(self).deleted); }
PyObject* report_refused_deletions(PyObject* self) { return to_py(report(self).refused_deletions); }
PyObject* report_full(PyObject* self) { return to_py(report(self).full); }
PyObject* report_unchanged(PyObject* self) { return to_py(report(self).unchanged); }
// The repr leaves out refused_deletions and renders the two booleans through debug::flag.
PyObject* report_repr(PyObject* self) {
  const auto& r = report(self);
  return to_py(fmt::format("SyncReport(uploaded_members={}, uploaded_bytes={}, deleted={}, full={}, unchanged={})",
                           r.uploaded_members, r.uploaded_bytes, r.deleted, debug::flag(r.full),
                           debug::flag(r.unchanged)));
}

constexpr Member kSyncReportSurface[] = {
    class_doc("What one `Session.sync_dir` did."),
    type_slot<unary_entry<report_repr>>(Py_tp_repr),
    getter<report_uploaded_bytes>("uploaded_bytes", "The uploaded archive's size; 0 when nothing travelled."),
    getter<report_uploaded_members>("uploaded_members",
                                    "The changed members, or every member when the pass was full."),
    getter<report_deleted>("deleted", "Paths gone locally that were removed in the VM."),
    getter<report_refused_deletions>(
        "refused_deletions",
        "Deletions the VM's manifest ordered that were not plain relative paths, so were not run."),
    getter<report_full>("full", "No manifest was read, so the whole tree travelled."),
    getter<report_unchanged>("unchanged", "The VM already held the tree; nothing travelled."),
};

}  // namespace

// The function-local static builds the spec on the first call and reuses it after that. The
// instance size is taken from Instance<core::DownloadedFile> so the object can hold the record,
// and dealloc_entry releases it.
const ClassSpec& DownloadedFileClass::spec() {
  static const ClassSpec s = class_spec<kDownloadedFileSurface>(
      "tarnwick.DownloadedFile", sizeof(Instance<core::DownloadedFile>), dealloc_entry<DownloadedFileClass>);
  return s;
}

const ClassSpec& SyncReportClass::spec() {
  static const ClassSpec s = class_spec<kSyncReportSurface>("tarnwick.SyncReport", sizeof(Instance<core::SyncReport>),
                                                            dealloc_entry<SyncReportClass>);
  return s;
}

// Takes the record by rvalue and moves it into the new object, so the caller's record is left
// moved-from.
PyObject* into_py(core::DownloadedFile&& file, Adl) { return make_object<DownloadedFileClass>(std::move(file)); }

PyObject* into_py(core::SyncReport&& report, Adl) { return make_object<SyncReportClass>(std::move(report)); }

}  // namespace tarnwick::python
