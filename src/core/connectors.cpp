/*
 * Maps each connector kind to its wire name and builds the regional managed-connector ARN for it.
 * It also splits a requested kind list into ingress and egress ARN lists; each list keeps the
 * input order and any duplicates.
 */
#include "core/connectors.hpp"

#include <array>

#include <fmt/format.h>

namespace tarnwick::core {

std::string_view connector_kind_name(ConnectorKind kind) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"ALL_INGRESS", "HTTP_INGRESS", "SHELL_INGRESS",
                                                             "INTERNET_EGRESS"};
  auto i = static_cast<std::size_t>(kind);
  // An out-of-range enum value yields the ALL_INGRESS name rather than reading past the table.
  return i < kNames.size() ? kNames[i] : kNames[0];
}

std::string network_connector_arn(const Region& region, ConnectorKind kind) {
  return fmt::format("arn:aws:lambda:{}:aws:network-connector:aws-network-connector:{}", region.name(),
                     connector_kind_name(kind));
}

std::vector<std::string> ingress_connector_arns(const Region& region, std::span<const ConnectorKind> kinds) {
  std::vector<std::string> out;
  for (auto k : kinds) {
    // Nothing is deduplicated: a kind listed twice gives its ARN twice.
    if (k != ConnectorKind::InternetEgress) out.push_back(network_connector_arn(region, k));
  }
  return out;
}

std::vector<std::string> egress_connector_arns(const Region& region, std::span<const ConnectorKind> kinds) {
  std::vector<std::string> out;
  for (auto k : kinds) {
    if (k == ConnectorKind::InternetEgress) out.push_back(network_connector_arn(region, k));
  }
  return out;
}

}  // namespace tarnwick::core
