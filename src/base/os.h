// Operating-system helpers: the random device, whole-file reads, error texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/str.h"

namespace vy {

// The system's description of errno `err`, followed by " (os error N)".
std::string os_error_text(int err);

// n bytes from /dev/urandom, opened and read directly. Errors:
// "open /dev/urandom: {}" and "read /dev/urandom: {}".
std::expected<Bytes, std::string> read_os_random_bytes(size_t n);

template <size_t N>
std::expected<ByteArray<N>, std::string> read_os_random() {
  auto v = read_os_random_bytes(N);
  if (!v) return std::unexpected(std::move(v.error()));
  ByteArray<N> out{};
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// Writes all of `data`, retrying interrupted and short writes. The error is
// errno (EIO for a write that made no progress).
std::expected<void, int> write_fully(int fd, std::string_view data);

// At most `limit` bytes of a file; a longer file yields limit + 1 bytes, so
// the caller can tell it is too long without buffering all of it. The error
// is errno.
std::expected<std::string, int> read_file_up_to(const std::string& path, size_t limit);

// The whole file, or the operating system's error text.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

}  // namespace vy
