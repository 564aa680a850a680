// UniqueFd owns one file descriptor and closes it when it goes away, the one
// RAII type for descriptors in this tree (files, sockets, pipes). Construct it
// from the result of open/socket/accept (a negative value means "none"),
// pass get() to system calls, release() to hand the descriptor on, and
// reset() to close it early. It is move-only; moving leaves the source empty.
// close() errors are ignored here: a caller for whom a failed close means a
// failed write (configfs attributes, say) calls ::close(release()) itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace vy {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vy
