#include "core/bearer_token.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::core {

double BearerToken::expires_at() const noexcept {
  if (expires_ticks_ <= 0) return 0.0;
  // Whole seconds and the remainder apart, so the ticks survive the conversion.
  return static_cast<double>(expires_ticks_ / 10'000'000) + static_cast<double>(expires_ticks_ % 10'000'000) / 1e7;
}

std::string BearerToken::repr() const {
  return fmt::format("BearerToken(<{} bytes>, region={}, expires_at={})", token_.size(), quoted(region_.name()),
                     expires_ticks_ <= 0 ? 0 : (expires_ticks_ + 5'000'000) / 10'000'000);
}

}  // namespace tarnwick::core
