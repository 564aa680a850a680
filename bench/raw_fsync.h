// The baseline of the journal benchmarks: appends of `record_bytes`-long
// lines, each followed by fdatasync, on the file system holding `path`.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace vy::bench {

// Records per second, or a negative value when a write or flush fails.
inline double raw_fsync_rate(const std::string& path, size_t record_bytes, int n) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  std::string line(record_bytes > 0 ? record_bytes - 1 : 0, 'x');
  line.push_back('\n');
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
      ::close(fd);
      return -1;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  std::filesystem::remove(path);
  return n / s;
}

}  // namespace vy::bench
