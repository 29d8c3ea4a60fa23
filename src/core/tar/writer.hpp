// The tar writer of workspace uploads: an archive built in memory with GNU-style headers
// (magic "ustar  \0"), 512-byte blocks, a GNU long-name record
// ('L') before a name longer than the 100-byte field and a long-link record ('K') before a
// link target longer than it. Numbers too large for their octal field are written in the
// base-256 form GNU tar reads. Pure: the caller supplies names, metadata and bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::core::tar {

// What a member header records of its entry; device numbers are always 0.
struct Meta {
  std::uint32_t mode = 0644;  // permission bits (07777 at most)
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::int64_t mtime = 0;  // whole seconds since the Unix epoch
};

inline constexpr std::size_t kBlock = 512;

class Writer {
 public:
  // A regular-file member ('0') of `size` bytes; answers the archive's bytes where the
  // content goes, for the caller to fill in full before the next call. The block padding
  // after it is already zero.
  std::span<char> file(std::string_view name, const Meta& meta, std::uint64_t size);
  // A regular-file member with the given content.
  void file(std::string_view name, const Meta& meta, std::string_view content);
  // A directory member ('5'), size 0; never what lies under it.
  void directory(std::string_view name, const Meta& meta);
  // A symbolic-link member ('2'), size 0, pointing at `target`.
  void symlink(std::string_view name, const Meta& meta, std::string_view target);

  // Appends the two zero blocks that end an archive and hands the bytes over.
  std::string finish();

  std::size_t members() const noexcept { return members_; }
  std::size_t size() const noexcept { return out_.size(); }

 private:
  void header(std::string_view name, const Meta& meta, std::uint64_t size, char type, std::string_view link);
  void long_record(char type, std::string_view text);

  std::string out_;
  std::size_t members_ = 0;
};

}  // namespace tarnwick::core::tar
