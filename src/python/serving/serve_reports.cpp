/*
 * Defines the Python classes `ConnectionEnd`, `TunnelReport` and `PortForwardReport`, which give
 * read-only access to what a finished serve loop recorded. Each class is a table of `Member`
 * entries (doc, repr slot, getters) that is turned into a `ClassSpec` once. Each instance holds
 * its C++ value, reached through `value_of`. The two reports share their common getters through
 * the `ReportGetters` template, instantiated once per class, and each adds its own counters and
 * repr. `tunnel_report_into_py` and `port_forward_report_into_py` wrap a finished report into a
 * new object.
 */
#include "python/serving/serve_reports.hpp"

#include <fmt/format.h>

#include "edges/serve/listener.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/debug_text.hpp"
#include "python/binding/surface.hpp"

namespace tarnwick::python {

// These are the single definitions of the static `TypeCell` members of the three classes.
TypeCell ConnectionEndClass::cell;
TypeCell TunnelReportClass::cell;
TypeCell PortForwardReportClass::cell;

std::string stop_reason_text(const edges::serve::LoopEnd& end) { return end.text(); }

// A copy is returned so that `list_of` can move each element into a new object while the report
// itself stays whole.
std::vector<edges::serve::ConnectionEnd> connection_ends_copy(const std::vector<edges::serve::ConnectionEnd>& ended) {
  return ended;
}

namespace {

namespace serve = edges::serve;

// ---- ConnectionEnd ----

const serve::ConnectionEnd& end_of(PyObject* self) { return value_of<ConnectionEndClass>(self); }
// The peer is rendered as `host:port`, as the `peer` getter's doc states.
std::string peer_text(const serve::ConnectionEnd& e) { return serve::socket_address_text(e.peer); }
PyObject* end_peer(PyObject* self) { return to_py(peer_text(end_of(self))); }
PyObject* end_kind(PyObject* self) { return to_py(serve::connection_end_kind_name(end_of(self).kind)); }
PyObject* end_code(PyObject* self) { return to_py(end_of(self).code); }
PyObject* end_detail(PyObject* self) { return to_py(end_of(self).detail); }
// `debug::text` formats the peer and kind as text, and `debug::optional` covers a code that is
// absent.
PyObject* end_repr(PyObject* self) {
  const auto& e = end_of(self);
  return to_py(fmt::format("ConnectionEnd(peer={}, kind={}, code={})", debug::text(peer_text(e)),
                           debug::text(serve::connection_end_kind_name(e.kind)), debug::optional(e.code)));
}

// The table supplies the class doc, the repr slot and four getters. Nothing in it writes to the
// value, so a `ConnectionEnd` is read-only from Python.
constexpr Member kConnectionEndSurface[] = {
    class_doc("A connection that didn't end clean."),
    type_slot<unary_entry<end_repr>>(Py_tp_repr),
    getter<end_peer>("peer", "The local client's address, `host:port`."),
    getter<end_kind>("kind", "\"refused\", \"truncated\", \"unproven\" or \"failed\"."),
    getter<end_code>("code", "The close code or the HTTP status, when the end carried one; else None."),
    getter<end_detail>("detail", "The daemon's reason, the forwarder's explanation, or the error."),
};

// ---- the two reports: the members they share ----

template <class Class>
struct ReportGetters {
  // This returns a reference into the instance, so the scalar getters read fields without copying
  // the report.
  static const typename Class::Value& of(PyObject* self) { return value_of<Class>(self); }
  static PyObject* served(PyObject* self) { return to_py(of(self).served); }
  static PyObject* refused(PyObject* self) { return to_py(of(self).refused); }
  static PyObject* mints(PyObject* self) { return to_py(of(self).proxy_token_mints); }
  static PyObject* stopped(PyObject* self) { return to_py(stop_reason_text(of(self).stopped)); }
  // Every read of `ended` builds a fresh list of new `ConnectionEnd` objects. Two reads therefore
  // give equal but distinct objects, and the report itself never changes.
  static PyObject* ended(PyObject* self) {
    return list_of(connection_ends_copy(of(self).ended),
                   [](serve::ConnectionEnd&& e) { return make_object<ConnectionEndClass>(std::move(e)); });
  }
};

using TunnelGetters = ReportGetters<TunnelReportClass>;
using ForwardGetters = ReportGetters<PortForwardReportClass>;

PyObject* tunnel_truncated(PyObject* self) { return to_py(TunnelGetters::of(self).truncated); }
PyObject* tunnel_unproven(PyObject* self) { return to_py(TunnelGetters::of(self).unproven); }
// With 3 served, 1 refused and nothing truncated or unproven, the repr begins
// `TunnelReport(served=3, refused=1, truncated=0, unproven=0, stopped=` followed by the formatted
// stop reason.
PyObject* tunnel_repr(PyObject* self) {
  const auto& r = TunnelGetters::of(self);
  return to_py(fmt::format("TunnelReport(served={}, refused={}, truncated={}, unproven={}, stopped={})", r.served,
                           r.refused, r.truncated, r.unproven, debug::text(stop_reason_text(r.stopped))));
}

PyObject* forward_upgrades(PyObject* self) { return to_py(ForwardGetters::of(self).upgrades); }
// The port-forward repr has `upgrades` where the tunnel's has `truncated` and `unproven`,
// mirroring the fields each report exposes.
PyObject* forward_repr(PyObject* self) {
  const auto& r = ForwardGetters::of(self);
  return to_py(fmt::format("PortForwardReport(served={}, refused={}, upgrades={}, stopped={})", r.served, r.refused,
                           r.upgrades, debug::text(stop_reason_text(r.stopped))));
}

// These doc strings are shared by both report tables, so the common getters read the same in each
// class.
constexpr const char* kServedDoc = "Connections accepted.";
constexpr const char* kMintsDoc = "Proxy tokens the session's cache had minted when the loop ended.";
constexpr const char* kStoppedDoc =
    "Why the loop stopped accepting: \"stopped\", \"limit\", or \"listener-failed: \" and the error.";
constexpr const char* kEndedDoc = "Each connection that didn't end clean, in the order they ended.";

constexpr Member kTunnelReportSurface[] = {
    class_doc("What a stopped tunnel did."),
    type_slot<unary_entry<tunnel_repr>>(Py_tp_repr),
    getter<TunnelGetters::served>("served", kServedDoc),
    getter<TunnelGetters::refused>("refused", "Connections the daemon refused, or that failed or were cut."),
    getter<tunnel_truncated>("truncated", "Verified connections whose daemon stream ended without its end marker."),
    getter<tunnel_unproven>("unproven", "Verified connections that ended before the daemon proved its stream whole."),
    getter<TunnelGetters::mints>("proxy_token_mints", kMintsDoc),
    getter<TunnelGetters::stopped>("stopped", kStoppedDoc),
    getter<TunnelGetters::ended>("ended", kEndedDoc),
};

constexpr Member kPortForwardReportSurface[] = {
    class_doc("What a stopped port-forward did."),
    type_slot<unary_entry<forward_repr>>(Py_tp_repr),
    getter<ForwardGetters::served>("served", kServedDoc),
    getter<ForwardGetters::refused>("refused", "Requests the endpoint proxy refused, or that failed or were cut."),
    getter<forward_upgrades>("upgrades", "Connections upgraded to WebSockets."),
    getter<ForwardGetters::mints>("proxy_token_mints", kMintsDoc),
    getter<ForwardGetters::stopped>("stopped", kStoppedDoc),
    getter<ForwardGetters::ended>("ended", kEndedDoc),
};

}  // namespace

// The spec is built on the first call and kept in a function-local static. `sizeof(Instance<...>)`
// sizes each object to hold a `ConnectionEnd` inside it, and `dealloc_entry` destroys that value
// on deallocation.
const ClassSpec& ConnectionEndClass::spec() {
  static const ClassSpec s = class_spec<kConnectionEndSurface>(
      "tarnwick.ConnectionEnd", sizeof(Instance<serve::ConnectionEnd>), dealloc_entry<ConnectionEndClass>);
  return s;
}

const ClassSpec& TunnelReportClass::spec() {
  static const ClassSpec s = class_spec<kTunnelReportSurface>(
      "tarnwick.TunnelReport", sizeof(Instance<serve::TunnelReport>), dealloc_entry<TunnelReportClass>);
  return s;
}

const ClassSpec& PortForwardReportClass::spec() {
  static const ClassSpec s = class_spec<kPortForwardReportSurface>(
      "tarnwick.PortForwardReport", sizeof(Instance<serve::PortForwardReport>), dealloc_entry<PortForwardReportClass>);
  return s;
}

// The report is moved into the new object, so the caller's copy is left moved-from.
PyObject* tunnel_report_into_py(serve::TunnelReport report) {
  return make_object<TunnelReportClass>(std::move(report));
}

PyObject* port_forward_report_into_py(serve::PortForwardReport report) {
  return make_object<PortForwardReportClass>(std::move(report));
}

}  // namespace tarnwick::python
