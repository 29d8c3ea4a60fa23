// The region a client talks to: one of the listed regions, or a name the caller opted into.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace tarnwick::core {

class Region {
 public:
  // The listed regions, in the order of every list and text.
  enum class Listed : std::uint8_t { UsEast1, UsEast2, UsWest2, EuWest1, ApNortheast1 };

  explicit Region(Listed listed) : value_(listed) {}

  // The listed region named exactly `text` (case-sensitive, no trimming).
  static std::optional<Region> parse_known(std::string_view text);
  // parse_known, else an InvalidArg refusal that lists the supported names.
  static Result<Region> parse(std::string_view text);
  // Any name: a listed one becomes that region, anything else the unlisted variant.
  // Refuses nothing; `region_host_label` checks a name before it reaches a host.
  static Region unlisted(std::string_view text);

  // The wire spelling (also the signing region); the text form of a region.
  std::string_view name() const noexcept;
  bool is_listed() const noexcept { return std::holds_alternative<Listed>(value_); }

  static const std::array<std::string_view, 5>& supported_names() noexcept;
  // "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1".
  static std::string supported_list_text();

  friend bool operator==(const Region& a, const Region& b) = default;

 private:
  explicit Region(std::string unlisted) : value_(std::move(unlisted)) {}

  std::variant<Listed, std::string> value_;
};

// A copy of the region's name, checked to be one DNS label (ASCII letters, digits and "-", 1 to 63
// characters, no "-" at either end). Whatever puts a region into a host name goes through
// this: an unlisted name holding "/", "@", ":" or "." would otherwise send signed requests
// to another host.
Result<std::string> region_host_label(const Region& region);

}  // namespace tarnwick::core
