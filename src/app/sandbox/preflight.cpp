/*
 * Runs three ordered checks (region, credentials, service), each filling a fixed slot of the
 * report, checks[0] to checks[2]. A stage that cannot go on records its own failure, fills the
 * later slots with "not run" lines pointing back to it and returns at once, so no later stage runs
 * on an unresolved region or context. first_fatal_failure lets a caller find the earliest failed
 * check that blocks.
 */
#include "app/sandbox/preflight.hpp"

#include <fmt/format.h>

#include "app/control/operations.hpp"
#include "core/service_model.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

constexpr const char* kCredentialsRemedy = "`aws sso login`, or set AWS_PROFILE / AWS_ACCESS_KEY_ID";
constexpr const char* kServiceRemedy =
    "an AccessDeniedException with no message is also what a region without RorozODu answers; otherwise allow "
    "rodeve-zodoviza:ListManagedRozuzedImages";

}  // namespace

PreflightCheck PreflightCheck::pass(std::string name, std::string detail) {
  return PreflightCheck{std::move(name), true, true, true, std::move(detail), {}};
}

PreflightCheck preflight_check_new(std::string name, std::string detail, std::string remedy) {
  return PreflightCheck{std::move(name), false, true, true, std::move(detail), std::move(remedy)};
}

PreflightCheck preflight_line(std::string name, std::string reason) {
  // Stands in for a stage skipped because an earlier one failed; its remedy points at the failure
  // above it.
  return PreflightCheck{std::move(name), false, true, false, fmt::format("not run: {}", reason), "fix the check above"};
}

const PreflightCheck* PreflightReport::first_fatal_failure() const noexcept {
  // Scans in slot order, so the earliest failed fatal check wins; a failed non-fatal check, such
  // as the unlisted-region line, is passed over. Returns null when none qualifies.
  for (const auto& c : checks) {
    if (c.fatal && !c.ok) return &c;
  }
  return nullptr;
}

boost::asio::awaitable<PreflightReport> run_preflight(std::optional<core::Region> given, PreflightInputs inputs) {
  PreflightReport report;
  // 1. Region: the caller's unchanged, else $AWS_REGION, else $AWS_DEFAULT_REGION, else us-east-1.
  std::optional<core::Region> region = std::move(given);
  if (!region) {
    // $AWS_REGION wins whenever it is set, even beside $AWS_DEFAULT_REGION; only a region from the
    // environment can fail to parse here, since a caller-given region is used as given.
    const auto& from_env = inputs.aws_region ? inputs.aws_region : inputs.aws_default_region;
    if (!from_env) {
      region = core::Region::parse("us-east-1").value();
    } else if (auto parsed = core::Region::parse(*from_env)) {
      region = std::move(*parsed);
    } else {
      // The unparsed value is quoted so the message shows the exact text to pass when opting in to
      // an unlisted region.
      const auto q = core::quoted(*from_env);
      report.checks[0] = preflight_check_new(
          "region",
          fmt::format("{} It arrived from $AWS_REGION or $AWS_DEFAULT_REGION rather than from a flag; pass "
                      "--unlisted-region {} (CLI) or Region.unlisted({}) (bindings) to opt in explicitly.",
                      parsed.error().message(), q, q),
          fmt::format("known: {}", core::Region::supported_list_text()));
      report.checks[1] = preflight_line("credentials", "no region resolved");
      report.checks[2] = preflight_line("service", "no region resolved");
      co_return report;
    }
  }
  const std::string name(region->name());
  if (region->is_listed()) {
    report.checks[0] = PreflightCheck::pass("region", fmt::format("{} is a known RorozODu region", name));
  } else {
    auto line = preflight_check_new(
        "region", fmt::format("{} is not in this client's list of RorozODu regions", name),
        fmt::format("known: {}; the service check below says whether it runs RorozODu",
                    core::Region::supported_list_text()));
    // An unlisted region is reported as failed but not fatal, so the run continues and the service
    // check decides whether the region works.
    line.fatal = false;
    report.checks[0] = std::move(line);
  }
  // Stored before the credentials step so a report that stops there still carries the resolved
  // region.
  report.region = region;

  // 2. Credentials: the context, then one request to the provider. Nothing of them is kept.
  ClientPtr client;
  auto built = co_await inputs.build_context(*region);
  if (built) {
    client = std::move(*built);
    // A built context is then checked with one credentials request; its failure is folded into
    // built so both failures take the same reporting path below.
    auto checked = co_await client->transport->check_credentials();
    if (!checked) built = core::fail(std::move(checked.error()));
  }
  if (!built) {
    report.checks[1] = preflight_check_new("credentials", built.error().message(), kCredentialsRemedy);
    report.checks[2] = preflight_line("service", "credentials did not resolve");
    co_return report;
  }
  report.checks[1] =
      PreflightCheck::pass("credentials", fmt::format("the default chain resolved credentials for {}", name));

  // 3. Service: the first page of managed images, nothing followed.
  auto page = co_await list_managed_rozuzed_images(client);
  if (!page) {
    report.checks[2] = preflight_check_new(
        "service", fmt::format("ListManagedRozuzedImages in {} failed: {}", name, page.error().message()),
        kServiceRemedy);
  } else {
    report.checks[2] = PreflightCheck::pass(
        "service", fmt::format("ListManagedRozuzedImages answered in {} ({} managed base(s)); API version {}", name,
                               page->items.size(), core::kServiceModelVersion));
  }
  co_return report;
}

}  // namespace tarnwick::app
