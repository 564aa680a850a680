/*
 * Wraps POSIX file and random-device calls, returning their failures as std::expected values, and
 * adds checks on key file modes and core dumps. Writes go from write_file_atomic through
 * write_file_durably, which opens, writes, flushes, closes, places the file and flushes its
 * directory in that order, stopping at the first failure. Reads are gathered in loops that resume
 * after EINTR and short reads, and a buffer given up after a failed read is wiped.
 */
#include "base/os.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/fd.h"
#include "base/secure.h"

namespace vy {

namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<void, int> sync_parent_directory(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  UniqueFd fd(open_retrying(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, DurableWriteError> write_file_durably(const std::string& path, std::string_view data,
                                                          const DurableWrite& how) {
  using S = DurableWriteError::Step;
  const char* tmp = how.temp_path.c_str();
  // With O_EXCL a leftover temporary file makes the open fail with EEXIST; with O_TRUNC it is
  // emptied and reused.
  const int create = how.replace ? O_TRUNC : O_EXCL;
  UniqueFd fd(open_retrying(tmp, O_WRONLY | O_CREAT | create | O_CLOEXEC, static_cast<mode_t>(how.mode)));
  // No unlink here: when O_EXCL refuses the name, the file under it was not created by this call.
  if (!fd) return std::unexpected(DurableWriteError{S::kOpen, errno});
  // errno arrives as an argument, so it is read before unlink can overwrite it.
  auto failed = [&](S step, int err) {
    ::unlink(tmp);
    return std::unexpected(DurableWriteError{step, err});
  };
  if (auto w = write_fully(fd.get(), data); !w) return failed(S::kWrite, w.error());
  if (::fsync(fd.get()) != 0) return failed(S::kSync, errno);
  // release() gives up ownership first, so the UniqueFd destructor does not close the same
  // descriptor number again.
  if (::close(fd.release()) != 0) return failed(S::kClose, errno);
  if (how.replace) {
    if (::rename(tmp, path.c_str()) != 0) return failed(S::kPlace, errno);
  } else {
    // errno is saved because the unlink below may change it. After a successful link the data
    // stays reachable through `path`, so the temporary name can go either way.
    const int linked = ::link(tmp, path.c_str()) == 0 ? 0 : errno;
    ::unlink(tmp);
    if (linked != 0) return std::unexpected(DurableWriteError{S::kPlace, linked});
  }
  // The file is already in place at this point, so a failure here leaves the new content visible
  // with its durability unconfirmed.
  if (auto d = sync_parent_directory(path); !d) return std::unexpected(DurableWriteError{S::kSyncDir, d.error()});
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view data) {
  auto w = write_file_durably(path, data, DurableWrite{path + ".tmp"});
  if (!w) return std::unexpected(os_error_text(w.error().err));
  return {};
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return str_cat(text, " (os error ", err, ")");
}

std::expected<void, std::string> read_os_random_into(std::span<uint8_t> out) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected("open /dev/urandom: " + os_error_text(errno));
  size_t got = 0;
  std::string err;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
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
  // The whole span is wiped, since earlier passes may have filled part of it.
  if (!err.empty()) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(std::move(err));
  }
  return {};
}

std::expected<void, int> write_fully(int fd, std::string_view data) {
  auto r = write_all_with(data, [fd](const char* p, size_t n) { return ::write(fd, p, n); });
  if (!r && r.error() == 0) return std::unexpected(EIO);
  return r;
}

std::string FileReadError::to_string() const {
  switch (kind) {
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return str_cat("file larger than ", limit, " bytes");
    case Kind::Os: break;
  }
  return os_error_text(err);
}

std::expected<std::string, FileReadError> read_file_up_to(const std::string& path, size_t limit) {
  using K = FileReadError::Kind;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FileReadError{K::Os, errno, 0});
  // Closes the descriptor on every return below, early errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(FileReadError{K::Os, errno, 0});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{K::NotRegular, 0, 0});
  // Regular files ignore O_NONBLOCK, but a file system may not; reads block
  // as usual from here.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // The bytes actually read decide, not the size the metadata claims
  // (pseudo file systems report sizes loosely). One byte past the cap tells
  // an oversized file. The buffer is sized from the metadata so the content
  // usually lands in one allocation, leaving no copies behind.
  const size_t cap = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
  const uint64_t claimed = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // For a 100-byte file and a limit of 1000, cap is 1001, hint is 100 and the buffer gets 101
  // bytes. The spare byte lets the read that reports end of file happen without growing the
  // buffer.
  const size_t hint = static_cast<size_t>(std::min<uint64_t>(claimed, limit));
  std::string out;
  out.resize(std::min(cap, hint + 1));
  size_t got = 0;
  for (;;) {
    // Growing before the read keeps the requested length above zero, so a read of 0 bytes means
    // end of file.
    if (got == out.size()) {
      // With a limit of 10, cap is 11: a 10-byte file ends before this test holds, while an
      // eleventh byte gives TooLarge.
      if (got == cap) {
        secure_wipe(out.data(), out.size());
        return std::unexpected(FileReadError{K::TooLarge, 0, limit});
      }
      out.resize(std::min(cap, std::max(got * 2, got + 4096)));
    }
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved before the wipe, which could change errno.
      int e = errno;
      secure_wipe(out.data(), out.size());
      return std::unexpected(FileReadError{K::Os, e, 0});
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> key_file_mode_problem(unsigned mode) {
  // Tests the group and other bits only: 0640 & 077 is 040, so it is reported, while 0600 gives 0
  // and passes.
  if ((mode & 077) == 0) return std::nullopt;
  char shown[8];
  // The mask drops file type bits, so a full st_mode of 0100644 prints as 0644 and the text fits
  // the buffer.
  std::snprintf(shown, sizeof shown, "%04o", mode & 0777);
  return str_cat("can be read or written by group or others (mode ", shown, "); allow the owner only (chmod 600)");
}

bool disable_core_dumps_unless_allowed() {
  const char* allow = std::getenv(kAllowCoreDumpsEnv);
  if (allow != nullptr && std::string_view(allow) == "1") return false;
  // Both the soft and the hard limit are zero, so an unprivileged process cannot raise the limit
  // again.
  const struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace vy
