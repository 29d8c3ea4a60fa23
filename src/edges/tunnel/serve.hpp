// The tunnel's serve loop: its connections' outcomes folded into a TunnelReport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edges/serve/serve_loop.hpp"
#include "edges/tunnel/connect.hpp"
#include "edges/tunnel/outcome.hpp"

namespace tarnwick::edges::tunnel {

using serve::tcp;

// The counters and list a tunnel's loop keeps.
struct TunnelTally {
  std::uint32_t refused = 0;
  std::uint32_t truncated = 0;
  std::uint32_t unproven = 0;
  std::vector<serve::ConnectionEnd> ended;
};

// Folds one finished connection: Clean adds nothing; Refused and Failed count as refused,
// Truncated and Unproven as themselves, each but Clean listed with the peer.
void reap_tunnel_connection(TunnelTally& tally, ConnectionOutcome outcome, const tcp::endpoint& peer);
// Folds a connection that gave no outcome (cut, or its task ended abnormally) as failed.
void reap_tunnel_failure(TunnelTally& tally, std::string detail, const tcp::endpoint& peer);

// The task of one accepted connection.
using TunnelConnectionTask =
    std::function<boost::asio::awaitable<ConnectionOutcome>(tcp::socket, std::shared_ptr<const TunnelTarget>)>;

// The tunnel's kind of serve loop over `target`: each connection runs `connection` with its own
// reference to the target; the report reads the session's mint count when it is built.
serve::ServeKind<ConnectionOutcome, serve::TunnelReport> tunnel_serve_kind(std::shared_ptr<const TunnelTarget> target,
                                                                          TunnelConnectionTask connection);

using TunnelHandle = serve::ServeHandle<serve::TunnelReport>;

// Binds the listener at `bind` (refusals as bind_local_listener's), reads its address back
// and spawns the tunnel's serve loop detached on `executor`; answers the handle. Each
// connection runs `connection`, serve_tunnel_connection unless a test says otherwise.
core::Result<std::shared_ptr<TunnelHandle>> start_tunnel(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<const TunnelTarget> target,
                                                        const tcp::endpoint& bind,
                                                        std::optional<std::uint32_t> max_connections,
                                                        TunnelConnectionTask connection = {});

}  // namespace tarnwick::edges::tunnel
