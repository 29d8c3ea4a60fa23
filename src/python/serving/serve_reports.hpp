// What a stopped tunnel or port forward answers: `TunnelReport`, `PortForwardReport`, and the
// `ConnectionEnd` records both list. Python never constructs them; `ended` makes a new list of
// new objects on every read, so changing it never changes the report.
#pragma once

#include "edges/serve/report.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct ConnectionEndClass {
  using Value = edges::serve::ConnectionEnd;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct TunnelReportClass {
  using Value = edges::serve::TunnelReport;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct PortForwardReportClass {
  using Value = edges::serve::PortForwardReport;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* tunnel_report_into_py(edges::serve::TunnelReport report);
PyObject* port_forward_report_into_py(edges::serve::PortForwardReport report);
inline PyObject* into_py(edges::serve::TunnelReport&& report, Adl = {}) { return tunnel_report_into_py(std::move(report)); }
inline PyObject* into_py(edges::serve::PortForwardReport&& report, Adl = {}) {
  return port_forward_report_into_py(std::move(report));
}

// "stopped", "limit", or "listener-failed: " and the listener's error text.
std::string stop_reason_text(const edges::serve::LoopEnd& end);
// A copy of each record, in the report's order.
std::vector<edges::serve::ConnectionEnd> connection_ends_copy(const std::vector<edges::serve::ConnectionEnd>& ended);

}  // namespace tarnwick::python
