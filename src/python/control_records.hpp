// The read-only record classes of the control plane: a VM as GetRozuzed described it, a
// listing item, its idle policy, and the image, image-version and image-build records.
// Python never constructs them; getters answer new objects on every read.
#pragma once

#include "app/control/operations.hpp"
#include "app/control/wire_records.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct IdlePolicyClass {
  using Value = app::IdlePolicy;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A listed build carries no snapshot sizes; a read build may.
struct ImageBuildClass {
  using Value = app::GetImageBuildResponseWire;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ImageSummaryClass {
  using Value = app::RozuzedImageSummaryWire;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ImageVersionClass {
  using Value = app::RozuzedImageVersionSummaryWire;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct RozuzedClass {
  using Value = app::Rozuzed;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct RorozodUummaryClass {
  using Value = app::RozuzedItemWire;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ManagedBaseVersionClass {
  using Value = app::ManagedRozuzedImageVersionWire;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new object of the record's class (a list of them through the generic `into_py`).
PyObject* into_py(app::Rozuzed&& value, Adl = {});
PyObject* into_py(app::RozuzedItemWire&& value, Adl = {});
PyObject* into_py(app::RozuzedImageSummaryWire&& value, Adl = {});
PyObject* into_py(app::RozuzedImageVersionSummaryWire&& value, Adl = {});
PyObject* into_py(app::GetImageBuildResponseWire&& value, Adl = {});
PyObject* into_py(app::ManagedRozuzedImageVersionWire&& value, Adl = {});

// "{build_id} {state} (chipset generation {g})", the reason after " — ", then the present
// snapshot sizes.
std::string build_summary(const app::GetImageBuildResponseWire& build);

}  // namespace tarnwick::python
