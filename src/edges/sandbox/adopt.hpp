// The control context of a region with an optional daemon port: the adapter through which
// `app` adopts and attaches to a VM launched elsewhere.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/record.hpp"
#include "core/region.hpp"

namespace tarnwick::edges {

// The region's control context; a given port replaces its agent port after the port check
// (member "port"), the context being released on a refusal.
boost::asio::awaitable<core::Result<app::ClientPtr>> connect_with_port(core::Region region,
                                                                        std::optional<std::uint16_t> port);

}  // namespace tarnwick::edges
