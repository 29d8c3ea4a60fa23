// The items of an exec's output stream as Python sees them: `OutputChunk`, `Gap` and `Exit`;
// and a spawned process's recorded gaps, `OutputGap`.
// Python never constructs them; each holds the decoded event.
#pragma once

#include <vector>

#include "app/session/output_stream.hpp"
#include "app/session/split.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct OutputChunkClass {
  using Value = app::OutputChunk;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct GapClass {
  using Value = app::Gap;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ExitClass {
  using Value = app::Exit;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct OutputGapClass {
  using Value = app::OutputGapRecord;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `OutputGap` (a list of them in the records' order through the generic `into_py`).
PyObject* into_py(app::OutputGapRecord&& gap, Adl = {});

// A new `OutputChunk`, `Gap` or `Exit`, by the item's kind; the chunk's bytes are moved.
PyObject* output_item_into_py(app::OutputStreamItem item);

}  // namespace tarnwick::python
