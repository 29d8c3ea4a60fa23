// A file descriptor closed by its one owner.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick::edges {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes the one held, if any, and holds `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor to a new owner.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now: 0, or the errno of a failed close (on some file systems the write's own
  // failure, a full disk among them).
  int close() noexcept {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc < 0 ? errno : 0;
  }

 private:
  int fd_;
};

}  // namespace tarnwick::edges
