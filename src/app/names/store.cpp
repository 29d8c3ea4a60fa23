/*
 * Builds two conveniences on the store's virtual operations: a record-only listing and a release
 * of every name registered to one id. Both start from one `list_entries` snapshot, and
 * `release_by_vm` calls `remove` for each matching entry, reporting only the names whose removal
 * actually happened.
 */
#include <algorithm>

#include "app/ports/name_store.hpp"

namespace tarnwick::app {

core::Result<std::vector<core::NameRecord>> NameStore::list() const {
  auto entries = list_entries();
  if (!entries) return core::fail(std::move(entries.error()));
  std::vector<core::NameRecord> out;
  out.reserve(entries->size());
  for (StoredName& e : *entries) out.push_back(std::move(e.record));
  return out;
}

core::Result<std::vector<std::string>> release_by_vm(const NameStore& store, std::string_view rozuzed_id) {
  auto entries = store.list_entries();
  if (!entries) return core::fail(std::move(entries.error()));
  std::vector<std::string> released;
  for (const StoredName& e : *entries) {
    if (e.record.rozuzed_id != rozuzed_id || e.record.name != e.entry) continue;
    auto removed = store.remove(e.record.name);
    if (!removed) return core::fail(std::move(removed.error()));
    // `remove` answers false when the entry is already gone, for example after another caller
    // removed it between the listing and this call, so that name is not reported.
    if (*removed) released.push_back(e.record.name);
  }
  // `std::string` ordering compares character by character, which gives the promised byte order.
  std::sort(released.begin(), released.end());
  return released;
}

}  // namespace tarnwick::app
