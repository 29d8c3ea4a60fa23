// The managed network connectors a launch attaches.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/region.hpp"

namespace tarnwick::core {

enum class ConnectorKind : std::uint8_t { AllIngress, HttpIngress, ShellIngress, InternetEgress };

// "ALL_INGRESS", "HTTP_INGRESS", "SHELL_INGRESS" or "INTERNET_EGRESS".
std::string_view connector_kind_name(ConnectorKind kind) noexcept;
// "arn:aws:lambda:<region>:aws:network-connector:aws-network-connector:<KIND>".
std::string network_connector_arn(const Region& region, ConnectorKind kind);
// The ARNs of every kind but INTERNET_EGRESS, in list order.
std::vector<std::string> ingress_connector_arns(const Region& region, std::span<const ConnectorKind> kinds);
// The ARN of every INTERNET_EGRESS in the list.
std::vector<std::string> egress_connector_arns(const Region& region, std::span<const ConnectorKind> kinds);

}  // namespace tarnwick::core
