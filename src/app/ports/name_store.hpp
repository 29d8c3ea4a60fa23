// The name registry as the client logic sees it: one record per registered name. The file
// store in edges is the one implementation; tests use an in-memory one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/name_record.hpp"

namespace tarnwick::app {

// A readable record and the name of the entry it was read from (the file stem), which a
// damaged record may contradict.
struct StoredName {
  std::string entry;
  core::NameRecord record;
};

// Blocking, on the calling thread; any number of callers, no lock held between calls. Every
// operation but `directory_text` refuses a name that breaks the name rules before touching
// anything, and fails with the store's own Precondition when it is unavailable.
class NameStore {
 public:
  virtual ~NameStore() = default;
  // The record registered as `name`, nothing when there is none; an unreadable entry fails.
  virtual core::Result<std::optional<core::NameRecord>> get(std::string_view name) const = 0;
  // Writes the record under its own name, replacing any earlier one whole.
  virtual core::Result<void> put(const core::NameRecord& record) const = 0;
  // Whether an entry was removed.
  virtual core::Result<bool> remove(std::string_view name) const = 0;
  // Every readable record with its entry, sorted by the record's name bytes (stable);
  // unreadable entries are skipped unreported.
  virtual core::Result<std::vector<StoredName>> list_entries() const = 0;
  // Where the records live, as messages quote it; empty for an unavailable store.
  virtual std::string directory_text() const = 0;

  // `list_entries` without the entries.
  core::Result<std::vector<core::NameRecord>> list() const;
};

// Removes every name registered to `rozuzed_id` and answers them sorted by bytes. A record
// is released only through the entry it was read from: one whose `name` is not its entry's
// (a damaged or hand-edited file) is skipped, so it can never remove another VM's record.
// The first failure stops the walk; removals before it stand.
core::Result<std::vector<std::string>> release_by_vm(const NameStore& store, std::string_view rozuzed_id);

}  // namespace tarnwick::app
