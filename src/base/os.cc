#include "base/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/secure.h"

namespace vy {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return str_cat(text, " (os error ", err, ")");
}

std::expected<Bytes, std::string> read_os_random_bytes(size_t n) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected("open /dev/urandom: " + os_error_text(errno));
  Bytes out(n);
  size_t got = 0;
  std::string err;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = "read /dev/urandom: " + os_error_text(errno);
      break;
    }
    if (r == 0) {
      err = "read /dev/urandom: failed to fill whole buffer";
      break;
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (!err.empty()) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(std::move(err));
  }
  return out;
}

std::expected<void, int> write_fully(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (w == 0) return std::unexpected(EIO);
    done += static_cast<size_t>(w);
  }
  return {};
}

std::expected<std::string, int> read_file_up_to(const std::string& path, size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    if (out.size() > limit) {
      out.resize(limit + 1);
      break;
    }
  }
  ::close(fd);
  return out;
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  auto r = read_file_up_to(path, SIZE_MAX - 1);
  if (!r) return std::unexpected(os_error_text(r.error()));
  return std::move(*r);
}

}  // namespace vy
