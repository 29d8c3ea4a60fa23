/*
 * Turns a table of member descriptions into the method, getset and slot arrays of one class or
 * module, plus argument descriptions indexed like the table. Docstrings open with a signature line
 * followed by a `--` line, the interpreter's text-signature convention, so introspection can read
 * the parameters. A networked member that blocks yields a blocking method and an awaitable twin
 * named `<name>_async`; one that does not block yields only the twin, under its own name.
 */
#include "python/binding/surface.hpp"

#include <fmt/format.h>

namespace tarnwick::python {

// Example: with name `get`, a required positional `key`, an optional `timeout` shown as `5`, a
// keyword-only `retry` with no shown default, and with_self set, the result is `get($self, key,
// timeout=5, *, retry=None)`.
std::string signature_line(const char* name, const Params& params, bool with_self) {
  std::string out = name;
  out += '(';
  bool first = true;
  auto add = [&](std::string_view item) {
    if (!first) out += ", ";
    out += item;
    first = false;
  };
  auto add_param = [&](const Param& p) {
    if (p.required) {
      add(p.name);
    } else {
      add(fmt::format("{}={}", p.name, p.shown_default ? p.shown_default : "None"));
    }
  };
  if (with_self) add("$self");
  for (const Param& p : params.positional) add_param(p);
  if (!params.keyword_only.empty()) add("*");
  for (const Param& p : params.keyword_only) add_param(p);
  out += ')';
  return out;
}

namespace surface_detail {

namespace {

struct Builder {
  const char* cls;
  Surface& s;

  // Stores the text in the surface and returns its characters, so the method and getset tables
  // point at storage the surface owns.
  const char* keep(std::string text) { return s.texts.emplace_back(std::move(text)).c_str(); }

  const char* docstring(const std::string& signature, const char* body) {
    return keep(fmt::format("{}\n--\n\n{}", signature, body ? body : ""));
  }

  const char* qualified(const char* name) { return cls ? keep(fmt::format("{}.{}", cls, name)) : name; }

  // A member with no parameters at all takes METH_NOARGS; every other member takes kFast.
  int flags(const Member& m) const {
    bool no_params = m.params.positional.empty() && m.params.keyword_only.empty();
    return (no_params ? METH_NOARGS : kFast) | (m.is_static ? METH_STATIC : 0);
  }

  // The twin's row: its name, argument description, qualified name and docstring.
  void add_twin(std::size_t i, const Member& m, const char* twin_name, MethodEntry entry, std::string doc) {
    s.twin_specs[i] = ArgSpec{twin_name, cls, m.params.positional, m.params.keyword_only};
    s.twin_infos[i] = TwinInfo{twin_name, qualified(twin_name), m.on_cancel == OnCancel::abort};
    bool with_self = cls && !m.is_static;
    const char* text = docstring(signature_line(twin_name, m.params, with_self), doc.c_str());
    s.methods.push_back(PyMethodDef{twin_name, entry, flags(m), text});
  }

  void add(std::size_t i, const Member& m, const EntryPoints& e) {
    // The limit is checked before anything is added for the member.
    if (m.params.positional.size() + m.params.keyword_only.size() > kMaxParams) {
      fault(fmt::format("{} declares more than {} parameters", m.name, kMaxParams));
    }
    bool with_self = cls && !m.is_static;
    switch (m.kind) {
      case Member::Kind::networked:
        if (!m.blocking) {  // an awaitable alone: its name and text are its own
          add_twin(i, m, m.name, e.twin, m.doc ? m.doc : "");
          break;
        }
        [[fallthrough]];
      case Member::Kind::method:
        s.blocking_specs[i] = ArgSpec{m.name, cls, m.params.positional, m.params.keyword_only};
        s.methods.push_back(
            PyMethodDef{m.name, e.blocking, flags(m), docstring(signature_line(m.name, m.params, with_self), m.doc)});
        // For `get` with the note ", sent in one request", the twin's text is "The awaitable twin
        // of `get`, sent in one request"; with the note "Retries once." it is "The awaitable twin
        // of `get`. Retries once."; a twin_text replaces either form.
        if (m.kind == Member::Kind::networked) {
          // A note that opens with a comma continues the first sentence.
          const bool continues = m.twin_doc && m.twin_doc[0] == ',';
          std::string doc = fmt::format("The awaitable twin of `{}`{}", m.name, continues ? "" : ".");
          if (m.twin_doc) doc += fmt::format("{}{}", continues ? "" : " ", m.twin_doc);
          if (m.twin_text) doc = m.twin_text;
          add_twin(i, m, keep(fmt::format("{}_async", m.name)), e.twin, std::move(doc));
        }
        break;
      case Member::Kind::getter:
        s.getset.push_back(PyGetSetDef{m.name, getter_entry, nullptr, m.doc, getter_closure(m.getter)});
        break;
      // The constructor's call signature, written with the class name and no $self, becomes the
      // class docstring. A class_doc member overrides it, or is overridden by it, depending on
      // which comes later in the table.
      case Member::Kind::constructor: {
        if (!cls) fault("a module has no constructor");
        s.blocking_specs[i] = ArgSpec{"__new__", cls, m.params.positional, m.params.keyword_only};
        std::string call = signature_line(cls, m.params, false);
        s.class_doc = docstring(call, m.doc);
        s.slots.push_back(PyType_Slot{Py_tp_new, reinterpret_cast<void*>(e.construct)});
        add_twin(i, m, m.name, e.twin,
                 m.twin_text ? std::string(m.twin_text) : fmt::format("The awaitable twin of `{}`.", call));
        break;
      }
      case Member::Kind::slot:
        s.slots.push_back(PyType_Slot{m.slot_id, m.slot_fn()});
        break;
      case Member::Kind::class_doc:
        s.class_doc = m.doc;
        break;
    }
  }
};

}  // namespace

const Surface& build_surface(const char* cls, std::span<const Member> table, std::span<const EntryPoints> entries) {
  auto* s = new Surface();  // kept for the process, as the type objects that point into it
  // Each row vector is sized to the table, so row i belongs to member i; a member that fills no
  // row, such as a getter, slot or class doc, leaves the empty defaults in place.
  s->blocking_specs.resize(table.size(), ArgSpec{"", nullptr, {}});
  s->twin_specs.resize(table.size(), ArgSpec{"", nullptr, {}});
  s->twin_infos.resize(table.size(), TwinInfo{"", "", true});
  Builder b{cls, *s};
  for (std::size_t i = 0; i < table.size(); ++i) b.add(i, table[i], entries[i]);
  // The terminators go last, after the entries of every member.
  s->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  s->getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  return *s;
}

}  // namespace surface_detail

}  // namespace tarnwick::python
