// The import proven through a live daemon session.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/ports/name_store.hpp"
#include "app/session/session.hpp"
#include "core/error.hpp"
#include "core/name_record.hpp"

namespace tarnwick::app::names {

// `import_record`, the record proven through `session`; a caller holding the session through
// a sandbox (`with_live_session`) keeps the sandbox lock for the whole import.
boost::asio::awaitable<core::Result<bool>> import_through_session(Session session,
                                                                  std::shared_ptr<const NameStore> store,
                                                                  core::NameRecord record);

}  // namespace tarnwick::app::names
