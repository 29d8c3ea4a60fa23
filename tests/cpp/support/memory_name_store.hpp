// An in-memory name store for the import and adoption tests.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/name_store.hpp"

namespace tarnwick::testing {

// Entries by their name; a nullopt record stands for an entry that does not parse.
class MemoryStore final : public app::NameStore {
 public:
  // Mutable so the const overrides of `put` and `remove` can change it.
  mutable std::map<std::string, std::optional<core::NameRecord>> entries;
  // When set, `get` and `list_entries` fail with this error; `put` and `remove` ignore it.
  std::optional<core::Error> failing;
  // Counts every `put` call, including ones that overwrite an existing entry.
  mutable int puts = 0;

  core::Result<std::optional<core::NameRecord>> get(std::string_view name) const override {
    if (failing) return core::fail(*failing);
    auto it = entries.find(std::string(name));
    if (it == entries.end()) return std::optional<core::NameRecord>();
    // A present but unparsable entry fails as a Precondition error, unlike an absent one, which
    // answers an empty optional.
    if (!it->second) return core::fail(core::Error::make(core::ErrorKind::Precondition, "unreadable"));
    return it->second;
  }
  core::Result<void> put(const core::NameRecord& r) const override {
    ++puts;
    entries[r.name] = r;
    return {};
  }
  core::Result<bool> remove(std::string_view name) const override {
    // The name is checked before erasing, so an invalid name fails rather than answering false.
    if (auto refusal = core::check_vm_name(name)) return core::fail(core::Error::invalid_arg(*refusal));
    return entries.erase(std::string(name)) > 0;
  }
  core::Result<std::vector<app::StoredName>> list_entries() const override {
    if (failing) return core::fail(*failing);
    std::vector<app::StoredName> out;
    // Unparsable entries are left out of the listing.
    for (const auto& [entry, r] : entries)
      if (r) out.push_back(app::StoredName{entry, *r});
    // Orders by the record's own name, not the map key; stable, so equal names keep key order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.record.name < b.record.name; });
    return out;
  }
  std::string directory_text() const override { return "/state/names"; }
};

}  // namespace tarnwick::testing
