#include "edges/files/sibling_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace tarnwick::edges {

namespace {

std::atomic<std::uint64_t> g_counter{0};

// Room for NAME in a file name of 255 bytes, the dots, the pid, the counter and ".tmp".
constexpr std::size_t kNameRoom = 200;

}  // namespace

int SiblingFile::create(const std::string& dir, std::string_view name, mode_t mode) {
  discard();
  // Shortened at a character's start: a sibling a killed process leaves behind must not be
  // a name the workspace walk refuses as not UTF-8.
  std::size_t room = std::min(name.size(), kNameRoom);
  while (room < name.size() && room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
  name = name.substr(0, room);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}{}{}.{}-{}.tmp", dir, dir.ends_with('/') ? "." : "/.", name, ::getpid(),
                                   g_counter.fetch_add(1, std::memory_order_relaxed));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_.reset(fd);
      path_ = std::move(path);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int SiblingFile::sync() noexcept { return ::fsync(fd_.get()) < 0 ? errno : 0; }

int SiblingFile::commit(const std::string& target) {
  int err = fd_.close();
  if (err == 0 && ::rename(path_.c_str(), target.c_str()) < 0) err = errno;
  if (err != 0) {
    discard();
    return err;
  }
  path_.clear();
  return 0;
}

void SiblingFile::discard() noexcept {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tarnwick::edges
