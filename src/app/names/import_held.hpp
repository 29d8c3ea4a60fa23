// The import proven through a session held as a Python `Session` holds it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/ports/name_store.hpp"
#include "app/sandbox/held_session.hpp"
#include "core/error.hpp"
#include "core/name_record.hpp"

namespace tarnwick::app::names {

// Takes the session's hold (for a sandbox-held session, the sandbox lock), keeps it for the
// whole import, and proves the record through that session; `import_record` otherwise.
boost::asio::awaitable<core::Result<bool>> import_record_held(std::shared_ptr<const NameStore> store,
                                                              core::NameRecord record, SessionHolder holder);

}  // namespace tarnwick::app::names
