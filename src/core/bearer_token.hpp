// A Bedrock bearer token: the secret text, the region it was minted for and its expiry.
// Minted only by the library; the text leaves it only through `expose`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/region.hpp"

namespace tarnwick::core {

class BearerToken {
 public:
  // `expires_ticks`: 100-nanosecond ticks since the Unix epoch (negative before it).
  BearerToken(std::string token, Region region, std::int64_t expires_ticks)
      : token_(std::move(token)), region_(std::move(region)), expires_ticks_(expires_ticks) {}

  const std::string& expose() const noexcept { return token_; }
  const Region& region() const noexcept { return region_; }
  std::int64_t expires_ticks() const noexcept { return expires_ticks_; }
  // Unix seconds with the fraction kept; 0.0 for an expiry before 1970.
  double expires_at() const noexcept;
  // "BearerToken(<{n} bytes>, region={quoted name}, expires_at={seconds rounded to whole})", rounded from the ticks.
  std::string repr() const;

 private:
  std::string token_;
  Region region_;
  std::int64_t expires_ticks_;
};

}  // namespace tarnwick::core
