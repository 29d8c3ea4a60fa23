// A class's (or the module's) whole Python surface, declared once in one table.
//
// Every networked method is one row: its name, its argument struct, what cancelling its
// awaitable twin does, its call and its docstring. The row gives both entries (`name` and
// `name_async`), the twin's qualified name, and both signature lines, so nothing is spelt
// twice. Plain methods, getters, type slots and the constructor sit in the same table:
//
//   struct IdArgs {
//     std::string rozuzed_id;
//     static constexpr auto params = arguments(required("rozuzed_id", &IdArgs::rozuzed_id));
//   };
//   struct Get {
//     static Operation<core::Result<app::Rozuzed>> call(PyObject* self, IdArgs&& a) {
//       return app::get_rozuzed(client_of(self), std::move(a.rozuzed_id));
//     }
//   };
//   constexpr Member kSurface[] = {
//       constructor<Create, ControlPlaneClass, RegionArgs>("What the class is."),
//       networked<Get, IdArgs>("get", OnCancel::abort, "`GetRozuzed`."),
//       networked<Wait, WaitArgs>("wait", OnCancel::abort, "Waits.", "Cancelling it ..."),
//       networked<Attach, AttachArgs>("attach", OnCancel::abort, "...").as_static(),
//       method<exec_body, ExecIdArgs>("exec", "A handle on one exec."),
//       getter<region_body>("region", "The region this plane addresses."),
//       type_slot<unary_entry<repr_body>>(Py_tp_repr),
//   };
//   const ClassSpec& ControlPlaneClass::spec() {
//     static const ClassSpec s = class_spec<kSurface>("tarnwick.ControlPlane", sizeof(...), dealloc_entry<...>);
//     return s;
//   }
//
// What a row gives:
// - `networked`: "get($self, rozuzed_id)\n--\n\n{doc}" and its twin "get_async(...)" with
//   "The awaitable twin of `get`." and the optional twin note after it (a note that opens
//   with a comma continues that sentence instead); the twin's task is
//   aborted or runs to its end when cancelled, as `OnCancel` says. `.with_twin_text(...)`
//   replaces the twin's whole text (a constructor's too); `.with_twin(start)` its first step
//   (`&twin_with_args<fn>` for a `fn(PyObject* self, Args&&)`).
// - `constructor`: `Cls(...)` (blocking, subclass-aware), the static twin `create_async`,
//   and the class docstring with its signature line; a class made only by factories says
//   what it is with `class_doc(...)` instead.
// - `method`, `getter`, `type_slot`, `awaitable_only`: one entry each. `.as_static()` makes
//   any method row static. A row without an argument struct takes no arguments (the
//   interpreter refuses them).
//
// A networked row's call is a type with one static function, run with the interpreter lock:
//   static Operation<T> call(PyObject* self, Args&& args);  // or Checked<T>
// It receives the filled argument struct (args.hpp), runs the local checks (a `Checked` call
// answers a check's refusal, which is raised, and nothing runs) and builds the operation,
// one call into `app`, without starting it (null `self` for static rows); the blocking entry
// drives it on the calling thread, the twin's first step spawns it. Its output becomes the
// Python result through `into_py` (convert.hpp), or through the call's own
// `static PyObject* convert(T&& output)` where a result needs more than its value (a
// constructor's `convert` takes the type to make first; without one the class is made from
// the value). `keeping(op, value)` carries a value the call set aside to that `convert`.
// Module functions use `module_functions<kTable>()` instead of `class_spec`.
//
// The older form, still used by the classes not yet moved to argument structs, passes
// `args(positional, keyword_only)` or `keywords(keyword_only)` of `Param` arrays to the row
// and gives the call `prepare(PyObject* self, const Slots& slots)` and `convert`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "python/args.hpp"
#include "python/blocking.hpp"
#include "python/convert.hpp"
#include "python/exceptions.hpp"
#include "python/frame.hpp"
#include "python/registry.hpp"
#include "python/twin.hpp"

namespace tarnwick::python {

// What cancelling a twin does: its task is aborted at its next suspension point, or it
// runs to its end unobserved (changes of lifecycle abandoned halfway would leave an
// unknown state).
enum class OnCancel : bool { run_to_end = false, abort = true };

// The operation a call builds.
template <class T>
using Operation = boost::asio::awaitable<T>;
// The operation, or the refusal of a local check made before it was built.
template <class T>
using Checked = core::Result<Operation<T>>;

// The operation a `prepare` built, or nothing when a conversion raised (the older form).
template <class T>
using Prepared = std::optional<boost::asio::awaitable<T>>;

// An output travelling with a value its call set aside for the conversion.
template <class T, class K>
struct Kept {
  T output;
  K kept;
};

template <class T, class K>
Operation<Kept<T, K>> keeping(Operation<T> op, K kept) {
  T output = co_await std::move(op);
  co_return Kept<T, K>{std::move(output), std::move(kept)};
}

// A member's parameters: positional ones, then keyword-only ones.
struct Params {
  std::span<const Param> positional = {};
  std::span<const Param> keyword_only = {};
};
constexpr Params args(std::span<const Param> positional, std::span<const Param> keyword_only = {}) {
  return Params{positional, keyword_only};
}
constexpr Params keywords(std::span<const Param> keyword_only) { return Params{{}, keyword_only}; }

using FastBody = PyObject* (*)(PyObject* self, const Slots& slots);
using ConstructBody = PyObject* (*)(PyTypeObject* type, const Slots& slots);

struct Member {
  enum class Kind : std::uint8_t { networked, method, getter, constructor, slot, class_doc };
  Kind kind;
  const char* name = nullptr;  // the blocking form's name; the twin's adds "_async"
  Params params = {};
  const char* doc = nullptr;  // the text after the signature line
  OnCancel on_cancel = OnCancel::abort;
  const char* twin_doc = nullptr;  // added after "The awaitable twin of `{name}`."
  const char* twin_text = nullptr;  // the twin's whole text instead, when set
  bool is_static = false;
  FastBody blocking = nullptr;  // null for a twin without a blocking form
  TwinStart twin = nullptr;
  GetterBody getter = nullptr;
  ConstructBody construct = nullptr;
  int slot_id = 0;
  void* (*slot_fn)() = nullptr;

  // A static method (no `self`, no `$self` in its signature lines).
  constexpr Member as_static() const {
    Member m = *this;
    m.is_static = true;
    return m;
  }
  // The twin's text said whole, where it names its blocking form otherwise ("`Cls.name`").
  constexpr Member with_twin_text(const char* text) const {
    Member m = *this;
    m.twin_text = text;
    return m;
  }
  // A twin that starts its own way (a relay, a step before the spawned work).
  constexpr Member with_twin(TwinStart start) const {
    Member m = *this;
    m.twin = start;
    return m;
  }
};

// ---- the bodies every row kind runs ----

namespace surface_detail {

template <class Call>
using OutputOf = typename std::remove_cvref_t<decltype(*Call::prepare(nullptr, std::declval<const Slots&>()))>::value_type;

template <class Call>
PyObject* blocking_body(PyObject* self, const Slots& slots) {
  auto op = Call::prepare(self, slots);
  if (!op) return nullptr;
  return Call::convert(block_on_shared_runtime(std::move(*op)));
}

template <class Call>
std::unique_ptr<TwinTask> twin_start(PyObject* self, const Slots& slots) {
  auto op = Call::prepare(self, slots);
  if (!op) return nullptr;
  return spawn_twin(std::move(*op), &Call::convert);
}

template <class Call, class Class>
PyObject* construct_body(PyTypeObject* type, const Slots& slots) {
  auto op = Call::prepare(nullptr, slots);
  if (!op) return nullptr;
  return Call::convert(type, block_on_shared_runtime(std::move(*op)));
}

// The twin of a constructor makes an instance of the class itself.
template <class Call, class Class>
PyObject* convert_into_class(OutputOf<Call>&& out) {
  return Call::convert(class_type<Class>(), std::move(out));
}

template <class Call, class Class>
std::unique_ptr<TwinTask> construct_twin_start(PyObject*, const Slots& slots) {
  auto op = Call::prepare(nullptr, slots);
  if (!op) return nullptr;
  return spawn_twin(std::move(*op), &convert_into_class<Call, Class>);
}

template <GetterBody Body>
PyObject* without_slots(PyObject* self, const Slots&) {
  return Body(self);
}

// ---- the bodies of rows declared by argument structs ----

template <class R>
struct Started;
template <class T>
struct Started<Operation<T>> {
  using Output = T;
};
template <class T>
struct Started<Checked<T>> {
  using Output = T;
};

template <class Call, class A>
using CallOutput = typename Started<decltype(Call::call(nullptr, std::declval<A&&>()))>::Output;

// The runtime hands a task's output over by value, so an output that cannot be made empty
// (a session) travels in an optional.
template <class T>
using Carried = std::conditional_t<std::is_default_constructible_v<T>, T, std::optional<T>>;

template <class T>
Operation<std::optional<T>> carried(Operation<T> op) {
  T output = co_await std::move(op);
  co_return std::optional<T>(std::move(output));
}

template <class T>
Operation<Carried<T>> drivable(Operation<T> op) {
  if constexpr (std::is_default_constructible_v<T>) {
    return op;
  } else {
    return carried(std::move(op));
  }
}

// The call's operation, ready to drive; nothing when a check refused (raised).
template <class Call, class A>
std::optional<Operation<Carried<CallOutput<Call, A>>>> start_call(PyObject* self, A&& args) {
  using T = CallOutput<Call, A>;
  auto started = Call::call(self, std::move(args));
  if constexpr (std::is_same_v<decltype(started), Operation<T>>) {
    return drivable<T>(std::move(started));
  } else {
    if (!started) {
      raise_error(started.error());
      return std::nullopt;
    }
    return drivable<T>(std::move(*started));
  }
}

template <class Call, class T>
PyObject* convert_output(T&& out) {
  if constexpr (requires { Call::convert(std::move(out)); }) {
    return Call::convert(std::move(out));
  } else {
    return into_py(std::move(out), Adl{});
  }
}

template <class Call, class T>
PyObject* convert_carried(Carried<T>&& out) {
  if constexpr (std::is_default_constructible_v<T>) {
    return convert_output<Call>(std::move(out));
  } else {
    return convert_output<Call>(std::move(*out));
  }
}

template <class Call, class A>
PyObject* typed_blocking(PyObject* self, const Slots& slots) {
  A args{};
  if (!fill_args(slots, args)) return nullptr;
  auto op = start_call<Call>(self, std::move(args));
  if (!op) return nullptr;
  return convert_carried<Call, CallOutput<Call, A>>(block_on_shared_runtime(std::move(*op)));
}

template <class Call, class A>
std::unique_ptr<TwinTask> typed_twin(PyObject* self, const Slots& slots) {
  A args{};
  if (!fill_args(slots, args)) return nullptr;
  auto op = start_call<Call>(self, std::move(args));
  if (!op) return nullptr;
  return spawn_twin(std::move(*op), &convert_carried<Call, CallOutput<Call, A>>);
}

// A constructor's result: the call's own `convert`, or the class made from the value.
template <class Call, class Class, class T>
PyObject* convert_constructed(PyTypeObject* type, T&& out) {
  if constexpr (requires { Call::convert(type, std::move(out)); }) {
    return Call::convert(type, std::move(out));
  } else {
    if (!out) return raise_error(out.error());
    return make_object_of<Class>(type, std::move(*out));
  }
}

template <class Call, class Class, class T>
PyObject* convert_into_class_typed(T&& out) {
  return convert_constructed<Call, Class>(class_type<Class>(), std::move(out));
}

template <class Call, class Class, class A>
PyObject* typed_construct(PyTypeObject* type, const Slots& slots) {
  static_assert(std::is_default_constructible_v<CallOutput<Call, A>>);
  A args{};
  if (!fill_args(slots, args)) return nullptr;
  auto op = start_call<Call>(nullptr, std::move(args));
  if (!op) return nullptr;
  return convert_constructed<Call, Class>(type, block_on_shared_runtime(std::move(*op)));
}

template <class Call, class Class, class A>
std::unique_ptr<TwinTask> typed_construct_twin(PyObject*, const Slots& slots) {
  A args{};
  if (!fill_args(slots, args)) return nullptr;
  auto op = start_call<Call>(nullptr, std::move(args));
  if (!op) return nullptr;
  return spawn_twin(std::move(*op), &convert_into_class_typed<Call, Class, CallOutput<Call, A>>);
}

// The argument struct of a body or a twin start: its second parameter.
template <class F>
struct ArgsOfFn;
template <class R, class A>
struct ArgsOfFn<R (*)(PyObject*, A&&)> {
  using type = A;
};
template <class R>
struct ArgsOfFn<R (*)(PyObject*)> {
  using type = NoArgs;
};

template <auto Body, class A>
PyObject* typed_method(PyObject* self, const Slots& slots) {
  A args{};
  if (!fill_args(slots, args)) return nullptr;
  return Body(self, std::move(args));
}

template <class A>
constexpr Params params_of() {
  return Params{A::params.positional_params(), A::params.keyword_params()};
}

template <auto Fn>
void* slot_pointer() {
  return reinterpret_cast<void*>(Fn);
}

}  // namespace surface_detail

// ---- rows ----

namespace surface_detail {
constexpr Member row(Member::Kind kind, const char* name, Params params, const char* doc) {
  Member m{kind};
  m.name = name;
  m.params = params;
  m.doc = doc;
  return m;
}
}  // namespace surface_detail

// A networked method: the blocking `name` and the awaitable `name_async`.
template <class Call>
constexpr Member networked(const char* name, Params params, OnCancel on_cancel, const char* doc,
                           const char* twin_doc = nullptr) {
  Member m = surface_detail::row(Member::Kind::networked, name, params, doc);
  m.on_cancel = on_cancel;
  m.twin_doc = twin_doc;
  m.blocking = &surface_detail::blocking_body<Call>;
  m.twin = &surface_detail::twin_start<Call>;
  return m;
}

// A networked method declared by its argument struct `A` (none: no parameters).
template <class Call, class A = NoArgs>
constexpr Member networked(const char* name, OnCancel on_cancel, const char* doc, const char* twin_doc = nullptr) {
  static_assert(std::is_invocable_v<decltype(&Call::call), PyObject*, A&&>, "the call takes the row's argument struct");
  Member m = surface_detail::row(Member::Kind::networked, name, surface_detail::params_of<A>(), doc);
  m.on_cancel = on_cancel;
  m.twin_doc = twin_doc;
  m.blocking = &surface_detail::typed_blocking<Call, A>;
  m.twin = &surface_detail::typed_twin<Call, A>;
  return m;
}

// The first step of a twin that starts its own way, given the filled argument struct of
// `Start(PyObject* self, Args&&)` (or `Start(PyObject* self)` without parameters).
template <auto Start>
std::unique_ptr<TwinTask> twin_with_args(PyObject* self, const Slots& slots) {
  using A = typename surface_detail::ArgsOfFn<decltype(Start)>::type;
  if constexpr (std::is_same_v<A, NoArgs> && std::is_invocable_v<decltype(Start), PyObject*>) {
    return Start(self);
  } else {
    A args{};
    if (!fill_args(slots, args)) return nullptr;
    return Start(self, std::move(args));
  }
}

// An awaitable without a blocking form (`__aenter__`-like) whose first step is `Start`:
// `name` is the twin's own name and `doc` its whole text.
template <auto Start>
constexpr Member awaitable_only(const char* name, OnCancel on_cancel, const char* doc) {
  using A = typename surface_detail::ArgsOfFn<decltype(Start)>::type;
  Member m = surface_detail::row(Member::Kind::networked, name, surface_detail::params_of<A>(), doc);
  m.on_cancel = on_cancel;
  m.twin = &twin_with_args<Start>;
  return m;
}

// An awaitable without a blocking form (`__aenter__`-like): `name` is the twin's own name
// and `doc` its whole text.
constexpr Member awaitable_only(const char* name, Params params, OnCancel on_cancel, TwinStart start,
                                const char* doc) {
  Member m = surface_detail::row(Member::Kind::networked, name, params, doc);
  m.on_cancel = on_cancel;
  m.twin = start;
  return m;
}

// A method that does not wait (or waits through its own means, such as a lock). `Body`
// takes `(self, slots)`, or `(self)` alone when the method has no parameters.
template <auto Body>
constexpr Member method(const char* name, Params params, const char* doc) {
  Member m = surface_detail::row(Member::Kind::method, name, params, doc);
  if constexpr (std::is_convertible_v<decltype(Body), GetterBody>) {
    m.blocking = &surface_detail::without_slots<Body>;
  } else {
    m.blocking = Body;
  }
  return m;
}

// A method that does not wait (or waits through its own means), declared by its argument
// struct: `Body(PyObject* self, A&&)`, or `Body(PyObject* self)` without one.
template <auto Body, class A = NoArgs>
constexpr Member method(const char* name, const char* doc) {
  Member m = surface_detail::row(Member::Kind::method, name, surface_detail::params_of<A>(), doc);
  if constexpr (std::is_convertible_v<decltype(Body), GetterBody>) {
    static_assert(std::is_same_v<A, NoArgs>, "a body without an argument struct takes no arguments");
    m.blocking = &surface_detail::without_slots<Body>;
  } else {
    static_assert(std::is_invocable_v<decltype(Body), PyObject*, A&&>, "the body takes the row's argument struct");
    m.blocking = &surface_detail::typed_method<Body, A>;
  }
  return m;
}

template <GetterBody Body>
constexpr Member getter(const char* name, const char* doc = nullptr) {
  Member m = surface_detail::row(Member::Kind::getter, name, {}, doc);
  m.getter = Body;
  return m;
}

// The blocking constructor `Cls(...)` and its static twin `create_async(...)`, which is
// aborted when cancelled (nothing is made then). `Call`'s `convert` takes the type to make
// (a subclass's for `Cls(...)`, the class itself for the twin).
template <class Call, class Class>
constexpr Member constructor(Params params, const char* doc) {
  Member m = surface_detail::row(Member::Kind::constructor, "create_async", params, doc);
  m.on_cancel = OnCancel::abort;
  m.is_static = true;
  m.construct = &surface_detail::construct_body<Call, Class>;
  m.twin = &surface_detail::construct_twin_start<Call, Class>;
  return m;
}

// The constructor declared by its argument struct; `Call::call` gets a null `self`.
template <class Call, class Class, class A>
constexpr Member constructor(const char* doc) {
  Member m = surface_detail::row(Member::Kind::constructor, "create_async", surface_detail::params_of<A>(), doc);
  m.on_cancel = OnCancel::abort;
  m.is_static = true;
  m.construct = &surface_detail::typed_construct<Call, Class, A>;
  m.twin = &surface_detail::typed_construct_twin<Call, Class, A>;
  return m;
}

// A type slot (`repr`, `str`, `hash`, ...) listed with the rest of the surface:
// `type_slot<unary_entry<repr_body>>(Py_tp_repr)`.
template <auto Fn>
constexpr Member type_slot(int id) {
  Member m{Member::Kind::slot};
  m.slot_id = id;
  m.slot_fn = &surface_detail::slot_pointer<Fn>;
  return m;
}

// The docstring of a class without a constructor (a constructor row carries its own).
constexpr Member class_doc(const char* doc) { return surface_detail::row(Member::Kind::class_doc, "", {}, doc); }

// ---- the built surface ----

// Everything the rows give, built once per table and kept for the process: the method and
// getter tables, the argument descriptions and twin names the entries read, the slots and
// the class's docstring.
struct Surface {
  std::deque<std::string> texts;  // stable storage for every composed name and docstring
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyType_Slot> slots;
  std::vector<ArgSpec> blocking_specs;  // one per row, by index
  std::vector<ArgSpec> twin_specs;
  std::vector<TwinInfo> twin_infos;
  const char* class_doc = "";
};

namespace surface_detail {

// The entry points a row's position selects; each reads its row and its built surface.
using MethodEntry = PyCFunction;
struct EntryPoints {
  MethodEntry blocking;
  MethodEntry twin;
  newfunc construct;
};

template <const auto& Table>
struct Built {
  static inline const Surface* surface = nullptr;
};

inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

template <const auto& Table, std::size_t I>
PyObject* blocking_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded(
      [&]() -> PyObject* {
        Slots slots{};
        if (!bind_fastcall(Built<Table>::surface->blocking_specs[I], args, nargs, kwnames, slots)) return nullptr;
        return Table[I].blocking(self, slots);
      },
      static_cast<PyObject*>(nullptr));
}

template <const auto& Table, std::size_t I>
PyObject* blocking_noargs(PyObject* self, PyObject*) noexcept {
  return guarded([&]() -> PyObject* { return Table[I].blocking(self, Slots{}); }, static_cast<PyObject*>(nullptr));
}

template <const auto& Table, std::size_t I>
PyObject* twin_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded(
      [&]() -> PyObject* {
        const Surface& s = *Built<Table>::surface;
        const ArgSpec& spec = s.twin_specs[I];
        Slots slots{};
        if (!bind_fastcall(spec, args, nargs, kwnames, slots)) return nullptr;
        return make_twin(s.twin_infos[I], Table[I].twin, self, slots, spec.count());
      },
      static_cast<PyObject*>(nullptr));
}

template <const auto& Table, std::size_t I>
PyObject* twin_noargs(PyObject* self, PyObject*) noexcept {
  return guarded(
      [&]() -> PyObject* { return make_twin(Built<Table>::surface->twin_infos[I], Table[I].twin, self, Slots{}, 0); },
      static_cast<PyObject*>(nullptr));
}

template <const auto& Table, std::size_t I>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded(
      [&]() -> PyObject* {
        Slots slots{};
        if (!bind_tuple(Built<Table>::surface->blocking_specs[I], args, kwargs, slots)) return nullptr;
        return Table[I].construct(type, slots);
      },
      static_cast<PyObject*>(nullptr));
}

template <const auto& Table, std::size_t I>
EntryPoints entry_points() {
  constexpr const Member& m = Table[I];
  constexpr bool no_params = m.params.positional.empty() && m.params.keyword_only.empty();
  constexpr bool has_blocking = m.blocking != nullptr;
  constexpr bool has_twin = m.twin != nullptr;
  EntryPoints e{nullptr, nullptr, nullptr};
  if constexpr (has_blocking && no_params) e.blocking = as_cfunction(&blocking_noargs<Table, I>);
  if constexpr (has_blocking && !no_params) e.blocking = as_cfunction(&blocking_fast<Table, I>);
  if constexpr (has_twin && no_params) e.twin = as_cfunction(&twin_noargs<Table, I>);
  if constexpr (has_twin && !no_params) e.twin = as_cfunction(&twin_fast<Table, I>);
  if constexpr (m.kind == Member::Kind::constructor) e.construct = &construct<Table, I>;
  return e;
}

// Builds the surface of `table` (the class's short name, or null for module functions).
const Surface& build_surface(const char* cls, std::span<const Member> table, std::span<const EntryPoints> entries);

template <const auto& Table, std::size_t... I>
const Surface& build(const char* cls, std::index_sequence<I...>) {
  static const EntryPoints entries[] = {entry_points<Table, I>()...};
  const Surface& s = build_surface(cls, Table, entries);
  Built<Table>::surface = &s;
  return s;
}

}  // namespace surface_detail

// The ClassSpec of a class whose surface is `Table`; `qualified_name` is "tarnwick.Name".
// Call it once, from the class's `spec()`.
template <const auto& Table>
ClassSpec class_spec(const char* qualified_name, int basic_size, destructor dealloc,
                     int (*set_attributes)(PyObject*) = nullptr) {
  constexpr std::size_t n = std::extent_v<std::remove_reference_t<decltype(Table)>>;
  const char* dot = qualified_name;
  for (const char* p = qualified_name; *p; ++p) {
    if (*p == '.') dot = p + 1;
  }
  const Surface& s = surface_detail::build<Table>(dot, std::make_index_sequence<n>{});
  return ClassSpec{qualified_name,      s.class_doc, basic_size, s.slots, const_cast<PyMethodDef*>(s.methods.data()),
                   const_cast<PyGetSetDef*>(s.getset.data()), dealloc, set_attributes};
}

// The module functions of `Table`, for the module to add one by one.
template <const auto& Table>
std::span<PyMethodDef> module_functions() {
  constexpr std::size_t n = std::extent_v<std::remove_reference_t<decltype(Table)>>;
  static const Surface& s = surface_detail::build<Table>(nullptr, std::make_index_sequence<n>{});
  // The last entry is the table's end mark.
  return std::span<PyMethodDef>(const_cast<PyMethodDef*>(s.methods.data()), s.methods.size() - 1);
}

// The signature line a row's blocking form shows ("get($self, rozuzed_id)"), for tests and
// for texts that quote it.
std::string signature_line(const char* name, const Params& params, bool with_self);

}  // namespace tarnwick::python
