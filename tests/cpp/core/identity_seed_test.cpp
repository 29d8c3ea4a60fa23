/*
 * Checks identity_seed_check, which returns either a 32-byte IdentitySeed or an IdentitySeedError
 * carrying a kind, the input length and a text. The refusal texts are compared in full against the
 * constants below.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/identity_seed.hpp"

namespace tarnwick::core {
namespace {

constexpr const char* kWrongLength31 =
    "the identity seed is 31 bytes, and an x25519 static secret is exactly 32. A seed of another "
    "length is a different derivation, not a shorter one. It travels as standard base64 beside the "
    "agent token in the run-hook payload.";
constexpr const char* kAllZero =
    "the identity seed is all zero bytes, which every caller with a broken random source would "
    "produce identically. Refused rather than installed: a shared identity proves nothing about "
    "which VM answered.";

// Thirty-one zero bytes and one nonzero byte are enough to pass the zero check, and the seed's
// bytes must equal the input's one for one.
TEST(IdentitySeed, OnlyTheLastByteSetPassesUnchanged) {
  std::string input(32, '\0');
  input[31] = '\x07';
  auto r = identity_seed_check(input);
  ASSERT_TRUE(std::holds_alternative<IdentitySeed>(r));
  const auto& seed = std::get<IdentitySeed>(r);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), input.begin(), input.end(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

// Length is checked first: 31 or 33 zero bytes report WrongLength, not AllZero, so only a 32-byte
// input can be AllZero.
TEST(IdentitySeed, RefusalsLengthBeforeZeros) {
  struct Row {
    std::string input;
    IdentitySeedError::Kind kind;
    std::size_t length;
  } rows[] = {
      {std::string(32, '\0'), IdentitySeedError::Kind::AllZero, 32},
      {std::string(31, '\0'), IdentitySeedError::Kind::WrongLength, 31},
      {std::string(33, '\0'), IdentitySeedError::Kind::WrongLength, 33},
      {std::string(31, 'x'), IdentitySeedError::Kind::WrongLength, 31},
      {std::string(33, 'x'), IdentitySeedError::Kind::WrongLength, 33},
      {std::string(), IdentitySeedError::Kind::WrongLength, 0},
  };
  for (const auto& row : rows) {
    auto r = identity_seed_check(row.input);
    ASSERT_TRUE(std::holds_alternative<IdentitySeedError>(r)) << row.input.size();
    const auto& e = std::get<IdentitySeedError>(r);
    EXPECT_EQ(e.kind, row.kind) << row.input.size();
    if (row.kind == IdentitySeedError::Kind::WrongLength) EXPECT_EQ(e.length, row.length);
  }
}

TEST(IdentitySeed, TextsInFull) {
  EXPECT_EQ(std::get<IdentitySeedError>(identity_seed_check(std::string(31, '\0'))).text(), kWrongLength31);
  EXPECT_EQ(std::get<IdentitySeedError>(identity_seed_check(std::string(32, '\0'))).text(), kAllZero);
  // For empty input only the length phrase is pinned, which shows the text carries the actual byte
  // count.
  EXPECT_NE(std::get<IdentitySeedError>(identity_seed_check(std::string())).text().find("is 0 bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::core
