// The image classes: the managed base a build starts from, a built image, and what an
// ensure run answers. Only `BaseImage` has a constructor; the others come from the sandbox.
#pragma once

#include "app/images/ensure.hpp"
#include "app/images/image.hpp"
#include "core/base_image.hpp"
#include "python/args.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct BaseImageClass {
  using Value = core::BaseImage;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ImageClass {
  using Value = app::Image;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct EnsuredImageClass {
  using Value = app::EnsuredImage;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* image_into_py(app::Image value);
PyObject* ensured_image_into_py(app::EnsuredImage value);

// None or absent leaves `out` empty; otherwise an instance of C (anything else, a str
// included, is a TypeError naming `name`), its value copied.
template <class C>
bool extract_opt_value(PyObject* obj, const char* name, std::optional<typename C::Value>& out) {
  if (!obj || obj == Py_None) return true;
  PyObject* o = nullptr;
  if (!extract_instance(obj, name, class_type<C>(), o)) return false;
  out = value_of<C>(o);
  return true;
}

}  // namespace tarnwick::python
