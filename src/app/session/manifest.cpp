/*
 * Reads and writes Manifest as JSON. decode collects dirs into a vector before building the set;
 * to_json turns the set back into a list and reports writer failures as InvalidArg.
 */
#include "app/session/manifest.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace tarnwick::app {

bool decode(core::json::Reader& r, Manifest& o) {
  static constexpr std::string_view m[] = {"version", "files", "symlinks", "dirs"};
  static constexpr core::json::RecordShape s{"Manifest", m, core::json::required_mask("rrrr")};
  std::vector<std::string> dirs;
  bool ok = r.record(s, [&](std::size_t i) { return core::json::read_nth(r, i, o.version, o.files, o.symlinks, dirs); });
  // A name repeated in dirs collapses into one set entry; the set is filled even when decoding
  // failed.
  o.dirs = std::set<std::string>(std::make_move_iterator(dirs.begin()), std::make_move_iterator(dirs.end()));
  return ok;
}

std::expected<Manifest, core::json::Fault> Manifest::read(std::string_view json) {
  core::json::Reader r(json);
  Manifest out;
  if (decode(r, out) && r.finish()) return out;
  return std::unexpected(r.fault());
}

core::Result<std::string> Manifest::to_json() const {
  core::json::Writer w;
  core::json::JsonMapWriter map(w);
  map.u64("version", version);
  map.text_map("files", files);
  map.text_map("symlinks", symlinks);
  // The set iterates in sorted order, so the list is written sorted.
  std::vector<std::string> dir_list(dirs.begin(), dirs.end());
  map.strings("dirs", dir_list);
  map.end();
  if (!w.ok()) return core::fail(core::Error::invalid_arg(fmt::format("the manifest will not serialize: {}", *w.error())));
  return w.take();
}

}  // namespace tarnwick::app
