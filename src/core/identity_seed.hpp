// The one gate every tunnel identity seed passes before it is installed: the seeds a launch
// draws and the host seed decoded from a stored identity. Free of I/O and of <expected>, so
// the record decoders that call it stay fuzzable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::core {

inline constexpr std::size_t kIdentitySeedLength = 32;

// An X25519 static secret seed, copied out of the checked input.
using IdentitySeed = std::array<std::uint8_t, kIdentitySeedLength>;

// Why a seed was refused. Callers put their own prefix before `text()` and make it an Error.
struct IdentitySeedError {
  enum class Kind : std::uint8_t { WrongLength, AllZero };
  Kind kind = Kind::WrongLength;
  std::size_t length = 0;  // the input's length, for WrongLength

  std::string text() const;
  friend bool operator==(const IdentitySeedError&, const IdentitySeedError&) = default;
};

// Exactly 32 bytes, not all zero: the seed; otherwise the refusal (length checked first).
std::variant<IdentitySeed, IdentitySeedError> identity_seed_check(std::span<const std::uint8_t> input);
std::variant<IdentitySeed, IdentitySeedError> identity_seed_check(std::string_view input);

}  // namespace tarnwick::core
