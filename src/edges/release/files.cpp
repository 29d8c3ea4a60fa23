/*
 * Thin POSIX wrappers for reading, writing, removing and renaming files. Each returns the errno it
 * met in std::expected instead of throwing, and io_text turns such an errno into its message.
 */
#include "edges/release/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "edges/files/unique_fd.hpp"

namespace tarnwick::edges::release {

std::string io_text(int error) { return std::generic_category().message(error); }

std::expected<std::string, int> read_at_most(int fd, std::uint64_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Asks for no more than the remaining budget: with limit 100 the single read asks for 100
    // bytes, and with limit UINT64_MAX each read asks for the full 64 KiB buffer.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      // Interrupted reads are retried. End of file (got 0) stops early and returns what was read.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // UniqueFd closes the descriptor on every return path.
  if (!fd) return std::unexpected(errno);
  return read_at_most(fd.get(), UINT64_MAX);
}

std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop drops what was written and retries the
    // rest.
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  // A failed close can be the write's own failure (a full disk on a network file system).
  if (::close(fd) < 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) < 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return std::unexpected(errno);
  return {};
}

}  // namespace tarnwick::edges::release
