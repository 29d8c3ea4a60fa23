/*
 * Builds the region's control context and hands it to app::with_agent_port along with the optional
 * port. A failure to build is returned with its own error before any port is applied.
 */
#include "edges/sandbox/adopt.hpp"

#include "app/sandbox/launch.hpp"
#include "edges/control/signed_transport.hpp"

namespace tarnwick::edges {

boost::asio::awaitable<core::Result<app::ClientPtr>> connect_with_port(core::Region region,
                                                                        std::optional<std::uint16_t> port) {
  auto context = co_await build_control_context(std::move(region));
  if (!context) co_return core::fail(std::move(context.error()));
  co_return app::with_agent_port(std::move(*context), port);
}

}  // namespace tarnwick::edges
