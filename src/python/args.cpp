/*
 * Binds the arguments of a Python call to parameter slots and converts Python objects into C++
 * values, raising errors worded like the interpreter's. The two binding paths, bind_fastcall (a
 * vector plus a kwnames tuple) and bind_tuple (a tuple plus a dict), share the same order of
 * steps. They fill the positional slots first, then each keyword, then check the required
 * parameters, and they stop at the first error. Slots hold borrowed pointers: the positionals come
 * first, and keyword-only parameter i sits at index positional.size() + i. The get_* readers set a
 * TypeError or an OverflowError, the from_py overloads wrap them, and the extract_* functions add
 * the parameter name through noted and decide what an absent (null) object means.
 */
#include "python/args.hpp"

#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "python/payload.hpp"

namespace tarnwick::python {

// ---- binding ----

std::string full_name(const ArgSpec& spec) {
  // For example, "AgentSpec.__new__()" when a class is named, or "f()" when it is not.
  return spec.cls ? fmt::format("{}.{}()", spec.cls, spec.function) : fmt::format("{}()", spec.function);
}

namespace {

// For example, one name gives 'a', two give 'a' and 'b', and three give 'a', 'b', and 'c'.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

bool missing(const ArgSpec& spec, const char* kind, const std::vector<const char*>& names) {
  // For example, "f() missing 2 required positional arguments: 'a' and 'b'". The function returns
  // false so that callers can return its result directly.
  type_error(fmt::format("{} missing {} required {} {}: {}", full_name(spec), names.size(), kind,
                         names.size() == 1 ? "argument" : "arguments", quoted_names(names)));
  return false;
}

// Binds one keyword argument; false with TypeError set on the first offending one.
bool bind_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, Slots& slots) {
  // A key that is not a str, or that fails to encode, is shown through str() in the error, and any
  // error raised while rendering it is cleared so only the TypeError remains.
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
  if (!text) {
    PyErr_Clear();
    std::string shown = "?";
    if (PyObject* s = PyObject_Str(key)) {
      if (const char* c = PyUnicode_AsUTF8AndSize(s, nullptr)) shown = c;
      Py_DECREF(s);
    }
    PyErr_Clear();
    type_error(fmt::format("{} got an unexpected keyword argument '{}'", full_name(spec), shown));
    return false;
  }
  std::size_t index = kMaxParams;
  // Keyword-only names are searched first. kMaxParams serves as the marker for "not found", and if
  // two parameters share a name, the last match wins.
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (std::strcmp(spec.keyword_only[i].name, text) == 0) index = spec.positional.size() + i;
  }
  if (index == kMaxParams) {
    // Positional parameters can also be passed by keyword.
    for (std::size_t i = 0; i < spec.positional.size(); ++i) {
      if (std::strcmp(spec.positional[i].name, text) == 0) index = i;
    }
  }
  if (index == kMaxParams) {
    type_error(fmt::format("{} got an unexpected keyword argument '{}'", full_name(spec), text));
    return false;
  }
  // A slot already filled by position or by an earlier keyword is a duplicate: f(1, a=2) fails
  // when a is the first positional.
  if (slots[index]) {
    type_error(fmt::format("{} got multiple values for argument '{}'", full_name(spec), text));
    return false;
  }
  slots[index] = value;
  return true;
}

bool bind_positional(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, Slots& slots) {
  auto declared = static_cast<Py_ssize_t>(spec.positional.size());
  // If every positional is required, the message reads "takes 2 positional arguments but 3 were
  // given"; otherwise it reads "takes from 1 to 2 ...". The verb "was" appears only when nargs is
  // 1, which can happen here only if no positionals are declared.
  if (nargs > declared) {
    std::size_t required = 0;
    for (const Param& p : spec.positional) required += p.required;
    const char* verb = nargs == 1 ? "was" : "were";
    if (required == spec.positional.size()) {
      type_error(fmt::format("{} takes {} positional arguments but {} {} given", full_name(spec), declared, nargs, verb));
    } else {
      type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", full_name(spec), required,
                             declared, nargs, verb));
    }
    return false;
  }
  // The pointers are stored without taking a reference, so the slots are valid only while the
  // caller's arguments are alive.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  return true;
}

bool check_required(const ArgSpec& spec, Py_ssize_t nargs, const Slots& slots) {
  std::size_t required = 0;
  for (const Param& p : spec.positional) required += p.required;
  // Missing positionals are looked for only when fewer were passed than are required, and a slot
  // filled by keyword counts as present. For example, with required a and b, f(b=1) reports only
  // 'a'.
  if (static_cast<std::size_t>(nargs) < required) {
    std::vector<const char*> names;
    for (std::size_t i = 0; i < spec.positional.size(); ++i) {
      if (spec.positional[i].required && !slots[i]) names.push_back(spec.positional[i].name);
    }
    // Missing positionals are reported before any keyword-only ones, and only one error is raised.
    if (!names.empty()) return missing(spec, "positional", names);
  }
  std::vector<const char*> names;
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (spec.keyword_only[i].required && !slots[spec.positional.size() + i]) names.push_back(spec.keyword_only[i].name);
  }
  if (!names.empty()) return missing(spec, "keyword", names);
  return true;
}

}  // namespace

bool bind_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots& slots) {
  if (!bind_positional(spec, args, nargs, slots)) return false;
  if (kwnames) {
    // By the vectorcall convention, the keyword values follow the positionals in args, so the
    // value for kwnames[i] is args[nargs + i].
    Py_ssize_t n = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!bind_keyword(spec, PyTuple_GetItem(kwnames, i), args[nargs + i], slots)) return false;
    }
  }
  return check_required(spec, nargs, slots);
}

bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, Slots& slots) {
  // A null args tuple means no positionals.
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  // More than the slots hold is refused by the count alone, before any item is read.
  std::array<PyObject*, kMaxParams> items{};
  for (Py_ssize_t i = 0; i < nargs && i < static_cast<Py_ssize_t>(kMaxParams); ++i) {
    items[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  }
  if (!bind_positional(spec, items.data(), nargs, slots)) return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Keywords are bound in the dict's iteration order, so the first bad one in that order is the
    // one reported.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_required(spec, nargs, slots);
}

// ---- extraction ----

std::string type_name(PyObject* type) {
  // Any pending error is cleared on the way out, including one set before the call, so this must
  // not run between raising an error and returning it.
  std::string out = "?";
  if (PyObject* n = PyType_GetName(reinterpret_cast<PyTypeObject*>(type))) {
    if (const char* c = PyUnicode_AsUTF8AndSize(n, nullptr)) out = c;
    Py_DECREF(n);
  }
  PyErr_Clear();
  return out;
}

// For example, "'int' object is not an instance of 'str'".
void set_wrong_type(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    type_error(fmt::format("'None' is not an instance of '{}'", expected));
  } else {
    type_error(fmt::format("'{}' object is not an instance of '{}'",
                           type_name(reinterpret_cast<PyObject*>(Py_TYPE(obj))), expected));
  }
}

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
constexpr const char* kStrAsSequence =
    "a str is not taken as a sequence of characters: pass a list or a tuple of the items instead";

// This passes ok through unchanged, attaching the parameter name as a note only when the
// conversion failed.
bool noted(bool ok, const char* name) {
  if (!ok) add_argument_note(name);
  return ok;
}

// Subclasses of str are accepted. The view points into the object's UTF-8 buffer and lives only as
// long as obj.
bool get_str(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    set_wrong_type(obj, "str");
    return false;
  }
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(obj, &n);
  // Encoding can fail, for example on a lone surrogate, and the interpreter's error is left set.
  if (!c) return false;
  out = std::string_view(c, static_cast<std::size_t>(n));
  return true;
}

bool get_string(PyObject* obj, std::string& out) {
  std::string_view v;
  if (!get_str(obj, v)) return false;
  out.assign(v);
  return true;
}

bool get_bytes(PyObject* obj, std::string_view& out) {
  if (!PyBytes_Check(obj)) {
    set_wrong_type(obj, "bytes");
    return false;
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(n));
  return true;
}

bool get_bool(PyObject* obj, bool& out) {
  // Only the two singletons are accepted, so the int 1 is refused as not a bool.
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  // The numeric library's boolean scalar, recognised by name so it need not be imported.
  auto* type = Py_TYPE(obj);
  std::string name = type_name(reinterpret_cast<PyObject*>(type));
  // A type is accepted here only if its name matches and its `__module__` is exactly "numpy". Then
  // its own nb_bool slot decides the value, and a negative result means that slot raised.
  if (name == "bool_" || name == "bool") {
    bool from_numpy = false;
    if (PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__")) {
      const char* m = PyUnicode_Check(mod) ? PyUnicode_AsUTF8AndSize(mod, nullptr) : nullptr;
      from_numpy = m && std::strcmp(m, "numpy") == 0;
      Py_DECREF(mod);
    }
    PyErr_Clear();
    if (from_numpy) {
      auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
      if (!nb_bool) {
        type_error(fmt::format("object of type '{}' does not define a '__bool__' conversion", name));
        return false;
      }
      int r = nb_bool(obj);
      if (r < 0) return false;
      out = r != 0;
      return true;
    }
  }
  set_wrong_type(obj, "bool");
  return false;
}

bool get_f64(PyObject* obj, double& out) {
  // PyFloat_AsDouble also accepts ints and objects with `__float__`. Since -1.0 is a valid result,
  // only a pending error marks a failure.
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// The object's index value as an unsigned machine integer (the interpreter refuses a
// negative or too large number with its own OverflowError), then the field's range.
bool get_unsigned(PyObject* obj, unsigned long long max, unsigned long long& out) {
  // PyNumber_Index refuses a float such as 3.0 with a TypeError. For a u32, 2**32 passes the
  // interpreter's conversion but fails the max check here with kOutOfRange.
  PyObject* index = PyNumber_Index(obj);
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (v > max) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = v;
  return true;
}

// Read as a signed machine integer first, then the range (ports and byte values).
bool get_small(PyObject* obj, long max, long& out) {
  PyObject* index = PyNumber_Index(obj);
  if (!index) return false;
  // Tracing a port: -1 converts without error and is caught by v < 0, 70000 exceeds 65535, and a
  // number too large for long gets the interpreter's own OverflowError.
  long v = PyLong_AsLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > max) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = v;
  return true;
}

template <class F>
bool for_each_item(PyObject* obj, F&& each) {
  // A str is a sequence, so it has to be refused before the sequence check below.
  if (PyUnicode_Check(obj)) {
    type_error(kStrAsSequence);
    return false;
  }
  // Requiring the sequence protocol refuses dicts, sets and generators, even though the items are
  // then read through an iterator.
  if (!PySequence_Check(obj)) {
    set_wrong_type(obj, "Sequence");
    return false;
  }
  PyObject* it = PyObject_GetIter(obj);
  if (!it) return false;
  // PyIter_Next returns null both at the end and on an error, and the PyErr_Occurred check at the
  // return tells the two apart.
  while (PyObject* item = PyIter_Next(it)) {
    bool ok = each(item);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
  }
  Py_DECREF(it);
  return !PyErr_Occurred();
}

bool get_str_list(PyObject* obj, std::vector<std::string>& out) {
  std::vector<std::string> items;
  // The length is only a hint for reserve. Its failure is cleared because for_each_item reports
  // the real error.
  Py_ssize_t n = PySequence_Check(obj) && !PyUnicode_Check(obj) ? PyObject_Length(obj) : -1;
  if (n < 0) PyErr_Clear();
  if (n > 0) items.reserve(static_cast<std::size_t>(n));
  bool ok = for_each_item(obj, [&](PyObject* item) {
    std::string s;
    if (!get_string(item, s)) return false;
    items.push_back(std::move(s));
    return true;
  });
  // out is replaced only on success, so a failed call leaves it as it was.
  if (ok) out = std::move(items);
  return ok;
}

template <class Add>
bool get_str_map(PyObject* obj, Add&& add) {
  // dict subclasses pass this check, but other mapping types are refused.
  if (!PyDict_Check(obj)) {
    set_wrong_type(obj, "dict");
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string k, v;
    // Both the key and the value must be str. The conversion stops at the first bad pair, and
    // pairs already handed to add stay there, so the callers collect into a local and discard it
    // on failure.
    if (!get_string(key, k) || !get_string(value, v)) return false;
    add(std::move(k), std::move(v));
  }
  return true;
}

// "TypeName: message" of the pending exception, which is cleared.
std::string take_pending_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // With no pending exception, the result is "Exception: ". For a pending error it reads, for
  // example, "TypeError: 'int' object is not an instance of 'str'".
  std::string out = type ? type_name(type) : std::string("Exception");
  out += ": ";
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* c = PyUnicode_AsUTF8AndSize(s, nullptr)) out += c;
      Py_DECREF(s);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

// Tries the variants in order; when none converts, raises the enum TypeError that lists
// each variant's failure.
struct VariantTry {
  const char* variant;
  std::function<bool(PyObject*)> attempt;
};

// For example, the int 5 as a Command fails Argv with "'int' object is not an instance of
// 'Sequence'" and fails One with "... of 'str'". The TypeError then names 'Argv | One' and gives
// one line per variant with each cause.
bool try_variants(PyObject* obj, const char* enum_name, std::initializer_list<VariantTry> variants) {
  std::string names, lines;
  for (const VariantTry& v : variants) {
    // The first variant to succeed wins, so the order matters. For a Command, a str is refused by
    // Argv (the str-as-sequence rule) and is then taken as One.
    if (v.attempt(obj)) return true;
    std::string cause = take_pending_text();
    // Each failed variant's error is taken and cleared here, so the next variant starts with no
    // pending exception.
    names += names.empty() ? v.variant : fmt::format(" | {}", v.variant);
    lines += fmt::format("\n- variant {} ({}): TypeError: failed to extract field {}::{}.0, caused by {}", v.variant,
                         v.variant, enum_name, v.variant, cause);
  }
  type_error(fmt::format("failed to extract enum {} ('{}'){}", enum_name, names, lines));
  return false;
}

// The variant that reads the object as a `Value` through `get` and stores it in `out.value`.
template <class Value, class Out>
VariantTry variant(const char* name, Out& out, bool (*get)(PyObject*, Value&)) {
  // The lambda holds a reference to out, so a VariantTry must be used within the call that builds
  // it. out.value is assigned only after get succeeds.
  return {name, [&out, get](PyObject* o) {
            Value v{};
            if (!get(o, v)) return false;
            out.value = std::move(v);
            return true;
          }};
}

bool get_u32(PyObject* obj, std::uint32_t& out) {
  unsigned long long v = 0;
  if (!get_unsigned(obj, std::numeric_limits<std::uint32_t>::max(), v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

std::vector<std::string> Command::argv() const {
  // A single string becomes a one-element argv; it is not split.
  if (auto* list = std::get_if<std::vector<std::string>>(&value)) return *list;
  return {std::get<std::string>(value)};
}

// ---- from_py ----

bool from_py(PyObject* obj, const char*, std::string& out, Adl) { return get_string(obj, out); }

bool from_py(PyObject* obj, const char*, bool& out, Adl) { return get_bool(obj, out); }

bool from_py(PyObject* obj, const char*, double& out, Adl) { return get_f64(obj, out); }

bool from_py(PyObject* obj, const char*, std::uint32_t& out, Adl) { return get_u32(obj, out); }

bool from_py(PyObject* obj, const char*, std::uint64_t& out, Adl) {
  unsigned long long v = 0;
  if (!get_unsigned(obj, std::numeric_limits<std::uint64_t>::max(), v)) return false;
  out = v;
  return true;
}

bool from_py(PyObject* obj, const char*, std::uint16_t& out, Adl) {
  long v = 0;
  // 65535 is the largest std::uint16_t, and a negative value is refused as out of range.
  if (!get_small(obj, 65535, v)) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool from_py(PyObject* obj, const char*, std::filesystem::path& out, Adl) {
  // PyOS_FSPath accepts str, bytes or os.PathLike, but get_string then refuses bytes, so only text
  // paths pass.
  PyObject* path = PyOS_FSPath(obj);
  if (!path) return false;
  std::string text;
  bool ok = get_string(path, text);
  Py_DECREF(path);
  if (ok) out = std::filesystem::path(std::move(text));
  return ok;
}

bool from_py(PyObject* obj, const char*, std::vector<std::string>& out, Adl) { return get_str_list(obj, out); }

bool from_py(PyObject* obj, const char*, std::map<std::string, std::string>& out, Adl) {
  std::map<std::string, std::string> m;
  // std::map keeps the keys sorted, while the vector overload below keeps the dict's insertion
  // order.
  if (!get_str_map(obj, [&](std::string k, std::string v) { m.insert_or_assign(std::move(k), std::move(v)); })) {
    return false;
  }
  out = std::move(m);
  return true;
}

bool from_py(PyObject* obj, const char*, std::vector<std::pair<std::string, std::string>>& out, Adl) {
  std::vector<std::pair<std::string, std::string>> m;
  if (!get_str_map(obj, [&](std::string k, std::string v) { m.emplace_back(std::move(k), std::move(v)); })) {
    return false;
  }
  out = std::move(m);
  return true;
}

bool from_py(PyObject* obj, const char*, core::SharedBytes& out, Adl) {
  std::string_view checked;
  // The string view is needed only for the type check. The payload itself comes from
  // release_payload_under_gil on a borrowed reference to obj.
  if (!get_bytes(obj, checked)) return false;
  out = release_payload_under_gil(Ref::borrow(obj));
  return true;
}

bool from_py(PyObject* obj, const char*, Ref& out, Adl) {
  // Any object is accepted as it is; the reference is borrowed.
  out = Ref::borrow(obj);
  return true;
}

bool from_py(PyObject* obj, const char*, Command& out, Adl) {
  return try_variants(obj, "Command", {variant("Argv", out, get_str_list), variant("One", out, get_string)});
}

bool from_py(PyObject* obj, const char*, Principal& out, Adl) {
  // True is an int, so get_u32 reads it as the Id 1 and it never reaches Name.
  return try_variants(obj, "Principal", {variant("Id", out, get_u32), variant("Name", out, get_string)});
}

bool from_py(PyObject* obj, const char*, ShellArg& out, Adl) {
  // A str lands in Named, and an int such as 1 fails both variants.
  return try_variants(obj, "ShellArg", {variant("Flag", out, get_bool), variant("Named", out, get_string)});
}

bool from_py(PyObject* obj, const char*, WaitForTerminated& out, Adl) {
  // An int such as 2 fails Flag, but get_f64 accepts it, so it becomes 2.0 seconds.
  return try_variants(obj, "WaitForTerminated", {variant("Flag", out, get_bool), variant("Seconds", out, get_f64)});
}

// ---- extraction: each a from_py with the note, absence handled as the older callers expect ----

namespace {

// A required (or defaulted by the caller) value: converted, noted on failure.
template <class T>
bool noted_from_py(PyObject* obj, const char* name, T& out) {
  // Passing Adl{} selects the overload set through argument-dependent lookup, which includes the
  // class overloads declared in other headers.
  return noted(from_py(obj, name, out, Adl{}), name);
}

// An optional value: absent or None is nothing.
template <class T>
bool optional_from_py(PyObject* obj, const char* name, std::optional<T>& out) {
  // out is cleared first so that no earlier value survives. A None object is handled by the
  // from_py overload for std::optional<T>.
  out.reset();
  if (!obj) return true;
  return noted_from_py(obj, name, out);
}

}  // namespace

// The view points into obj's buffer and must not outlive it.
bool extract_str(PyObject* obj, const char* name, std::string_view& out) { return noted(get_str(obj, out), name); }

bool extract_string(PyObject* obj, const char* name, std::string& out) { return noted_from_py(obj, name, out); }

bool extract_opt_str(PyObject* obj, const char* name, std::optional<std::string>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_bool(PyObject* obj, const char* name, bool& out, bool absent) {
  // Only a null object takes the caller's default. None is converted like any other value and
  // fails as "'None' is not an instance of 'bool'".
  if (!obj) {
    out = absent;
    return true;
  }
  return noted_from_py(obj, name, out);
}

bool extract_opt_bool(PyObject* obj, const char* name, std::optional<bool>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_f64(PyObject* obj, const char* name, double& out) { return noted_from_py(obj, name, out); }

bool extract_opt_f64(PyObject* obj, const char* name, std::optional<double>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_u32(PyObject* obj, const char* name, std::uint32_t& out) { return noted_from_py(obj, name, out); }

bool extract_opt_u32(PyObject* obj, const char* name, std::optional<std::uint32_t>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_u64(PyObject* obj, const char* name, std::uint64_t& out, std::uint64_t absent) {
  if (!obj) {
    out = absent;
    return true;
  }
  return noted_from_py(obj, name, out);
}

bool extract_opt_u64(PyObject* obj, const char* name, std::optional<std::uint64_t>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_port(PyObject* obj, const char* name, std::uint16_t& out) { return noted_from_py(obj, name, out); }

bool extract_opt_port(PyObject* obj, const char* name, std::optional<std::uint16_t>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_path(PyObject* obj, const char* name, std::string& out) {
  std::filesystem::path path;
  if (!noted_from_py(obj, name, path)) return false;
  // The path's native string is moved out without conversion.
  out = std::move(path).native();
  return true;
}

bool extract_opt_path(PyObject* obj, const char* name, std::optional<std::string>& out) {
  out.reset();
  // None is handled here rather than through optional_from_py, because the path readers refuse it.
  if (!obj || obj == Py_None) return true;
  std::string p;
  if (!extract_path(obj, name, p)) return false;
  out = std::move(p);
  return true;
}

bool extract_str_list(PyObject* obj, const char* name, std::vector<std::string>& out) {
  return noted_from_py(obj, name, out);
}

bool extract_os_path(PyObject* obj, const char* name, std::string& out) {
  PyObject* path = PyOS_FSPath(obj);
  if (!path) return noted(false, name);
  // Unlike extract_path, this accepts bytes paths: a str is encoded with the filesystem encoding,
  // and bytes are taken as they are. Py_NewRef gives both branches a reference of their own to
  // release.
  PyObject* bytes = PyUnicode_Check(path) ? PyUnicode_EncodeFSDefault(path) : Py_NewRef(path);
  Py_DECREF(path);
  if (!bytes) return noted(false, name);
  char* data = nullptr;
  Py_ssize_t n = 0;
  bool ok = PyBytes_AsStringAndSize(bytes, &data, &n) == 0;
  if (ok) out.assign(data, static_cast<std::size_t>(n));
  Py_DECREF(bytes);
  return noted(ok, name);
}

bool extract_opt_os_path(PyObject* obj, const char* name, std::optional<std::string>& out) {
  out.reset();
  if (!obj || obj == Py_None) return true;
  std::string p;
  if (!extract_os_path(obj, name, p)) return false;
  out = std::move(p);
  return true;
}

bool extract_each(PyObject* obj, const char* name, const std::function<bool(PyObject*)>& each) {
  return noted(for_each_item(obj, each), name);
}

bool extract_opt_str_list(PyObject* obj, const char* name, std::optional<std::vector<std::string>>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_opt_str_map_ordered(PyObject* obj, const char* name,
                                 std::optional<std::map<std::string, std::string>>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_opt_str_map(PyObject* obj, const char* name,
                         std::optional<std::vector<std::pair<std::string, std::string>>>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_bytes(PyObject* obj, const char* name, std::string_view& out) { return noted(get_bytes(obj, out), name); }

bool extract_binary(PyObject* obj, const char* name, std::vector<std::uint8_t>& out) {
  // bytes and bytearray are copied directly. Anything else must be a sequence of ints from 0 to
  // 255: [1, 256] fails at 256 with an OverflowError, and a str is refused.
  if (PyBytes_Check(obj)) {
    std::string_view v;
    if (!extract_bytes(obj, name, v)) return false;
    out.assign(v.begin(), v.end());
    return true;
  }
  if (PyByteArray_Check(obj)) {
    const char* data = PyByteArray_AsString(obj);
    Py_ssize_t n = PyByteArray_Size(obj);
    // A failure here marks the parameter name, with the interpreter's error left set.
    if (!data || n < 0) return noted(false, name);
    out.assign(data, data + n);
    return true;
  }
  std::vector<std::uint8_t> bytes;
  bool ok = for_each_item(obj, [&](PyObject* item) {
    long v = 0;
    if (!get_small(item, 255, v)) return false;
    bytes.push_back(static_cast<std::uint8_t>(v));
    return true;
  });
  if (!noted(ok, name)) return false;
  out = std::move(bytes);
  return true;
}

bool extract_command(PyObject* obj, const char* name, Command& out) { return noted_from_py(obj, name, out); }

bool extract_opt_principal(PyObject* obj, const char* name, std::optional<Principal>& out) {
  return optional_from_py(obj, name, out);
}

bool extract_shell(PyObject* obj, const char* name, ShellArg& out) {
  // An absent argument means false, while None goes through the variants and fails both.
  if (!obj) {
    out.value = false;
    return true;
  }
  return noted_from_py(obj, name, out);
}

bool extract_wait_for_terminated(PyObject* obj, const char* name, WaitForTerminated& out) {
  if (!obj) {
    out.value = false;
    return true;
  }
  return noted_from_py(obj, name, out);
}

bool extract_instance(PyObject* obj, const char* name, PyTypeObject* type, PyObject*& out) {
  // PyObject_TypeCheck accepts instances of subclasses as well. The object returned in out is
  // borrowed, not a new reference.
  if (!PyObject_TypeCheck(obj, type)) {
    set_wrong_type(obj, type_name(reinterpret_cast<PyObject*>(type)).c_str());
    return noted(false, name);
  }
  out = obj;
  return true;
}

}  // namespace tarnwick::python
