#include "vy_worker/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "base/hex.h"
#include "base/os.h"
#include "base/secure.h"
#include "base/str.h"

namespace vy::worker {
namespace {

constexpr size_t kKeyBytes = 32;

// At most 33 bytes, so an over-long file is told apart without reading it all.
// ENOENT is returned as such for the caller to create the file.
std::expected<WorkerKey, int> read_key(const std::string& path, std::string* invalid) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  if (auto problem = key_file_mode_problem(st.st_mode)) {
    ::close(fd);
    *invalid = str_cat("KEY_FILE_READ: ", path, ": ", *problem);
    return std::unexpected(0);
  }
  uint8_t buf[kKeyBytes + 1];
  WipeGuard wipe(buf, sizeof buf);
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = ::read(fd, buf + got, sizeof buf - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != kKeyBytes) {
    *invalid = str_cat("KEY_FILE_INVALID: ", path, ": expected 32 bytes, found ",
                       got > kKeyBytes ? std::string("more") : str_cat(got));
    return std::unexpected(0);
  }
  auto key = p256::SigningKey::from_scalar(ByteView(buf, kKeyBytes));
  if (!key) {
    *invalid = str_cat("KEY_FILE_INVALID: ", path, ": not a P-256 scalar");
    return std::unexpected(0);
  }
  return WorkerKey{std::move(*key), false};
}

// Writes the key to a private temporary file, flushes it, and links it into
// place: link() refuses an existing name, so the key file is never seen half
// written and an existing one is never replaced.
std::expected<bool, std::string> create_key_file(const std::string& path, const p256::SigningKey& key) {
  // A random suffix keeps concurrent creators (processes or threads) apart.
  auto suffix = read_os_random<8>();
  if (!suffix) return std::unexpected(str_cat("KEY_FILE_CREATE: ", path, ": ", suffix.error()));
  auto written = write_file_durably(path, as_chars(key.scalar()),
                                    DurableWrite{str_cat(path, ".tmp-", encode_hex(*suffix)), 0600, false});
  if (written) return true;
  const DurableWriteError& e = written.error();
  if (e.step == DurableWriteError::Step::kPlace && e.err == EEXIST) return false;  // another worker created it first
  return std::unexpected(str_cat("KEY_FILE_CREATE: ", path, ": ", os_error_text(e.err)));
}

}  // namespace

std::expected<WorkerKey, std::string> load_or_create_worker_key(const std::string& path) {
  std::string invalid;
  auto existing = read_key(path, &invalid);
  if (existing) return std::move(*existing);
  if (!invalid.empty()) return std::unexpected(std::move(invalid));
  if (existing.error() != ENOENT)
    return std::unexpected(str_cat("KEY_FILE_READ: ", path, ": ", os_error_text(existing.error())));

  auto fresh = p256::generate_p256_signing_key();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto created = create_key_file(path, *fresh);
  if (!created) return std::unexpected(std::move(created.error()));
  if (*created) return WorkerKey{std::move(*fresh), true};
  auto theirs = read_key(path, &invalid);
  if (theirs) return std::move(*theirs);
  if (!invalid.empty()) return std::unexpected(std::move(invalid));
  return std::unexpected(str_cat("KEY_FILE_READ: ", path, ": ", os_error_text(theirs.error())));
}

}  // namespace vy::worker
