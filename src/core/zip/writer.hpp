// Our zip container over zlib's raw deflate: in memory, deterministic (no clock, no file
// metadata), one regular-file entry at a time. Offsets and counts that outgrow their 32- and
// 16-bit fields are written in their zip64 forms; entry sizes are not, so one entry stays
// under 4294967295 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core::zip {

// The values at and above which a field takes its zip64 form. Only tests lower them.
struct FieldLimits {
  std::uint64_t offset = 0xFFFFFFFFu;
  std::uint64_t count = 0xFFFFu;
};

class Writer {
 public:
  explicit Writer(FieldLimits limits = {}) : limits_(limits) {}

  // Deflates (level 6) and appends one entry with the fixed 1980-01-01 00:00 time, the Unix
  // regular-file `mode` in its external attributes, and the UTF-8 flag exactly when the name
  // holds a byte outside ASCII. On failure, the writer's reason; the archive is then unusable.
  std::optional<std::string> add(std::string_view name, std::string_view contents, std::uint32_t mode);
  // Appends the central directory and the end records.
  std::optional<std::string> finish();
  // The archive bytes, moved out.
  std::string take() && { return std::move(out_); }

 private:
  struct Central {
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint64_t offset;
    std::uint32_t mode;
    bool utf8;
    std::size_t name_at;  // into names_
    std::uint16_t name_len;
  };

  FieldLimits limits_;
  std::string out_;
  std::string names_;
  std::vector<Central> entries_;
  bool failed_ = false;
};

}  // namespace tarnwick::core::zip
