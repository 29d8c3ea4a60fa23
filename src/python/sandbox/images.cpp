/*
 * Binds three classes. BaseImage can be made from Python, or through two static factories. Image
 * and EnsuredImage declare no `__new__` and are created by `image_into_py` and
 * `ensured_image_into_py`. Each class is described by a constexpr member table (docstring, type
 * slots, methods, getters) that `class_spec` turns into a spec on the first call to that class's
 * `spec()`. Every getter reads the held value and builds a new Python object on each access.
 * EnsuredImage's `image` getter goes back through `image_into_py`, so each read yields a separate
 * Image holding a copy.
 */
#include "python/sandbox/images.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/cost/cost_classes.hpp"

namespace tarnwick::python {

TypeCell BaseImageClass::cell;
TypeCell ImageClass::cell;
TypeCell EnsuredImageClass::cell;

namespace {

// ---- BaseImage ----

struct BaseArgs : core::BaseImage {
  // BaseArgs derives from core::BaseImage, so argument parsing writes straight into the image's
  // own fields; `working_dir` defaults to the empty string.
  static constexpr auto params =
      arguments(required("name", &BaseArgs::name), required("docker_ref", &BaseArgs::docker_ref),
                optional("working_dir", &BaseArgs::working_dir, "\"\""));
};
constexpr ArgSpec kBaseNew = arg_spec<BaseArgs>("__new__", "BaseImage");

struct DockerfileArgs {
  std::string dockerfile;
  static constexpr auto params = arguments(required("dockerfile", &DockerfileArgs::dockerfile));
};

// Stored as given: nothing about a base's texts is checked here.
PyObject* base_new(PyTypeObject* type, BaseArgs&& a) {
  // Moves the parsed arguments back into a plain core::BaseImage; `params` is static, so nothing
  // else is carried over.
  return make_object_of<BaseImageClass>(type, core::BaseImage(std::move(a)));
}

const core::BaseImage& base(PyObject* self) { return value_of<BaseImageClass>(self); }
PyObject* base_name(PyObject* self) { return to_py(base(self).name); }
PyObject* base_docker_ref(PyObject* self) { return to_py(base(self).docker_ref); }
PyObject* base_working_dir(PyObject* self) { return to_py(base(self).working_dir); }
PyObject* base_repr(PyObject* self) {
  return to_py("BaseImage(name=" + core::quoted(base(self).name) + ", docker_ref=" + core::quoted(base(self).docker_ref) +
               ")");
}

// A static factory: the first argument is unused, and the value comes from
// `core::BaseImage::default_al2023()`.
PyObject* base_al2023(PyObject*) { return make_object<BaseImageClass>(core::BaseImage::default_al2023()); }

PyObject* base_from_dockerfile(PyObject*, DockerfileArgs&& a) {
  // The Dockerfile text is interpreted by the app layer; a failure result is raised, otherwise the
  // returned base is moved into a new object.
  auto b = app::dockerfile_base_reference(a.dockerfile);
  if (!b) return raise_error(b.error());
  return make_object<BaseImageClass>(std::move(*b));
}

// The surface table is the whole definition of the class: docstring, `__new__` and `__repr__`
// slots, two static factories and three getters. It declares no setters.
constexpr Member kBaseSurface[] = {
    class_doc("BaseImage(name, docker_ref, working_dir=\"\")\n--\n\n"
              "The platform's managed base image, paired with the Dockerfile `FROM` it goes with."),
    type_slot<new_entry<kBaseNew, filled_new<base_new>>>(Py_tp_new),
    type_slot<unary_entry<base_repr>>(Py_tp_repr),
    method<base_al2023>("al2023", "The managed Amazon Linux 2023 base used for measurements in `docs/PLATFORM.md`.")
        .as_static(),
    method<base_from_dockerfile, DockerfileArgs>("from_dockerfile",
                                 "The base a task Dockerfile pairs with: the managed base's `name`, so `baseImageArn` "
                                 "is unchanged, and the Dockerfile's first `FROM` as `docker_ref`, digest pin "
                                 "included.")
        .as_static(),
    getter<base_name>("name", "Goes into `baseImageArn` \u2014 the platform's managed base, not a registry ref."),
    getter<base_docker_ref>("docker_ref",
                            "Goes into the Dockerfile `FROM` \u2014 the registry ref measured alongside `name`."),
    getter<base_working_dir>("working_dir", "The image's working directory; empty when it declares none."),
};

// ---- Image ----

const app::Image& image(PyObject* self) { return value_of<ImageClass>(self); }
PyObject* image_identifier(PyObject* self) { return to_py(image(self).identifier); }
PyObject* image_name(PyObject* self) { return to_py(image(self).name); }
PyObject* image_version(PyObject* self) { return to_py(image(self).version); }
PyObject* image_state(PyObject* self) { return to_py(image(self).state); }
// The size class is converted by the cost module's helper, so every read returns a new SizeClass
// object.
PyObject* image_size(PyObject* self) { return size_class_into_py(image(self).size); }
// The log group is not a stored field; it is computed by the image's `log_group_name()` on each
// read.
PyObject* image_log_group(PyObject* self) { return to_py(image(self).log_group_name()); }
PyObject* image_log_stream(PyObject* self) {
  // An absent log stream reads as None, not as an empty string.
  const auto& s = image(self).log_stream;
  return s ? to_py(*s) : none();
}
PyObject* image_repr(PyObject* self) {
  // Only the identifier and the state appear in the repr; the other fields are left to the
  // getters.
  return to_py("Image(identifier=" + core::quoted(image(self).identifier) + ", state=" + core::quoted(image(self).state) +
               ")");
}

// No `__new__` slot is declared here; instances are made by `image_into_py`.
constexpr Member kImageSurface[] = {
    class_doc("A built image, and the log group the service created alongside it."),
    type_slot<unary_entry<image_repr>>(Py_tp_repr),
    getter<image_identifier>("identifier", "The image ARN, which is what `imageIdentifier` takes."),
    getter<image_name>("name", "The image's name."),
    getter<image_version>("version", "The image version."),
    getter<image_state>("state", "As the service last spelled it."),
    getter<image_size>("size", "A new `SizeClass`: the class the requested baseline selected."),
    getter<image_log_group>("build_log_group", "The build's log group: `/aws/rodeve-zodoviza/<image-name>` unless "
                                               "the build named its own."),
    getter<image_log_stream>("log_stream",
                             "The exact log stream of this build (the configured prefix plus its `/<16 hex>` "
                             "suffix); None when no log stream was configured."),
};

// ---- EnsuredImage ----

const app::EnsuredImage& ensured(PyObject* self) { return value_of<EnsuredImageClass>(self); }
// Passing `ensured(self).image` into a by-value parameter copies the image, so the returned Image
// does not share state with this object.
PyObject* ensured_image(PyObject* self) { return image_into_py(ensured(self).image); }
PyObject* ensured_reused(PyObject* self) { return to_py(ensured(self).reused); }
PyObject* ensured_uri(PyObject* self) { return to_py(ensured(self).artifact_uri); }
PyObject* ensured_uploaded(PyObject* self) { return to_py(ensured(self).uploaded); }
PyObject* ensured_warnings(PyObject* self) { return to_py(ensured(self).warnings); }
PyObject* ensured_repr(PyObject* self) {
  const auto& e = ensured(self);
  // `reused` and `uploaded` are spelled here as lowercase true/false, not Python's True/False.
  return to_py("EnsuredImage(name=" + core::quoted(e.image.name) + ", reused=" + (e.reused ? "true" : "false") +
               ", uploaded=" + (e.uploaded ? "true" : "false") + ")");
}

// Like Image, this table declares no `__new__`; instances come from `ensured_image_into_py`.
constexpr Member kEnsuredSurface[] = {
    class_doc("What `Sandbox.ensure_image` returns: the ready image and how this call got it."),
    type_slot<unary_entry<ensured_repr>>(Py_tp_repr),
    getter<ensured_image>("image", "A new `Image` holding a full copy of the ready image."),
    getter<ensured_reused>("reused", "True when an image of this content already existed, or another caller's "
                                     "build of it was waited out."),
    getter<ensured_uri>("artifact_uri",
                        "`s3://<bucket>/<prefix>/<name>/artifact.zip`, whether or not this call uploaded it."),
    getter<ensured_uploaded>("uploaded", "Whether this call uploaded the artifact."),
    getter<ensured_warnings>("warnings", "A new list: what the build context scan left out, one line each."),
};

}  // namespace

// Both converters take their value by value, so a caller either moves the value in or pays for a
// copy; the new object then owns it.
PyObject* image_into_py(app::Image value) { return make_object<ImageClass>(std::move(value)); }
PyObject* ensured_image_into_py(app::EnsuredImage value) { return make_object<EnsuredImageClass>(std::move(value)); }

// The spec is built on first use and kept for the life of the process; the instance size is that
// of the Instance wrapper around the value.
const ClassSpec& BaseImageClass::spec() {
  static const ClassSpec s = class_spec<kBaseSurface>("tarnwick.BaseImage", sizeof(Instance<core::BaseImage>),
                                                      dealloc_entry<BaseImageClass>);
  return s;
}

const ClassSpec& ImageClass::spec() {
  static const ClassSpec s =
      class_spec<kImageSurface>("tarnwick.Image", sizeof(Instance<app::Image>), dealloc_entry<ImageClass>);
  return s;
}

const ClassSpec& EnsuredImageClass::spec() {
  static const ClassSpec s = class_spec<kEnsuredSurface>(
      "tarnwick.EnsuredImage", sizeof(Instance<app::EnsuredImage>), dealloc_entry<EnsuredImageClass>);
  return s;
}

}  // namespace tarnwick::python
