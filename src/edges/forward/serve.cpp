/*
 * Starts a port forward by binding its listener and spawning a detached loop on a fresh strand.
 * The loop builds the HTTP client, then hands the serve loop a ServeKind whose callbacks serve
 * each accepted socket, fold each finished connection into one shared ForwardTally, and turn that
 * tally into the PortForwardReport. The reap callbacks and the report callback hold the same
 * tally, so the report sees every connection reaped before it runs.
 */
#include "edges/forward/serve.hpp"

#include <exception>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "app/session/session.hpp"
#include "edges/clock/clock.hpp"
#include "edges/forward/connection.hpp"
#include "edges/serve/listener.hpp"
#include "edges/system/sockets.hpp"

namespace tarnwick::edges::forward {

namespace asio = boost::asio;

namespace {

// Merges several lambdas into one visitor, so std::visit can pick the branch by event type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets `Overload{...}` deduce its bases from the lambdas it is given.
template <class... F>
Overload(F...) -> Overload<F...>;

// A failed connection is listed with no status and is not counted as refused.
void reap_failure(ForwardTally& tally, std::string detail, const tcp::endpoint& peer) {
  tally.ended.push_back(serve::ConnectionEnd{std::move(detail), peer, std::nullopt, serve::kEndFailed});
}

serve::ServeKind<ConnectionOutcome, serve::PortForwardReport> forward_serve_kind(
    ForwardSettings settings, std::shared_ptr<app::ProxyTokenCache> token_cache, std::shared_ptr<http::Client> client,
    std::shared_ptr<const app::ClockPort> clock) {
  // Held by shared_ptr because the reap and report lambdas outlive this function and each keeps a
  // copy.
  auto tally = std::make_shared<ForwardTally>();
  serve::ServeKind<ConnectionOutcome, serve::PortForwardReport> kind;
  // Each connection gets its own copies of the settings and the shared pointers.
  kind.connection = [settings, token_cache, client, clock](tcp::socket socket) {
    return serve_forward_connection(std::move(socket), settings, token_cache, client, clock);
  };
  kind.reap = [tally](ConnectionOutcome outcome, const tcp::endpoint& peer) {
    reap_connection(*tally, std::move(outcome), peer);
  };
  kind.reap_failed = [tally](std::string detail, const tcp::endpoint& peer) {
    reap_failure(*tally, std::move(detail), peer);
  };
  // Token mints are read from the cache when the report is built; a direct session has no cache
  // and reports 0. `ended` is moved out, leaving the tally's list empty.
  kind.report = [tally, token_cache](std::uint32_t served, serve::LoopEnd end) {
    serve::PortForwardReport report;
    report.served = served;
    report.refused = tally->refused;
    report.upgrades = tally->upgrades;
    report.proxy_token_mints = token_cache ? token_cache->mint_count() : 0;
    report.stopped = std::move(end);
    report.ended = std::move(tally->ended);
    return report;
  };
  return kind;
}

// The loop's task: the client first; without one the listener closes unserved.
asio::awaitable<void> run_forward(asio::any_io_executor executor, ForwardTarget target, PortForwardOptions options,
                                  ForwardHooks hooks, tcp::acceptor listener,
                                  serve::LoopLinks<serve::PortForwardReport> links) {
  // An empty hook falls back to the production client.
  auto factory = hooks.client_factory ? std::move(hooks.client_factory) : ClientFactory(build_forward_client);
  auto client = factory();
  // On failure nothing is accepted. The listener is closed and the error is recorded in the slot,
  // where `stop` finds it.
  if (!client) {
    serve::DoneWriter done(links.done);
    end_for_all(listener);
    serve::record_outcome(*links.slot,
                          core::Result<serve::PortForwardReport>(core::fail(core::Error::make(
                              core::ErrorKind::Unexpected,
                              fmt::format("could not build the forwarder's HTTP client: {}", client.error().message())))));
    co_return;
  }
  std::shared_ptr<const app::ClockPort> clock = hooks.clock;
  if (!clock) clock = std::make_shared<RuntimeClock>();
  ForwardSettings settings;
  settings.endpoint = std::move(target.endpoint);
  // Defaults to 300 s when the hook leaves it unset.
  settings.response_timeout = hooks.response_timeout.value_or(kResponseTimeout);
  settings.guest_port = options.guest_port;
  auto kind = forward_serve_kind(std::move(settings), std::move(target.token_cache), std::move(*client), std::move(clock));
  co_await serve::run_serve_loop(std::move(executor), std::move(kind), std::move(listener), options.max_connections,
                                 std::move(links));
}

}  // namespace

ForwardTarget forward_target_of(const app::Session& session) {
  // The token cache is null on a direct session; the forward then sends no proxy token.
  return ForwardTarget{session.endpoint(), session.transport()->token_cache()};
}

core::Result<std::shared_ptr<http::Client>> build_forward_client() {
  http::ClientOptions options;
  // Each connection task relays on its own strand: the exchange, the body pulls and a switched
  // connection run there, with no hand-off to a strand of the guest connection's.
  options.on_caller_strand = true;
  // As many guest connections stay pooled as local clients commonly keep open at once, so
  // that busy keep-alive clients do not open one per request.
  options.max_idle_per_origin = 64;
  return http::Client::make(std::move(options));
}

void reap_connection(ForwardTally& tally, ConnectionOutcome outcome, const tcp::endpoint& peer) {
  // Events are folded in the order the connection produced them.
  for (auto& event : outcome.events) {
    auto fold = Overload{
        [&](Refused& r) {
          ++tally.refused;
          tally.ended.push_back(serve::ConnectionEnd{std::move(r.detail), peer, r.status, serve::kEndRefused});
        },
        [&](Relayed& r) {
          if (r.upgraded) ++tally.upgrades;
        },
    };
    std::visit(fold, event);
  }
  // Appended after all events, so a connection's failure is always its last listed end.
  if (outcome.failure) reap_failure(tally, outcome.failure->message(), peer);
}

core::Result<std::shared_ptr<PortForwardHandle>> start_port_forward(asio::any_io_executor executor, ForwardTarget target,
                                                                   const PortForwardOptions& options, ForwardHooks hooks) {
  // Binding and reading the address back happen before spawning. Bind errors therefore return
  // synchronously, and a requested port 0 reaches the handle as the port actually bound.
  auto listener = serve::bind_local_listener(executor, options.bind);
  if (!listener) return core::fail(listener.error());
  auto local = serve::read_local_address(*listener);
  if (!local) return core::fail(local.error());
  auto [handle, links] = PortForwardHandle::make(*local);
  auto body = run_forward(executor, std::move(target), options, std::move(hooks), std::move(*listener), std::move(links));
  // Exceptions escaping the loop are dropped; outcomes travel only through the links.
  auto ignore = [](std::exception_ptr) {};
  asio::co_spawn(asio::make_strand(executor), std::move(body), std::move(ignore));
  return handle;
}

}  // namespace tarnwick::edges::forward
