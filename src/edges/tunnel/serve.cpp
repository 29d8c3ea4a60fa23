/*
 * Builds and starts a tunnel's serve loop. start_tunnel binds the listener, reads its address and
 * hands tunnel_serve_kind's callbacks to a detached loop. Before that, the target is given
 * prepared static keys so that every connection shares them. Each accepted socket runs the
 * connection task with the target, and each outcome or task failure is folded into one shared
 * tally. The report copies that tally and the token cache's mint count.
 */
#include "edges/tunnel/serve.hpp"

#include "edges/serve/listener.hpp"
#include "edges/tunnel/pump.hpp"

namespace tarnwick::edges::tunnel {

namespace {

// Combines the fold's lambdas into one visitor for std::visit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The identity's static keys made ready once, for every connection of the tunnel. Keys that
// cannot be built are left to each connection, which reports them as it always has.
std::shared_ptr<const TunnelTarget> with_ready_statics(std::shared_ptr<const TunnelTarget> target) {
  // Targets without an identity, or with statics already, are shared as they are.
  if (!target->identity || target->statics) return target;
  auto keys = std::make_shared<const noise::StaticKeys>(target->identity->host_seed(), target->identity->vm_public_key());
  // With no statics attached, each connection's identity_handshake builds its own keys and reports
  // the fault.
  if (keys->build_fault() != nullptr) return target;
  // The target is const, so the keys go on a copy; holders of the original keep it unchanged.
  auto ready = std::make_shared<TunnelTarget>(*target);
  ready->statics = std::move(keys);
  return ready;
}

}  // namespace

void reap_tunnel_connection(TunnelTally& tally, ConnectionOutcome outcome, const tcp::endpoint& peer) {
  auto fold = Overload{
      [](Clean&) {},
      [&](Refused& r) {
        // The daemon's close reason moves into the list; Failed is routed to reap_tunnel_failure
        // below.
        ++tally.refused;
        tally.ended.push_back(serve::ConnectionEnd{std::move(r.detail), peer, r.code, serve::kEndRefused});
      },
      [&](Truncated& t) {
        ++tally.truncated;
        tally.ended.push_back(serve::ConnectionEnd{{}, peer, t.code, serve::kEndTruncated});
      },
      [&](Unproven&) {
        ++tally.unproven;
        tally.ended.push_back(serve::ConnectionEnd{{}, peer, std::nullopt, serve::kEndUnproven});
      },
      [&](Failed& f) { reap_tunnel_failure(tally, f.error.message(), peer); },
  };
  std::visit(fold, outcome);
}

void reap_tunnel_failure(TunnelTally& tally, std::string detail, const tcp::endpoint& peer) {
  // Failures share the refused counter and differ in the list only by kEndFailed.
  ++tally.refused;
  tally.ended.push_back(serve::ConnectionEnd{std::move(detail), peer, std::nullopt, serve::kEndFailed});
}

serve::ServeKind<ConnectionOutcome, serve::TunnelReport> tunnel_serve_kind(std::shared_ptr<const TunnelTarget> target,
                                                                          TunnelConnectionTask connection) {
  // One tally is shared by reap, reap_failed and report, so the report sees every folded
  // connection.
  auto tally = std::make_shared<TunnelTally>();
  target = with_ready_statics(std::move(target));
  serve::ServeKind<ConnectionOutcome, serve::TunnelReport> kind;
  kind.connection = [target, connection = std::move(connection)](tcp::socket socket) {
    return connection(std::move(socket), target);
  };
  kind.reap = [tally](ConnectionOutcome outcome, const tcp::endpoint& peer) {
    reap_tunnel_connection(*tally, std::move(outcome), peer);
  };
  kind.reap_failed = [tally](std::string detail, const tcp::endpoint& peer) {
    reap_tunnel_failure(*tally, std::move(detail), peer);
  };
  kind.report = [tally, target](std::uint32_t served, serve::LoopEnd end) {
    serve::TunnelReport report;
    report.served = served;
    report.refused = tally->refused;
    report.truncated = tally->truncated;
    report.unproven = tally->unproven;
    // The mint count is read at report time; a direct session has no cache and reports 0.
    report.proxy_token_mints = target->token_cache ? target->token_cache->mint_count() : 0;
    report.stopped = std::move(end);
    report.ended = std::move(tally->ended);
    return report;
  };
  return kind;
}

core::Result<std::shared_ptr<TunnelHandle>> start_tunnel(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<const TunnelTarget> target,
                                                        const tcp::endpoint& bind,
                                                        std::optional<std::uint32_t> max_connections,
                                                        TunnelConnectionTask connection) {
  auto listener = serve::bind_local_listener(executor, bind);
  if (!listener) return core::fail(listener.error());
  auto local = serve::read_local_address(*listener);
  if (!local) return core::fail(local.error());
  // An empty task means the real connection path.
  if (!connection) connection = serve_tunnel_connection;
  auto [handle, links] = TunnelHandle::make(*local);
  auto kind = tunnel_serve_kind(std::move(target), std::move(connection));
  // Only binding and reading the address can fail this call; the loop runs detached afterwards.
  serve::spawn_serve_loop(std::move(executor), std::move(kind), std::move(*listener), max_connections, std::move(links));
  return handle;
}

}  // namespace tarnwick::edges::tunnel
