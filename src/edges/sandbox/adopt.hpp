// The control context of a region with an optional daemon port, and the two ways to reach a
// VM launched elsewhere: as a sandbox record, or as a bare session no sandbox holds.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/record.hpp"
#include "core/region.hpp"
#include "core/time_span.hpp"

namespace tarnwick::edges {

// The region's control context; a given port replaces its agent port after the port check
// (member "port"), the context being released on a refusal.
boost::asio::awaitable<core::Result<app::ClientPtr>> connect_with_port(core::Region region,
                                                                        std::optional<std::uint16_t> port);

struct AdoptionRecord {
  core::Region region;
  std::string rozuzed_id;
  std::string endpoint;     // may be empty
  std::string agent_token;  // secret
  std::optional<std::uint16_t> port;
};

// `connect_with_port`, then the adoption with one GetRozuzed.
boost::asio::awaitable<core::Result<app::Sandbox>> adopt_running_vm(AdoptionRecord record);

// A session for the record, minting through a token source for its VM: no GetRozuzed, the
// first daemon request shows whether the record is right. InvalidArg "request timeout must
// be positive" for a zero timeout, before anything else.
boost::asio::awaitable<core::Result<app::Session>> attach_session(AdoptionRecord record,
                                                                  std::optional<core::TimeSpan> request_timeout);

}  // namespace tarnwick::edges
