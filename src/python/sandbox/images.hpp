// The image classes: the managed base a build starts from, a built image, and what an
// ensure run answers. Only `BaseImage` has a constructor; the others come from the sandbox.
#pragma once

#include "app/images/ensure.hpp"
#include "app/images/image.hpp"
#include "core/base_image.hpp"
#include "python/binding/args.hpp"
#include "python/binding/registry.hpp"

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
inline PyObject* into_py(app::Image&& value, Adl = {}) { return image_into_py(std::move(value)); }
inline PyObject* into_py(app::EnsuredImage&& value, Adl = {}) { return ensured_image_into_py(std::move(value)); }

// A `BaseImage` argument: the object's value copied out.
inline bool from_py(PyObject* obj, const char*, core::BaseImage& out, Adl = {}) {
  return value_from_py<BaseImageClass>(obj, out);
}

}  // namespace tarnwick::python
