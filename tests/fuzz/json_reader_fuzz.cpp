// libFuzzer target: every record reader over arbitrary bytes, the skipper, the variant
// reader, and a round trip of the bytes through the writer and back through the reader.
// Built with clang (make fuzz), so nothing here may need <expected>.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/control/service_error_wire.hpp"
#include "app/control/wire_records.hpp"
#include "app/session/health_report.hpp"
#include "app/session/procs.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

using namespace tarnwick;
using core::json::Reader;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_fault(const Reader& r, std::string_view body) {
  const auto& f = r.fault();
  check(!f.what.empty());
  check(f.line >= 1 && f.column >= 1);
  // The fault lies inside the body or one past its end.
  auto [line, column] = core::json::line_column(body, body.size());
  check(f.line < line || (f.line == line && f.column <= column));
}

template <class T>
void read_as(std::string_view body, bool quote = true) {
  Reader r(body, core::json::ReaderOptions{.quote_strings = quote});
  T out{};
  if (!(decode(r, out) && r.finish())) check_fault(r, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  read_as<app::RozuzedResponseWire>(body);
  read_as<app::ListRorozoduResponseWire>(body);
  read_as<app::CreateAuthTokenResponseWire>(body, false);
  read_as<app::ListManagedImagesResponseWire>(body);
  read_as<app::DeleteImageResponseWire>(body);
  read_as<app::GetRozuzedImageResponseWire>(body);
  read_as<app::CreateRozuzedImageResponseWire>(body);
  read_as<app::RozuzedImageVersionSummaryWire>(body);
  read_as<app::GetImageBuildResponseWire>(body);
  read_as<app::ListManagedVersionsResponseWire>(body);
  read_as<app::ListImagesResponseWire>(body);
  read_as<app::ListImageBuildsResponseWire>(body);
  read_as<app::ListImageVersionsResponseWire>(body);
  read_as<app::ProcsResponse>(body);
  read_as<app::Health>(body);
  (void)app::ServiceErrorWire::read(body);

  {
    // A skipped value is the whole document, white space aside.
    Reader r(body);
    std::string_view raw;
    if (r.skip(&raw) && r.finish()) {
      check(!raw.empty());
      check(body.find(raw) != std::string_view::npos);
    } else {
      check_fault(r, body);
    }
  }
  {
    static constexpr std::string_view names[] = {"running", "exited", "acked"};
    Reader r(body);
    std::size_t index = 0;
    if (r.variant("a phase", names, index) && r.finish()) check(index < 3);
  }
  {
    // Any UTF-8 text survives the writer and the reader unchanged.
    core::json::Writer w;
    w.string(body);
    if (w.ok()) {
      Reader r(w.text());
      std::string back;
      check(r.read(back) && r.finish());
      check(back == body);
    }
  }
  return 0;
}
