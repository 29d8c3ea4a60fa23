// Argument binding (positional and keyword arguments matched to parameters, with the
// interpreter's usual TypeError texts), the argument structs that declare a method's
// parameters once, and the `from_py` conversions that fill them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/shared_bytes.hpp"
#include "python/frame.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

// ---- binding ----

struct Param {
  const char* name;
  bool required;
  const char* shown_default = nullptr;  // the default a signature line shows; "None" when null
};

// One function's parameters: positional ones (every required one before any optional
// one), then keyword-only ones. No function takes *args or **kwargs.
struct ArgSpec {
  const char* function;
  const char* cls;  // null for a module function
  std::span<const Param> positional;
  std::span<const Param> keyword_only = {};
  std::size_t count() const noexcept { return positional.size() + keyword_only.size(); }
};

inline constexpr std::size_t kMaxParams = 32;
// One borrowed reference per parameter, positional first; null where the argument is
// absent (its default applies).
using Slots = std::array<PyObject*, kMaxParams>;

// "Cls.function()" or "function()".
std::string full_name(const ArgSpec& spec);

bool bind_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slots& slots);
bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, Slots& slots);

// A fast-call method or module function with keyword arguments.
template <const ArgSpec& Spec, PyObject* (*Body)(PyObject* self, const Slots& slots)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static_assert(Spec.positional.size() + Spec.keyword_only.size() <= kMaxParams);
  return guarded(
      [&]() -> PyObject* {
        Slots slots{};
        if (!bind_fastcall(Spec, args, nargs, kwnames, slots)) return nullptr;
        return Body(self, slots);
      },
      static_cast<PyObject*>(nullptr));
}

// A fast-call entry in the type a method table's slot takes.
template <class F>
PyCFunction as_pycfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

// A constructor (`__new__`).
template <const ArgSpec& Spec, PyObject* (*Body)(PyTypeObject* type, const Slots& slots)>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded(
      [&]() -> PyObject* {
        Slots slots{};
        if (!bind_tuple(Spec, args, kwargs, slots)) return nullptr;
        return Body(type, slots);
      },
      static_cast<PyObject*>(nullptr));
}

// ---- conversion: from_py ----
// One overload per value type: converts a given object (never null) into `out`; on failure
// the exception is set and false is returned. Absence and the note naming the argument are
// the caller's (the argument structs below, or the extractors after them). `std::optional<T>`
// takes None as nothing and anything else as a T. Each overload takes `Adl` last (frame.hpp).

// The program's own argument types, each tried variant by variant.
struct Command {
  std::variant<std::vector<std::string>, std::string> value;  // Argv | One
  std::vector<std::string> argv() const;
};
struct Principal {
  std::variant<std::uint32_t, std::string> value;  // Id | Name
};
struct ShellArg {
  std::variant<bool, std::string> value = false;  // Flag | Named
};
struct WaitForTerminated {
  std::variant<bool, double> value = false;  // Flag | Seconds
};

bool from_py(PyObject* obj, const char* name, std::string& out, Adl = {});
// True or False, or the numeric library's boolean scalar.
bool from_py(PyObject* obj, const char* name, bool& out, Adl = {});
// The interpreter's float conversion.
bool from_py(PyObject* obj, const char* name, double& out, Adl = {});
// The index value, below 2^32 / 2^64.
bool from_py(PyObject* obj, const char* name, std::uint32_t& out, Adl = {});
bool from_py(PyObject* obj, const char* name, std::uint64_t& out, Adl = {});
// A port: 0 to 65535, read as a signed machine integer first.
bool from_py(PyObject* obj, const char* name, std::uint16_t& out, Adl = {});
// A str or a path-like object that yields a str (a bytes path is refused).
bool from_py(PyObject* obj, const char* name, std::filesystem::path& out, Adl = {});
// A sequence other than a str, of str.
bool from_py(PyObject* obj, const char* name, std::vector<std::string>& out, Adl = {});
// A dict of str to str: ordered by key (`tags`), or in the dict's own order (`env`).
bool from_py(PyObject* obj, const char* name, std::map<std::string, std::string>& out, Adl = {});
bool from_py(PyObject* obj, const char* name, std::vector<std::pair<std::string, std::string>>& out, Adl = {});
// `bytes` only (a subclass included), read in place: the payload holds the object.
bool from_py(PyObject* obj, const char* name, core::SharedBytes& out, Adl = {});
// Any object, held (None included; `std::optional<Ref>` takes None as nothing).
bool from_py(PyObject* obj, const char* name, Ref& out, Adl = {});
bool from_py(PyObject* obj, const char* name, Command& out, Adl = {});
bool from_py(PyObject* obj, const char* name, Principal& out, Adl = {});
bool from_py(PyObject* obj, const char* name, ShellArg& out, Adl = {});
bool from_py(PyObject* obj, const char* name, WaitForTerminated& out, Adl = {});

// A type that cannot be made empty declares its own optional overload.
template <class T>
  requires std::is_default_constructible_v<T>
bool from_py(PyObject* obj, const char* name, std::optional<T>& out, Adl = {}) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!from_py(obj, name, value, Adl{})) return false;
  out = std::move(value);
  return true;
}

// "'{type}' object is not an instance of '{expected}'" (or "'None' is not ...").
void set_wrong_type(PyObject* obj, const char* expected);
// The type's __name__.
std::string type_name(PyObject* type);

// The value an instance of the class `C` (a subclass's included) holds, for the `from_py` of
// a value class to copy out; null, with the TypeError set, for anything else.
template <class C>
const typename C::Value* instance_value(PyObject* obj) {
  PyTypeObject* type = class_type<C>();
  if (!PyObject_TypeCheck(obj, type)) {
    set_wrong_type(obj, type_name(reinterpret_cast<PyObject*>(type)).c_str());
    return nullptr;
  }
  return &value_of<C>(obj);
}

// ---- argument structs ----
// A method's parameters are declared once, as the members of a struct, in signature order:
//
//   struct WaitArgs {
//     std::string rozuzed_id;                  // required positional
//     std::optional<double> timeout;           // keyword-only; absent or None: nothing
//     double poll_interval = 5.0;              // keyword-only; absent: the initializer
//     static constexpr auto params = arguments(required("rozuzed_id", &WaitArgs::rozuzed_id),
//                                              keyword("timeout", &WaitArgs::timeout),
//                                              keyword("poll_interval", &WaitArgs::poll_interval, "5.0"));
//   };
//
// The descriptors: `required` and `optional` (positional, every required one first), then
// `keyword` and `required_keyword` (keyword-only); the text after the member is the default a
// signature line shows ("None" when left out). An absent argument leaves the member as its
// initializer made it; a given one is converted by `from_py`, in declaration order, and the
// first failure gets the note "while processing '{name}'". `group(&S::member)` splices the
// parameters of a member that is itself an argument struct, in its place. A struct may derive
// from the request an operation takes and declare its inherited members, so the call hands
// it on whole.

namespace args_detail {

template <class S, class M>
struct Field {
  Param param;
  bool keyword_only;
  M S::*member;
};

template <class S, class Sub>
struct Group {
  using Inner = Sub;
  Sub S::*member;
};

template <class D>
struct Width;
template <class S, class M>
struct Width<Field<S, M>> : std::integral_constant<std::size_t, 1> {};
template <class S, class Sub>
struct Width<Group<S, Sub>> : std::integral_constant<std::size_t, Sub::params.size()> {};

}  // namespace args_detail

template <std::size_t N, class... D>
struct ArgList {
  std::tuple<D...> fields;
  std::array<Param, N> table{};          // positional parameters first, then keyword-only ones
  std::array<bool, N> keyword_only{};
  std::size_t positional = 0;

  static constexpr std::size_t size() { return N; }
  constexpr std::span<const Param> positional_params() const { return std::span<const Param>(table).first(positional); }
  constexpr std::span<const Param> keyword_params() const { return std::span<const Param>(table).subspan(positional); }
};

template <class S, class M>
consteval args_detail::Field<S, M> required(const char* name, M S::*member) {
  return {{name, true, nullptr}, false, member};
}
template <class S, class M>
consteval args_detail::Field<S, M> optional(const char* name, M S::*member, const char* shown = nullptr) {
  return {{name, false, shown}, false, member};
}
template <class S, class M>
consteval args_detail::Field<S, M> keyword(const char* name, M S::*member, const char* shown = nullptr) {
  return {{name, false, shown}, true, member};
}
template <class S, class M>
consteval args_detail::Field<S, M> required_keyword(const char* name, M S::*member) {
  return {{name, true, nullptr}, true, member};
}
template <class S, class Sub>
consteval args_detail::Group<S, Sub> group(Sub S::*member) {
  return {member};
}

// The parameter table of a struct's descriptors. A declaration the binder cannot take (a
// positional parameter after a keyword-only one, a required positional one after an
// optional one, more than `kMaxParams`) does not compile.
template <class... D>
consteval auto arguments(D... fields) {
  constexpr std::size_t n = (std::size_t{0} + ... + args_detail::Width<D>::value);
  static_assert(n <= kMaxParams, "more parameters than the binder holds");
  ArgList<n, D...> out{{fields...}};
  std::size_t i = 0;
  bool optional_seen = false;
  auto add = [&](const Param& p, bool keyword_only) {
    if (keyword_only) {
      out.keyword_only[i] = true;
    } else {
      if (i > out.positional) throw "a positional parameter follows a keyword-only one";
      if (p.required && optional_seen) throw "a required positional parameter follows an optional one";
      optional_seen = optional_seen || !p.required;
      out.positional = i + 1;
    }
    out.table[i++] = p;
  };
  auto splice = [&]<class X>(const X& d) {
    if constexpr (requires { typename X::Inner; }) {
      constexpr const auto& inner = X::Inner::params;
      for (std::size_t k = 0; k < inner.size(); ++k) add(inner.table[k], inner.keyword_only[k]);
    } else {
      add(d.param, d.keyword_only);
    }
  };
  (splice(fields), ...);
  return out;
}

// The argument struct of a method without parameters.
struct NoArgs {
  static constexpr ArgList<0> params{};
};

namespace args_detail {

template <class S>
bool fill_from(PyObject* const*& slot, S& out);

// `Out` is the struct, `S` the struct or the base that declares the member.
template <class Out, class S, class M>
bool fill_one(PyObject* const*& slot, const Field<S, M>& field, Out& out) {
  PyObject* obj = *slot++;
  if (!obj) return true;
  if (from_py(obj, field.param.name, out.*field.member, Adl{})) return true;
  add_argument_note(field.param.name);
  return false;
}

template <class Out, class S, class Sub>
bool fill_one(PyObject* const*& slot, const Group<S, Sub>& group, Out& out) {
  return fill_from(slot, out.*group.member);
}

template <class S>
bool fill_from(PyObject* const*& slot, S& out) {
  return std::apply([&](const auto&... field) { return (fill_one(slot, field, out) && ...); }, S::params.fields);
}

}  // namespace args_detail

// Fills `out` from the bound slots (positional parameters first, as the table lists them);
// false with the exception set, its note added, at the first argument that does not convert.
template <class S>
bool fill_args(const Slots& slots, S& out) {
  PyObject* const* slot = slots.data();
  return args_detail::fill_from(slot, out);
}

// `__exit__` and `__aexit__`: three optional objects; only whether an exception is given counts.
struct ContextExitArgs {
  std::optional<Ref> exc_type;
  std::optional<Ref> exc_value;
  std::optional<Ref> traceback;
  bool exception_given() const { return exc_type.has_value(); }
  static constexpr auto params = arguments(optional("exc_type", &ContextExitArgs::exc_type),
                                           optional("exc_value", &ContextExitArgs::exc_value),
                                           optional("traceback", &ContextExitArgs::traceback));
};

// ---- extraction (the older form, for the classes not yet declared by argument structs) ----
// Every extractor takes the parameter's object (null when absent) and its name. On
// failure the exception is set, carries the note "while processing '{name}'", and false
// is returned.

bool extract_str(PyObject* obj, const char* name, std::string_view& out);
bool extract_string(PyObject* obj, const char* name, std::string& out);
bool extract_opt_str(PyObject* obj, const char* name, std::optional<std::string>& out);
bool extract_bool(PyObject* obj, const char* name, bool& out, bool absent = false);
bool extract_opt_bool(PyObject* obj, const char* name, std::optional<bool>& out);
bool extract_f64(PyObject* obj, const char* name, double& out);
bool extract_opt_f64(PyObject* obj, const char* name, std::optional<double>& out);
bool extract_u32(PyObject* obj, const char* name, std::uint32_t& out);
bool extract_opt_u32(PyObject* obj, const char* name, std::optional<std::uint32_t>& out);
bool extract_u64(PyObject* obj, const char* name, std::uint64_t& out, std::uint64_t absent = 0);
bool extract_opt_u64(PyObject* obj, const char* name, std::optional<std::uint64_t>& out);
bool extract_port(PyObject* obj, const char* name, std::uint16_t& out);
bool extract_opt_port(PyObject* obj, const char* name, std::optional<std::uint16_t>& out);
bool extract_path(PyObject* obj, const char* name, std::string& out);
bool extract_opt_path(PyObject* obj, const char* name, std::optional<std::string>& out);
// A str, bytes or os.PathLike path as the file system's bytes (a str through the file-system
// encoding, so a name that is not valid UTF-8 survives).
bool extract_os_path(PyObject* obj, const char* name, std::string& out);
bool extract_opt_os_path(PyObject* obj, const char* name, std::optional<std::string>& out);
bool extract_str_list(PyObject* obj, const char* name, std::vector<std::string>& out);
bool extract_opt_str_list(PyObject* obj, const char* name, std::optional<std::vector<std::string>>& out);
// A dict of str to str; `tags` keep key order, `env` keeps none.
bool extract_opt_str_map_ordered(PyObject* obj, const char* name,
                                 std::optional<std::map<std::string, std::string>>& out);
bool extract_opt_str_map(PyObject* obj, const char* name,
                         std::optional<std::vector<std::pair<std::string, std::string>>>& out);
// `bytes` only, borrowed for a blocking call.
bool extract_bytes(PyObject* obj, const char* name, std::string_view& out);
// bytes, bytearray, or a sequence of ints 0 to 255; copied.
bool extract_binary(PyObject* obj, const char* name, std::vector<std::uint8_t>& out);

bool extract_command(PyObject* obj, const char* name, Command& out);
bool extract_opt_principal(PyObject* obj, const char* name, std::optional<Principal>& out);
bool extract_shell(PyObject* obj, const char* name, ShellArg& out);
bool extract_wait_for_terminated(PyObject* obj, const char* name, WaitForTerminated& out);

// A sequence other than str, item by item: `each` reads one item (borrowed for the call) and
// sets the exception when it refuses it.
bool extract_each(PyObject* obj, const char* name, const std::function<bool(PyObject*)>& each);

// An instance of `type` (or a subtype), borrowed.
bool extract_instance(PyObject* obj, const char* name, PyTypeObject* type, PyObject*& out);

}  // namespace tarnwick::python
