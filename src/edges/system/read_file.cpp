/*
 * Reads a whole file through a close-on-exec descriptor in 16 KiB chunks and returns its bytes. On
 * failure it returns errno, flagged by whether the open had succeeded.
 */
#include "edges/system/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "edges/files/unique_fd.hpp"

namespace tarnwick::edges {

std::expected<std::string, FileReadFault> read_file_bytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(FileReadFault{errno, false});
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(FileReadFault{errno, true});
    }
    // A zero-byte read marks end of file.
    if (got == 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace tarnwick::edges
