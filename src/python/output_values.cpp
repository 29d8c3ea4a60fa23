/*
 * Exposes the output-stream values and recorded gaps as Python classes that can only be read. Each
 * object holds its app value and answers every getter and repr from it. The first three classes
 * carry a constant `kind` string, so a consumer of the mixed stream can branch on `item.kind`
 * without type checks. `output_item_into_py` picks the class from the alternative the variant
 * holds, and `into_py` makes one `OutputGap` per record for the generic list conversion.
 */
#include "python/output_values.hpp"

#include <fmt/format.h>

#include "python/convert.hpp"
#include "python/debug_text.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

// One type cell per class, defined here for the statics declared in the header.
TypeCell OutputChunkClass::cell;
TypeCell GapClass::cell;
TypeCell ExitClass::cell;
TypeCell OutputGapClass::cell;

namespace {

// ---- OutputChunk ----

const app::OutputChunk& chunk(PyObject* self) { return value_of<OutputChunkClass>(self); }
// Always the same string, whatever the chunk holds, so it matches on kind alone.
PyObject* chunk_kind(PyObject*) { return to_py("output"); }
PyObject* chunk_stream(PyObject* self) { return to_py(app::stream_kind_name(chunk(self).stream)); }
PyObject* chunk_offset(PyObject* self) { return to_py(chunk(self).offset); }
// A new `bytes` object is built on every access; nothing is cached on the instance.
PyObject* chunk_data(PyObject* self) {
  const std::string& d = chunk(self).data;
  return PyBytes_FromStringAndSize(d.data(), static_cast<Py_ssize_t>(d.size()));
}
// For example, offset 100 with 5 bytes of data gives 105, which is where the next item in the
// stream starts.
PyObject* chunk_end(PyObject* self) { return to_py(chunk(self).end()); }
// Never raises for bad bytes: each invalid sequence becomes U+FFFD.
PyObject* chunk_text(PyObject* self) {
  const std::string& d = chunk(self).data;
  // The decode runs on every call, so a caller that needs the text more than once should keep the
  // result.
  return PyUnicode_DecodeUTF8(d.data(), static_cast<Py_ssize_t>(d.size()), "replace");
}
// Only the length of the data is printed, so a large chunk still gives a one-line repr, such as
// `len=5` for five bytes at offset 100.
PyObject* chunk_repr(PyObject* self) {
  const auto& c = chunk(self);
  return to_py(fmt::format("OutputChunk(stream={}, offset={}, len={})", debug::text(app::stream_kind_name(c.stream)),
                           c.offset, c.data.size()));
}

// `text` is a method, not a getter, so the decode only happens when asked for.
constexpr Member kChunkSurface[] = {
    class_doc("Output bytes, with the offset they start at."),
    type_slot<unary_entry<chunk_repr>>(Py_tp_repr),
    method<chunk_text>("text", {}, "`data` decoded as UTF-8, each invalid sequence replaced by U+FFFD."),
    getter<chunk_kind>("kind", "Always \"output\"."),
    getter<chunk_stream>("stream", "\"stdout\" or \"stderr\"."),
    getter<chunk_offset>("offset", "Where the bytes start in the exec's output, which both streams share."),
    getter<chunk_data>("data", "The bytes."),
    getter<chunk_end>("end", "`offset` plus the length of `data`."),
};

// ---- Gap ----

const app::Gap& gap(PyObject* self) { return value_of<GapClass>(self); }
PyObject* gap_kind(PyObject*) { return to_py("gap"); }
PyObject* gap_start(PyObject* self) { return to_py(gap(self).start); }
PyObject* gap_end(PyObject* self) { return to_py(gap(self).end); }
// Worked case: start 10 and end 25 give 15. The zero floor for an end below the start comes from
// `Gap::size`, not from this getter.
PyObject* gap_size(PyObject* self) { return to_py(gap(self).size()); }
PyObject* gap_repr(PyObject* self) { return to_py(fmt::format("Gap(start={}, end={})", gap(self).start, gap(self).end)); }

constexpr Member kGapSurface[] = {
    class_doc("A byte range that is gone for good \u2014 the replay ring evicted it, or this subscriber lagged the "
              "live channel."),
    type_slot<unary_entry<gap_repr>>(Py_tp_repr),
    getter<gap_kind>("kind", "Always \"gap\"."),
    getter<gap_start>("start", "The first missing byte's offset."),
    getter<gap_end>("end", "The offset after the last missing byte."),
    getter<gap_size>("size", "`end` minus `start`, 0 if `end` is below `start`."),
};

// ---- Exit ----

const app::Exit& exit_of(PyObject* self) { return value_of<ExitClass>(self); }
PyObject* exit_kind(PyObject*) { return to_py("exit"); }
// The exit code and signal are optional and become `None` in Python when the command did not
// report them.
PyObject* exit_code(PyObject* self) { return to_py(exit_of(self).exit_code); }
PyObject* exit_signal(PyObject* self) { return to_py(exit_of(self).signal); }
PyObject* exit_timed_out(PyObject* self) { return to_py(exit_of(self).timed_out); }
PyObject* exit_truncated(PyObject* self) { return to_py(exit_of(self).truncated); }
PyObject* exit_writers(PyObject* self) { return to_py(exit_of(self).writers_may_be_alive); }
PyObject* exit_offset(PyObject* self) { return to_py(exit_of(self).offset); }
PyObject* exit_repr(PyObject* self) {
  const auto& e = exit_of(self);
  // `debug::optional` spells each absent value in the repr, so a signal death still prints a
  // complete line.
  return to_py(fmt::format("Exit(exit_code={}, signal={}, offset={})", debug::optional(e.exit_code),
                           debug::optional(e.signal), e.offset));
}

constexpr Member kExitSurface[] = {
    class_doc("The terminal event. Its **absence** is what distinguishes a cut connection from a finished command "
              "\u2014 the byte sequences are otherwise identical."),
    type_slot<unary_entry<exit_repr>>(Py_tp_repr),
    getter<exit_timed_out>("timed_out", "The daemon's execution deadline ended the command."),
    getter<exit_kind>("kind", "Always \"exit\"."),
    getter<exit_code>("exit_code", "None when the command died to a signal."),
    getter<exit_signal>("signal", "The signal that ended the command, when one did."),
    getter<exit_truncated>("truncated", "A stream hit the daemon's output cap."),
    getter<exit_writers>("writers_may_be_alive", "The pipes stayed open past the linger deadline."),
    getter<exit_offset>("offset", "Total bytes published."),
};

// ---- OutputGap ----

const app::OutputGapRecord& recorded(PyObject* self) { return value_of<OutputGapClass>(self); }
// A record whose `stream` is unset gives `nullopt`, which the getter returns as `None`, and the
// repr prints through `debug::optional`.
std::optional<std::string_view> side_of(const app::OutputGapRecord& g) {
  if (!g.stream) return std::nullopt;
  return app::stream_kind_name(*g.stream);
}
PyObject* recorded_stream(PyObject* self) { return to_py(side_of(recorded(self))); }
PyObject* recorded_start(PyObject* self) { return to_py(recorded(self).start); }
PyObject* recorded_end(PyObject* self) { return to_py(recorded(self).end); }
PyObject* recorded_repr(PyObject* self) {
  const auto& g = recorded(self);
  return to_py(fmt::format("OutputGap(stream={}, start={}, end={})", debug::optional(side_of(g)), g.start, g.end));
}

constexpr Member kOutputGapSurface[] = {
    class_doc("One byte range the daemon couldn't replay, under `gap_policy=\"event\"`.\n\n"
              "Both sides share one offset space and the daemon cannot say which side lost the bytes:\n"
              "`stream` names the side whose output came after the range, None when none did."),
    type_slot<unary_entry<recorded_repr>>(Py_tp_repr),
    getter<recorded_stream>("stream", "\"stdout\" or \"stderr\", the side that followed the gap, or None."),
    getter<recorded_start>("start", "The first missing byte's offset."),
    getter<recorded_end>("end", "The offset after the last missing byte: where a resume starts."),
};

}  // namespace

// Each spec is a function-local static built on first use; the instance size is that of the held
// app value.
const ClassSpec& OutputChunkClass::spec() {
  static const ClassSpec s = class_spec<kChunkSurface>("tarnwick.OutputChunk", sizeof(Instance<app::OutputChunk>),
                                                       dealloc_entry<OutputChunkClass>);
  return s;
}

const ClassSpec& GapClass::spec() {
  static const ClassSpec s =
      class_spec<kGapSurface>("tarnwick.Gap", sizeof(Instance<app::Gap>), dealloc_entry<GapClass>);
  return s;
}

const ClassSpec& ExitClass::spec() {
  static const ClassSpec s =
      class_spec<kExitSurface>("tarnwick.Exit", sizeof(Instance<app::Exit>), dealloc_entry<ExitClass>);
  return s;
}

const ClassSpec& OutputGapClass::spec() {
  static const ClassSpec s = class_spec<kOutputGapSurface>(
      "tarnwick.OutputGap", sizeof(Instance<app::OutputGapRecord>), dealloc_entry<OutputGapClass>);
  return s;
}

// The record is handed to `make_object`; the list conversion calls this once per element, keeping
// the records' order.
PyObject* into_py(app::OutputGapRecord&& gap, Adl) { return make_object<OutputGapClass>(gap); }

// The chunk and gap alternatives are tested first, and anything else is read as `Exit` through
// `std::get`.
PyObject* output_item_into_py(app::OutputStreamItem item) {
  if (auto* c = std::get_if<app::OutputChunk>(&item)) return make_object<OutputChunkClass>(std::move(*c));
  if (auto* g = std::get_if<app::Gap>(&item)) return make_object<GapClass>(*g);
  return make_object<ExitClass>(std::get<app::Exit>(item));
}

}  // namespace tarnwick::python
