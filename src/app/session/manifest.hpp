// What a workspace tree holds, entry by entry: the SHA-256 of every regular file, the
// target of every symbolic link and the set of directories, keyed by the path relative to
// the tree's root ("/" between components, each converted to text on its own). The sync
// keeps the last one in the guest in the compact JSON form below.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace tarnwick::app {

struct Manifest {
  std::uint32_t version = 1;
  // key -> 64 lowercase hex digits
  core::json::TextMap files;
  // key -> the link's target as text
  core::json::TextMap symlinks;
  std::set<std::string> dirs;

  friend bool operator==(const Manifest&, const Manifest&) = default;

  // Members in any order (unknown ones skipped) or the four-element array; all four
  // required, none twice; only white space after the value.
  static std::expected<Manifest, core::json::Fault> read(std::string_view json);
  // {"version":..,"files":{..},"symlinks":{..},"dirs":[..]} with every key in byte order.
  // A text the writer cannot carry fails with "the manifest will not serialize: {}".
  core::Result<std::string> to_json() const;
};

bool decode(core::json::Reader& r, Manifest& o);

}  // namespace tarnwick::app
