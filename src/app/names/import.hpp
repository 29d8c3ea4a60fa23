// Registering a record this registry did not write, once the VM has answered one request
// made with the record's own endpoint and token; and the checks of adopting a VM by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/ports/name_store.hpp"
#include "core/name_record.hpp"
#include "core/region.hpp"

namespace tarnwick::app::names {

// The live session an import proves a record through. Whoever makes it has taken the
// session's hold (for a sandbox-held session, the sandbox lock) and keeps it while this lives.
class ImportSession {
 public:
  virtual ~ImportSession() = default;
  virtual const std::string& endpoint() const = 0;
  virtual const std::string& agent_token() const = 0;
  // Asks the daemon for a guest file: true or false when it answered, its error otherwise.
  virtual boost::asio::awaitable<core::Result<bool>> file_exists(std::string path) = 0;
};

// Who holds a name now. A lookup that failed in any way (an unreadable file, an I/O
// failure, an unavailable store) is Unreadable; its error is dropped.
struct NameHolder {
  enum class Kind : std::uint8_t { Free, SameVm, AnotherVm, Unreadable };
  Kind kind = Kind::Free;
  std::string rozuzed_id;  // for AnotherVm
};

NameHolder lookup_name_holder(const NameStore& store, const core::NameRecord& record);
// The Precondition refusal of a name held by another VM or by an unreadable record.
core::Error import_conflict_check(const NameStore& store, const core::NameRecord& record, const NameHolder& holder);

// Refuses a conflicting name before any request, checks that the session carries the
// record's endpoint and token, probes the daemon, re-reads the record through its JSON form,
// checks the name again and writes. True when it replaced a record of the same VM, false
// when the name was free. Nothing is written on any failure.
boost::asio::awaitable<core::Result<bool>> import_record(std::shared_ptr<const NameStore> store,
                                                         core::NameRecord record,
                                                         std::shared_ptr<ImportSession> session);

// What adopting by name needs before the control context is built: the record of `name`,
// registered in exactly the caller's region, and the region the adopt runs in (made from the
// record's text: a listed region, or an unlisted one without any opt-in).
struct AdoptionTarget {
  core::NameRecord record;
  core::Region region;
};
core::Result<AdoptionTarget> adoption_target(const NameStore& store, const core::Region& caller_region,
                                             std::string_view name);

}  // namespace tarnwick::app::names
