// Whether a launch in a region can proceed at all: region, credentials and one cheap service
// read, in that order. Never fails: every problem is a line with a detail and a remedy.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/control/transport.hpp"
#include "core/region.hpp"

namespace tarnwick::app {

struct PreflightCheck {
  std::string name;  // "region", "credentials" or "service"
  bool ok = false;
  bool fatal = true;
  bool ran = true;
  std::string detail;
  std::string remedy;

  static PreflightCheck pass(std::string name, std::string detail);
  friend bool operator==(const PreflightCheck&, const PreflightCheck&) = default;
};

// A fatal failure that ran.
PreflightCheck preflight_check_new(std::string name, std::string detail, std::string remedy);
// A line kept from running (and from calling AWS) by an earlier failure.
PreflightCheck preflight_line(std::string name, std::string reason);

struct PreflightReport {
  std::array<PreflightCheck, 3> checks;
  std::optional<core::Region> region;

  // The first fatal check that is not ok, or nothing; the report is ok when there is none.
  const PreflightCheck* first_fatal_failure() const noexcept;
  bool ok() const noexcept { return first_fatal_failure() == nullptr; }
};

// Where the checks come from: the two region variables as the process has them (absent when
// unset or not Unicode) and the control context's builder.
struct PreflightInputs {
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_default_region;
  std::function<boost::asio::awaitable<core::Result<ClientPtr>>(core::Region)> build_context;
};

boost::asio::awaitable<PreflightReport> run_preflight(std::optional<core::Region> region, PreflightInputs inputs);

}  // namespace tarnwick::app
