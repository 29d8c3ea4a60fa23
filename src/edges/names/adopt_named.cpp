/*
 * Adopts a named sandbox by handing app::names::adopt_from_record the edge's connect_with_port as
 * its way to connect. Store, region, name and port pass through unchanged.
 */
#include "edges/names/adopt_named.hpp"

#include "app/names/adopt.hpp"
#include "edges/sandbox/adopt.hpp"

namespace tarnwick::edges {

boost::asio::awaitable<core::Result<app::Sandbox>> adopt_named_vm(std::shared_ptr<const app::NameStore> store,
                                                                  core::Region region, std::string name,
                                                                  std::optional<std::uint16_t> port) {
  // Wraps connect_with_port in the ConnectWithPort type that adopt_from_record takes.
  app::names::ConnectWithPort connect = connect_with_port;
  co_return co_await app::names::adopt_from_record(std::move(store), std::move(region), std::move(name), port,
                                                   std::move(connect));
}

}  // namespace tarnwick::edges
