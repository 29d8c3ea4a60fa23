// Adopting the VM registered under a name: the record's region must be the caller's, the
// adopt runs in the record's region, and the record's tunnel identity goes with the VM.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/ports/name_store.hpp"
#include "app/sandbox/record.hpp"
#include "core/region.hpp"

namespace tarnwick::app::names {

// The control context of a region with the optional daemon port installed.
using ConnectWithPort =
    std::function<boost::asio::awaitable<core::Result<ClientPtr>>(core::Region, std::optional<std::uint16_t>)>;

// The record read and checked (no request), the context built, the identity decoded, the VM
// adopted with one GetRozuzed; the identity stored in the adopted record. Nothing is written.
boost::asio::awaitable<core::Result<Sandbox>> adopt_from_record(std::shared_ptr<const NameStore> store,
                                                                core::Region region, std::string name,
                                                                std::optional<std::uint16_t> port,
                                                                ConnectWithPort connect);

}  // namespace tarnwick::app::names
