#include <string>

#include <gtest/gtest.h>

#include "core/tar/writer.hpp"

namespace tarnwick::core::tar {
namespace {

std::string field(const std::string& a, std::size_t block, std::size_t at, std::size_t len) {
  return a.substr(block * kBlock + at, len);
}

unsigned checksum(const std::string& a, std::size_t block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(a[block * kBlock + i]);
  }
  return sum;
}

TEST(TarWriter, WritesGnuHeaders) {
  Writer w;
  w.file("a.txt", Meta{0100755, 1000, 1000, 1700000000}, "hello");
  w.directory("d", Meta{0755, 0, 0, 0});
  w.symlink("l", Meta{0777, 0, 0, 0}, "a.txt");
  EXPECT_EQ(w.members(), 3u);
  std::string a = w.finish();
  ASSERT_EQ(a.size(), 6 * kBlock);  // header, content, two headers, two end blocks
  EXPECT_EQ(field(a, 0, 0, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(field(a, 0, 100, 8), std::string("0000755\0", 8));  // permission bits only
  EXPECT_EQ(field(a, 0, 108, 8), std::string("0001750\0", 8));
  EXPECT_EQ(field(a, 0, 124, 12), std::string("00000000005\0", 12));
  EXPECT_EQ(field(a, 0, 136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ(a[156], '0');
  EXPECT_EQ(field(a, 0, 257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(field(a, 0, 329, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(std::stoul(field(a, 0, 148, 6), nullptr, 8), checksum(a, 0));
  EXPECT_EQ(field(a, 0, 154, 2), std::string("\0 ", 2));
  EXPECT_EQ(field(a, 1, 0, 6), std::string("hello\0", 6));
  EXPECT_EQ(a[2 * kBlock + 156], '5');
  EXPECT_EQ(field(a, 2, 124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(a[3 * kBlock + 156], '2');
  EXPECT_EQ(field(a, 3, 157, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(a.substr(4 * kBlock), std::string(2 * kBlock, '\0'));
}

TEST(TarWriter, LongNamesAndTargetsGetTheirRecords) {
  std::string exact(100, 'n');
  std::string longer = std::string(150, 'x') + "/file";
  std::string target(120, 't');
  Writer w;
  w.file(exact, Meta{}, "");
  w.symlink(longer, Meta{}, target);
  EXPECT_EQ(w.members(), 2u);
  std::string a = w.finish();
  // A name of exactly 100 bytes fills the field without a record.
  EXPECT_EQ(a[156], '0');
  EXPECT_EQ(field(a, 0, 0, 100), exact);
  // Then 'L' with the name and its NUL, 'K' with the target, then the member itself.
  EXPECT_EQ(field(a, 1, 0, 13), "././@LongLink");
  EXPECT_EQ(a[kBlock + 156], 'L');
  EXPECT_EQ(std::stoul(field(a, 1, 124, 11), nullptr, 8), longer.size() + 1);
  EXPECT_EQ(field(a, 2, 0, longer.size() + 1), longer + '\0');
  EXPECT_EQ(a[3 * kBlock + 156], 'K');
  EXPECT_EQ(field(a, 4, 0, target.size()), target);
  EXPECT_EQ(a[5 * kBlock + 156], '2');
  EXPECT_EQ(field(a, 5, 0, 100), longer.substr(0, 100));
  EXPECT_EQ(field(a, 5, 157, 100), target.substr(0, 100));
}

TEST(TarWriter, NumbersTooWideUseBase256) {
  Writer w;
  w.file("f", Meta{0644, 3'000'000'000ULL, 5, -1}, "");
  std::string a = w.finish();
  EXPECT_EQ(static_cast<unsigned char>(a[108]), 0x80u);
  std::uint64_t uid = 0;
  for (int i = 1; i < 8; ++i) uid = (uid << 8) | static_cast<unsigned char>(a[108 + i]);
  EXPECT_EQ(uid, 3'000'000'000ULL);
  EXPECT_EQ(field(a, 0, 136, 12), std::string(12, '\xff'));  // mtime -1
}

}  // namespace
}  // namespace tarnwick::core::tar
