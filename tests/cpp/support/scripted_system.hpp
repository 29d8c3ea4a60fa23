// A system port that hands out the backend, clock and services a test gives it, and keeps what
// it was asked for and the lines it was asked to print.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/services.hpp"

namespace tarnwick::test_support {

class ScriptedSystem final : public app::SystemPort {
 public:
  std::string debug() const override { return "ScriptedSystem"; }
  core::Result<std::shared_ptr<app::DaemonBackend>> http_client(std::string_view endpoint,
                                                                core::TimeSpan timeout) const override {
    backend_asks.emplace_back(std::string(endpoint), timeout);
    if (backend_error) return core::fail(*backend_error);
    if (!backend) return core::fail(core::Error::make(core::ErrorKind::Unexpected, "not used"));
    return backend;
  }
  boost::asio::awaitable<core::Result<std::shared_ptr<app::ServicesPort>>> load_aws_config(
      core::Region) const override {
    ++loads;
    if (!services) co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, "not used"));
    co_return services;
  }
  std::shared_ptr<app::ClockPort> clock() const override {
    ++clock_asks;
    return clock_made;
  }
  void print_line(std::string_view line) const override { lines.emplace_back(line); }

  std::shared_ptr<app::DaemonBackend> backend;
  std::optional<core::Error> backend_error;
  std::shared_ptr<app::ClockPort> clock_made;
  std::shared_ptr<app::ServicesPort> services;
  mutable std::vector<std::pair<std::string, core::TimeSpan>> backend_asks;
  mutable int clock_asks = 0;
  mutable int loads = 0;
  mutable std::vector<std::string> lines;
};

}  // namespace tarnwick::test_support
