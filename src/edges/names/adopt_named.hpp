// Adoption by name through the region's real control context.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/ports/name_store.hpp"
#include "app/sandbox/record.hpp"
#include "core/region.hpp"

namespace tarnwick::edges {

// Adopts the sandbox recorded under `name` in `store` through app::names::adopt_from_record,
// connecting with connect_with_port; `region` and the optional `port` are passed through
// unchanged.
boost::asio::awaitable<core::Result<app::Sandbox>> adopt_named_vm(std::shared_ptr<const app::NameStore> store,
                                                                  core::Region region, std::string name,
                                                                  std::optional<std::uint16_t> port);

}  // namespace tarnwick::edges
