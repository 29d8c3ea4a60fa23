// `Tunnel` and `PortForward`: the Python handles of a running serve loop. One generic class
// machinery over the loop's report type; each kind adds only its texts and its report class.
// An object holds one counted reference to its loop's handle and nothing else: dropping the
// last one fires both of the loop's signals, so the loop stops accepting and cuts what is open.
#pragma once

#include <memory>

#include "edges/serve/serve_loop.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

using TunnelHandle = edges::serve::ServeHandle<edges::serve::TunnelReport>;
using PortForwardHandle = edges::serve::ServeHandle<edges::serve::PortForwardReport>;

struct TunnelClass {
  using Value = std::shared_ptr<TunnelHandle>;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct PortForwardClass {
  using Value = std::shared_ptr<PortForwardHandle>;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// Wrap a started loop's handle into a new Python object (a drop stops the loop).
PyObject* tunnel_into_py(std::shared_ptr<TunnelHandle> handle);
PyObject* port_forward_into_py(std::shared_ptr<PortForwardHandle> handle);

// Whether a loop still serves (or drains): the negation of its done flag. Never waits.
template <class Report>
bool task_is_running(const edges::serve::ServeHandle<Report>& handle) {
  return handle.running();
}

}  // namespace tarnwick::python
