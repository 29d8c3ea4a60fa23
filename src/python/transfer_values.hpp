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

// A new list of new `DownloadedFile` objects, in order.
PyObject* downloaded_files_into_py(std::vector<core::DownloadedFile> files);
PyObject* sync_report_into_py(core::SyncReport report);

}  // namespace tarnwick::python
