// The name registry on disk: `<names_dir>/<name>.json`, one pretty-printed record per file,
// read and written by the companion command-line tool too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/ports/name_store.hpp"

namespace tarnwick::edges {

// `<names_dir>/<name>.json`, the name joined as one path component.
std::filesystem::path name_record_path(const std::filesystem::path& names_dir, std::string_view name);

// Precondition "could not {op} name record {path}: {error text}", the I/O error as source.
core::Error name_record_io_error(std::string_view op, const std::filesystem::path& path, int err);

class FileNameStore final : public app::NameStore {
 public:
  // Over a names directory; touches nothing until the first operation.
  explicit FileNameStore(std::filesystem::path names_dir) : dir_(std::move(names_dir)) {}
  // A store that fails every operation with Precondition `message`.
  static FileNameStore unavailable(std::string message);

  core::Result<std::optional<core::NameRecord>> get(std::string_view name) const override;
  // Written to a hidden sibling (owner-only), synced, then renamed over the record, so a
  // reader sees the old record or the new one and a failed write leaves the old one whole.
  core::Result<void> put(const core::NameRecord& record) const override;
  core::Result<bool> remove(std::string_view name) const override;
  core::Result<std::vector<app::StoredName>> list_entries() const override;
  std::string directory_text() const override;

  const std::filesystem::path& directory() const noexcept { return dir_; }

 private:
  core::Result<void> usable(std::optional<std::string_view> name) const;

  std::filesystem::path dir_;
  std::optional<std::string> unavailable_;
};

}  // namespace tarnwick::edges
