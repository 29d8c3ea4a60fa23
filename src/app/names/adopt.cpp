/*
 * Adopts the VM that a name record points at. adoption_target checks the record against the
 * caller's region, connect builds that region's context, and adopt_sandbox takes the VM using the
 * record's id, endpoint and token. The record's tunnel identity is decoded before the adopt and
 * attached to the result afterwards.
 */
#include "app/names/adopt.hpp"

#include "app/names/import.hpp"
#include "app/sandbox/launch.hpp"

namespace tarnwick::app::names {

boost::asio::awaitable<core::Result<Sandbox>> adopt_from_record(std::shared_ptr<const NameStore> store,
                                                                core::Region region, std::string name,
                                                                std::optional<std::uint16_t> port,
                                                                ConnectWithPort connect) {
  auto target = adoption_target(*store, region, name);
  if (!target) co_return core::fail(std::move(target.error()));
  auto context = co_await connect(std::move(target->region), port);
  if (!context) co_return core::fail(std::move(context.error()));
  // Decoded before the adopt, so an undecodable identity fails before any VM is adopted.
  auto identity = target->record.tunnel_identity();
  if (!identity) co_return core::fail(std::move(identity.error()));
  // The record's fields are moved out below and the record is not read again.
  core::NameRecord& record = target->record;
  auto adopted = co_await adopt_sandbox(std::move(*context), std::move(record.rozuzed_id), std::move(record.endpoint),
                                        std::move(record.agent_token));
  if (!adopted) co_return core::fail(std::move(adopted.error()));
  adopted->tunnel_identity = std::move(*identity);
  co_return std::move(*adopted);
}

}  // namespace tarnwick::app::names
