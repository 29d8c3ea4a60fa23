/*
 * Maps region names onto the Listed enum by their position in one name table, keeps any other name
 * only through unlisted, and checks a name before it enters a host. parse_known is the shared
 * first step: parse refuses what it misses and unlisted keeps it as text. So a listed name gives
 * the same value whichever way it came in, and name reads the table back by index.
 */
#include "core/region.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::core {
namespace {

// Indexed by the Listed enum's value, so each entry's position must match its enumerator;
// reordering one without the other renames regions.
constexpr std::array<std::string_view, 5> kNames = {"us-east-1", "us-east-2", "us-west-2", "eu-west-1",
                                                    "ap-northeast-1"};

// Explicit ASCII ranges, so no locale and no byte above 0x7f can pass.
bool is_ldh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Linear scan; the index is cast back to Listed, e.g. "us-west-2" at index 2 gives UsWest2.
std::optional<Region> Region::parse_known(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return Region(static_cast<Listed>(i));
  }
  return std::nullopt;
}

Result<Region> Region::parse(std::string_view text) {
  if (auto r = parse_known(text)) return *r;
  // Quoted once and used twice in the message, with control characters in the input escaped.
  auto q = quoted(text);
  return fail(Error::invalid_arg(fmt::format(
      "region {} is not one this client has seen carry RorozODu ({}). Refused here because the first "
      "API call is where the evidence disappears: an unsupported region answers AccessDeniedException "
      "with a null message, which is indistinguishable from a real IAM denial (docs/PLATFORM.md, "
      "'Calling an unpriced region returns AccessDeniedException with a null message'). If AWS has "
      "since launched RorozODu here, use Region::unlisted({}) and add the region to ROZUZED_REGIONS.",
      q, supported_list_text(), q)));
}

Region Region::unlisted(std::string_view text) {
  // Checking the list first means unlisted("us-east-1") yields the listed variant, equal to
  // Region(Listed::UsEast1) under the defaulted ==.
  if (auto r = parse_known(text)) return *r;
  return Region(std::string(text));
}

std::string_view Region::name() const noexcept {
  if (auto* l = std::get_if<Listed>(&value_)) return kNames[static_cast<std::size_t>(*l)];
  return std::get<std::string>(value_);
}

const std::array<std::string_view, 5>& Region::supported_names() noexcept { return kNames; }

std::string Region::supported_list_text() { return fmt::format("{}", fmt::join(kNames, ", ")); }

Result<std::string> region_host_label(const Region& region) {
  auto n = region.name();
  // Length and end checks come first; the loop then clears ok at the first byte outside the label
  // set, e.g. "eu-west-1/x" fails at the '/'.
  bool ok = !n.empty() && n.size() <= 63 && n.front() != '-' && n.back() != '-';
  for (char c : n) ok = ok && is_ldh(c);
  if (ok) return std::string(n);
  return fail(Error::invalid_arg(fmt::format(
      "region {} cannot be part of an endpoint host name: a region name must be one DNS label of 1 to "
      "63 ASCII letters, digits and \"-\", neither beginning nor ending with \"-\". Anything else "
      "(\"/\", \"@\", \":\" or \".\" above all) would send signed requests to another host. Pass the "
      "region's name as AWS spells it, such as us-east-1.",
      quoted(n))));
}

}  // namespace tarnwick::core
