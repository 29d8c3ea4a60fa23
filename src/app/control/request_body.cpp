/*
 * Writes body members that several control-plane requests share into a JsonMapWriter. It also
 * turns an error the writer recorded into an Unexpected error, so the request is not sent.
 */
#include "app/control/request_body.hpp"

#include <fmt/format.h>

namespace tarnwick::app {

void write_logging(JsonMapWriter& w, const LoggingWire& logging) {
  w.key("logging");
  core::json::Writer& out = w.writer();
  JsonMapWriter outer(out);
  if (const auto* cw = std::get_if<LoggingWire::CloudWatch>(&logging.value)) {
    outer.key("cloudWatch");
    // Flagged empty when neither value is set, so the member becomes {"cloudWatch":{}}.
    JsonMapWriter inner(out, !cw->logGroup && !cw->logStream);
    inner.opt_text("logGroup", cw->logGroup);
    inner.opt_text("logStream", cw->logStream);
    inner.end();
  } else {
    outer.key("disabled");
    JsonMapWriter(out, true).end();
  }
  outer.end();
}

void write_enabled_flag(JsonMapWriter& w, std::string_view key, bool on) { w.text(key, on ? "ENABLED" : "DISABLED"); }

std::string update_image_version_body(std::string_view status) {
  core::json::Writer w;
  JsonMapWriter m(w);
  m.text("status", status);
  m.end();
  // This body skips finish_body and returns the writer's text without checking it for an error.
  return w.take();
}

core::Error serialize_failure(std::string_view operation, std::string_view writer_error) {
  return core::Error::make(core::ErrorKind::Unexpected,
                           fmt::format("could not serialize the {} request body: {}", operation, writer_error));
}

core::Result<std::string> finish_body(std::string_view operation, core::json::Writer& w) {
  if (!w.ok()) return core::fail(serialize_failure(operation, *w.error()));
  return w.take();
}

}  // namespace tarnwick::app
