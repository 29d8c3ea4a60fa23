/*
 * Builds a zip archive in one in-memory string. Each add writes a local header, the raw deflate
 * data and the name. It then patches the header's CRC and compressed size in place, records a
 * Central entry and appends the name to the shared names_ buffer. finish walks those entries to
 * write the central directory and the end records, switching offsets and counts to their zip64
 * forms at limits_. A failure inside add sets failed_, after which add and finish both refuse.
 * take hands out whatever out_ holds, so the archive is complete only after finish.
 */
#include "core/zip/writer.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <zlib.h>

namespace tarnwick::core::zip {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint16_t kVersion = 20;    // deflate
constexpr std::uint16_t kVersion64 = 45;  // zip64 records
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint32_t kRegularFile = 0100000;
// The largest accepted entry size is one below kMarker32, so a real 32-bit size is never mistaken
// for the all-ones value that sends readers to a zip64 extra field.
constexpr std::uint64_t kEntryMax = 0xFFFFFFFEu;
constexpr std::uint32_t kMarker32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMarker16 = 0xFFFFu;
// zlib counts in 32-bit units; larger inputs are fed in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Overwrites four bytes that were already appended; at + 4 must not exceed out's size.
void patch32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A pure ASCII name reads the same in either encoding, so the UTF-8 flag is needed only when some
// byte is 0x80 or above.
bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string zlib_reason(const z_stream& z, int rc) {
  return fmt::format("deflate failed ({}: {})", rc, z.msg != nullptr ? z.msg : "no message");
}

// Appends the raw deflate stream of `in` to `out`.
std::optional<std::string> deflate_into(std::string& out, std::string_view in) {
  // Window bits of -15 ask zlib for a raw deflate stream without its own header or checksum, which
  // is the form a zip entry stores.
  z_stream z{};
  int rc = deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlib_reason(z, rc);
  std::size_t consumed = 0;
  for (;;) {
    // avail_in is a 32-bit count, so at most kSlice bytes are fed per round. An empty input makes
    // one round with slice 0 and last true, so Z_FINISH still writes the stream's end.
    const std::size_t slice = std::min(in.size() - consumed, kSlice);
    const bool last = consumed + slice == in.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    z.avail_in = static_cast<uInt>(slice);
    // deflateBound gives the worst case for this slice; the 64 spare bytes cover output still
    // pending from earlier slices, and the inner loop grows out again if that is not enough.
    const std::size_t room = deflateBound(&z, static_cast<uLong>(slice)) + 64;
    do {
      const std::size_t at = out.size();
      out.resize(at + room);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = static_cast<uInt>(room);
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.resize(at + room - z.avail_out);
      if (rc == Z_STREAM_ERROR) {
        auto why = zlib_reason(z, rc);
        deflateEnd(&z);
        return why;
      }
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    consumed += slice;
    if (last) break;
  }
  deflateEnd(&z);
  return std::nullopt;
}

std::uint32_t crc_of(std::string_view in) {
  uLong crc = crc32_z(0, nullptr, 0);
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(in.data()), in.size()));
}

}  // namespace

// The steps run in a fixed order: take the offset before the header, write zero CRC and compressed
// size, deflate right after the name, and only then patch both fields.
std::optional<std::string> Writer::add(std::string_view name, std::string_view contents, std::uint32_t mode) {
  if (failed_) return std::string("the archive already failed");
  auto refuse = [this](std::string why) {
    failed_ = true;
    return std::optional<std::string>(std::move(why));
  };
  if (name.size() > kMarker16) {
    return refuse(fmt::format("the entry name is {} bytes, over the 65535 a zip entry name holds", name.size()));
  }
  if (contents.size() > kEntryMax) {
    return refuse(fmt::format("the entry is {} bytes, and a zip entry without zip64 sizes holds at most {}",
                              contents.size(), kEntryMax));
  }
  const std::uint64_t offset = out_.size();
  const bool utf8 = has_non_ascii(name);
  put32(out_, kLocalSig);
  put16(out_, kVersion);
  put16(out_, utf8 ? kUtf8Flag : 0);
  put16(out_, kDeflate);
  put16(out_, 0);  // time 00:00:00
  put16(out_, kDosDate);
  const std::size_t sums_at = out_.size();
  put32(out_, 0);  // crc, patched below
  put32(out_, 0);  // compressed size
  put32(out_, static_cast<std::uint32_t>(contents.size()));
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, 0);
  out_ += name;
  const std::size_t data_at = out_.size();
  if (auto why = deflate_into(out_, contents)) return refuse(std::move(*why));
  const std::uint64_t compressed = out_.size() - data_at;
  // This is checked after deflating because incompressible input can grow, so an entry near
  // kEntryMax may pass the first check and still be refused here.
  if (compressed > kEntryMax) {
    return refuse(fmt::format("the entry compresses to {} bytes, and a zip entry without zip64 sizes holds at most {}",
                              compressed, kEntryMax));
  }
  const std::uint32_t crc = crc_of(contents);
  patch32(out_, sums_at, crc);
  patch32(out_, sums_at + 4, static_cast<std::uint32_t>(compressed));
  // The name is kept as a slice of names_ rather than its own string; name_at is names_'s size
  // before the append on the next line.
  entries_.push_back(Central{crc, static_cast<std::uint32_t>(compressed), static_cast<std::uint32_t>(contents.size()),
                             offset, mode, utf8, names_.size(), static_cast<std::uint16_t>(name.size())});
  names_ += name;
  return std::nullopt;
}

std::optional<std::string> Writer::finish() {
  if (failed_) return std::string("the archive already failed");
  const std::uint64_t cd_offset = out_.size();
  for (const auto& e : entries_) {
    // Per entry, only the offset can take a zip64 form. With limits_.offset lowered to 100, an
    // entry at 150 gets the marker, version 45, and a 12-byte extra field (2-byte tag, 2-byte
    // size, 8-byte offset).
    const bool offset64 = e.offset >= limits_.offset;
    put32(out_, kCentralSig);
    put16(out_, kMadeByUnix | (offset64 ? kVersion64 : kVersion));
    put16(out_, offset64 ? kVersion64 : kVersion);
    put16(out_, e.utf8 ? kUtf8Flag : 0);
    put16(out_, kDeflate);
    put16(out_, 0);
    put16(out_, kDosDate);
    put32(out_, e.crc);
    put32(out_, e.compressed);
    put32(out_, e.size);
    put16(out_, e.name_len);
    put16(out_, offset64 ? 12 : 0);  // extra length
    put16(out_, 0);                  // comment length
    put16(out_, 0);                  // disk number
    put16(out_, 0);                  // internal attributes
    put32(out_, (kRegularFile + e.mode) << 16);
    put32(out_, offset64 ? kMarker32 : static_cast<std::uint32_t>(e.offset));
    out_.append(names_, e.name_at, e.name_len);
    if (offset64) {
      put16(out_, 0x0001);  // zip64 extended information: only the field that overflowed
      put16(out_, 8);
      put64(out_, e.offset);
    }
  }
  const std::uint64_t cd_size = out_.size() - cd_offset;
  const std::uint64_t count = entries_.size();
  // Each value switches at its own limit. If any one switches, the zip64 end record and locator
  // are written, and the classic record holds markers only in the fields that overflowed.
  const bool count64 = count >= limits_.count;
  const bool offset64 = cd_offset >= limits_.offset;
  const bool size64 = cd_size >= limits_.offset;
  if (count64 || offset64 || size64) {
    const std::uint64_t record_at = out_.size();
    put32(out_, kEnd64Sig);
    // 44 counts two 2-byte versions, two 4-byte disk numbers and four 8-byte values:
    // 2+2+4+4+8+8+8+8.
    put64(out_, 44);  // the record's size after this field
    put16(out_, kMadeByUnix | kVersion64);
    put16(out_, kVersion64);
    put32(out_, 0);
    put32(out_, 0);
    put64(out_, count);
    put64(out_, count);
    put64(out_, cd_size);
    put64(out_, cd_offset);
    put32(out_, kLocator64Sig);
    put32(out_, 0);
    put64(out_, record_at);
    put32(out_, 1);
  }
  put32(out_, kEndSig);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, count64 ? kMarker16 : static_cast<std::uint16_t>(count));
  put16(out_, count64 ? kMarker16 : static_cast<std::uint16_t>(count));
  put32(out_, size64 ? kMarker32 : static_cast<std::uint32_t>(cd_size));
  put32(out_, offset64 ? kMarker32 : static_cast<std::uint32_t>(cd_offset));
  put16(out_, 0);
  return std::nullopt;
}

}  // namespace tarnwick::core::zip
