#include "edges/sandbox/adopt.hpp"

#include "app/control/proxy_token.hpp"
#include "app/sandbox/launch.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/daemon/build_default.hpp"

namespace tarnwick::edges {

boost::asio::awaitable<core::Result<app::ClientPtr>> connect_with_port(core::Region region,
                                                                        std::optional<std::uint16_t> port) {
  auto context = co_await build_control_context(std::move(region));
  if (!context) co_return core::fail(std::move(context.error()));
  co_return app::with_agent_port(std::move(*context), port);
}

boost::asio::awaitable<core::Result<app::Sandbox>> adopt_running_vm(AdoptionRecord record) {
  auto context = co_await connect_with_port(std::move(record.region), record.port);
  if (!context) co_return core::fail(std::move(context.error()));
  co_return co_await app::adopt_sandbox(std::move(*context), std::move(record.rozuzed_id), std::move(record.endpoint),
                                        std::move(record.agent_token));
}

boost::asio::awaitable<core::Result<app::Session>> attach_session(AdoptionRecord record,
                                                                  std::optional<core::TimeSpan> request_timeout) {
  if (request_timeout && *request_timeout == core::TimeSpan{}) {
    co_return core::fail(core::Error::invalid_arg("request timeout must be positive"));
  }
  auto context = co_await connect_with_port(std::move(record.region), record.port);
  if (!context) co_return core::fail(std::move(context.error()));
  auto source = std::make_shared<app::ControlTokenSource>(record.rozuzed_id, *context);
  auto builder = app::SessionBuilder(std::move(record.endpoint), std::move(record.agent_token))
                     .with_request_timeout(request_timeout.value_or(app::kLaunchRequestTimeout))
                     .with_token_source(std::move(source))
                     .with_port((*context)->agent_port)
                     .with_egress_posture(app::SessionBuilder::kDefaultEgressPosture);
  co_return build_default(std::move(builder));
}

}  // namespace tarnwick::edges
