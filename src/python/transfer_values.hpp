// The read-only records the directory transfers answer: `DownloadedFile` (one file
// `download_dir` wrote) and `SyncReport` (what one `sync_dir` pass did).
#pragma once

#include <vector>

#include "core/workspace_records.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct DownloadedFileClass {
  using Value = core::DownloadedFile;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct SyncReportClass {
  using Value = core::SyncReport;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `DownloadedFile` (a list of them in order through the generic `into_py`), a new
// `SyncReport`.
PyObject* into_py(core::DownloadedFile&& file, Adl = {});
PyObject* into_py(core::SyncReport&& report, Adl = {});

}  // namespace tarnwick::python
