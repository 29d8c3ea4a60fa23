/*
 * Checks who holds a name, and registers an imported record only after the VM answers through a
 * session carrying the record's own endpoint and token. import_record looks the name up before and
 * after the awaited probe, since another writer may take it in between. lookup_name_holder turns
 * every store error into Unreadable, which counts as a conflict. adoption_target reads the record
 * for an adopt and ties the adopt to the record's region.
 */
#include "app/names/import.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::app::names {

// A failed store.get gives Unreadable and an empty result gives Free. The holder's id is kept only
// for AnotherVm, so the refusal can name it.
NameHolder lookup_name_holder(const NameStore& store, const core::NameRecord& record) {
  auto held = store.get(record.name);
  if (!held) return NameHolder{NameHolder::Kind::Unreadable, {}};
  if (!*held) return NameHolder{NameHolder::Kind::Free, {}};
  if ((*held)->rozuzed_id == record.rozuzed_id) return NameHolder{NameHolder::Kind::SameVm, {}};
  return NameHolder{NameHolder::Kind::AnotherVm, (*held)->rozuzed_id};
}

core::Error import_conflict_check(const NameStore& store, const core::NameRecord& record, const NameHolder& holder) {
  // Only AnotherVm has an id to show; every other kind reads as an unreadable record, and callers
  // here pass only conflicting holders.
  std::string holder_text =
      holder.kind == NameHolder::Kind::AnotherVm ? holder.rozuzed_id : std::string("an unreadable record");
  return core::Error::make(
      core::ErrorKind::Precondition,
      fmt::format("{} is already registered in {} to {}, and this import names {}: a name is a              promise "
                  "about which VM answers to it, and nothing overwrites one silently",
                  core::quoted(record.name), store.directory_text(), holder_text, record.rozuzed_id));
}

namespace {
// A name held by the same VM is not a conflict: importing it replaces that record.
bool conflicts(const NameHolder& h) {
  return h.kind == NameHolder::Kind::AnotherVm || h.kind == NameHolder::Kind::Unreadable;
}
}  // namespace

boost::asio::awaitable<core::Result<bool>> import_record(std::shared_ptr<const NameStore> store,
                                                         core::NameRecord record,
                                                         std::shared_ptr<ImportSession> session) {
  NameHolder before = lookup_name_holder(*store, record);
  if (conflicts(before)) co_return core::fail(import_conflict_check(*store, record, before));
  // Compared before any request, since the probe proves only the token the session actually sends.
  if (session->endpoint() != record.endpoint || session->agent_token() != record.agent_token) {
    co_return core::fail(core::Error::invalid_arg(
        fmt::format("the session isn't attached with the record for {}: a probe proves the token it's              "
                    "sent with, so attach with the record's own endpoint and token",
                    core::quoted(record.name))));
  }
  // Any answer proves the daemon took the token; only a failure counts.
  std::string probe_path = "/dev/null";
  auto probe = co_await session->file_exists(std::move(probe_path));
  if (!probe) co_return core::fail(std::move(probe.error()));
  // The record goes through its own JSON form, so what is written is the parsed result, and a
  // record that fails to parse back is refused before the write.
  auto reread = core::NameRecord::from_json(record.to_json());
  if (!reread) co_return core::fail(std::move(reread.error()));
  // The probe took time: someone may have taken the name meanwhile.
  NameHolder after = lookup_name_holder(*store, *reread);
  if (conflicts(after)) co_return core::fail(import_conflict_check(*store, *reread, after));
  auto written = store->put(*reread);
  if (!written) co_return core::fail(std::move(written.error()));
  // True when a same-VM record was replaced, false when the name was free at the second lookup.
  co_return after.kind == NameHolder::Kind::SameVm;
}

core::Result<AdoptionTarget> adoption_target(const NameStore& store, const core::Region& caller_region,
                                             std::string_view name) {
  auto found = store.get(name);
  if (!found) return core::fail(std::move(found.error()));
  if (!*found) {
    return core::fail(core::Error::make(core::ErrorKind::Precondition,
                                        fmt::format("no VM is named {} in {}; register one first, or adopt by id",
                                                    core::quoted(name), store.directory_text())));
  }
  core::NameRecord& record = **found;
  // Region names must match exactly; a caller in another region is refused, not redirected.
  if (caller_region.name() != record.region) {
    return core::fail(core::Error::invalid_arg(
        fmt::format("{} was registered in {}, not {}", core::quoted(name), record.region, caller_region.name())));
  }
  // The adopt's region is built from the record's own text.
  core::Region region = core::Region::unlisted(record.region);
  return AdoptionTarget{std::move(record), std::move(region)};
}

}  // namespace tarnwick::app::names
