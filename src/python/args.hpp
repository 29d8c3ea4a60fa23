// Argument binding (positional and keyword arguments matched to parameters, with the
// interpreter's usual TypeError texts) and the extractors that turn each parameter's
// object into the value an operation needs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "python/frame.hpp"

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

// ---- extraction ----
// Every extractor takes the parameter's object (null when absent) and its name. On
// failure the exception is set, carries the note "while processing '{name}'", and false
// is returned.

// "'{type}' object is not an instance of '{expected}'" (or "'None' is not ...").
void set_wrong_type(PyObject* obj, const char* expected);
// The type's __name__.
std::string type_name(PyObject* type);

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
