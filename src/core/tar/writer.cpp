#include "core/tar/writer.hpp"

#include <algorithm>
#include <cstring>

namespace tarnwick::core::tar {

namespace {

constexpr std::size_t kNameField = 100;

std::size_t padded(std::uint64_t size) { return static_cast<std::size_t>((size + kBlock - 1) / kBlock * kBlock); }

// An unsigned number in a field of `width` bytes: octal digits and a NUL when they fit,
// else GNU's base-256 form (the first byte's high bit set, big-endian bytes after it).
void put_number(char* field, std::size_t width, std::uint64_t value) {
  std::size_t digits = width - 1;
  if (digits * 3 >= 64 || value < (std::uint64_t{1} << (digits * 3))) {
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  for (std::size_t i = width; i-- > 1;) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  field[0] = static_cast<char>(0x80);
}

// A signed time: negative values take the base-256 form with every high byte set.
void put_signed(char* field, std::size_t width, std::int64_t value) {
  if (value >= 0) {
    put_number(field, width, static_cast<std::uint64_t>(value));
    return;
  }
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = width; i-- > 0;) {
    field[i] = static_cast<char>(bits & 0xff);
    bits = (bits >> 8) | (std::uint64_t{0xff} << 56);
  }
}

void put_text(char* field, std::size_t width, std::string_view text) {
  std::copy_n(text.begin(), std::min(width, text.size()), field);
}

}  // namespace

void Writer::long_record(char type, std::string_view text) {
  // The text with its terminating NUL, as GNU tar writes it.
  header("././@LongLink", Meta{0, 0, 0, 0}, text.size() + 1, type, {});
  std::size_t at = out_.size();
  out_.resize(at + padded(text.size() + 1), '\0');
  std::memcpy(out_.data() + at, text.data(), text.size());
  --members_;  // a record, not a member
}

void Writer::header(std::string_view name, const Meta& meta, std::uint64_t size, char type, std::string_view link) {
  if (name.size() > kNameField) long_record('L', name);
  if (link.size() > kNameField) long_record('K', link);
  std::size_t at = out_.size();
  out_.resize(at + kBlock, '\0');
  char* h = out_.data() + at;
  put_text(h, kNameField, name);
  put_number(h + 100, 8, meta.mode & 07777);
  put_number(h + 108, 8, meta.uid);
  put_number(h + 116, 8, meta.gid);
  put_number(h + 124, 12, size);
  put_signed(h + 136, 12, meta.mtime);
  h[156] = type;
  put_text(h + 157, kNameField, link);
  std::memcpy(h + 257, "ustar  ", 8);  // magic "ustar " and version " \0"
  put_number(h + 329, 8, 0);
  put_number(h + 337, 8, 0);
  // The checksum is taken with its own field read as blanks.
  std::memset(h + 148, ' ', 8);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
  put_number(h + 148, 7, sum);  // six digits, NUL, then the blank already there
  ++members_;
}

std::span<char> Writer::file(std::string_view name, const Meta& meta, std::uint64_t size) {
  header(name, meta, size, '0', {});
  std::size_t at = out_.size();
  out_.resize(at + padded(size), '\0');
  return {out_.data() + at, static_cast<std::size_t>(size)};
}

void Writer::file(std::string_view name, const Meta& meta, std::string_view content) {
  auto span = file(name, meta, content.size());
  std::copy(content.begin(), content.end(), span.begin());
}

void Writer::directory(std::string_view name, const Meta& meta) { header(name, meta, 0, '5', {}); }

void Writer::symlink(std::string_view name, const Meta& meta, std::string_view target) {
  header(name, meta, 0, '2', target);
}

std::string Writer::finish() {
  out_.resize(out_.size() + 2 * kBlock, '\0');
  return std::move(out_);
}

}  // namespace tarnwick::core::tar
