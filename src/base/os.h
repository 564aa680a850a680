// Operating-system helpers: the random device, whole-file reads, error texts.
#pragma once

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/str.h"

namespace vy {

// The system's description of errno `err`, followed by " (os error N)".
std::string os_error_text(int err);

// Fills `out` from /dev/urandom, opened and read directly, with no copy left
// behind (the bytes often become keys). On failure `out` is wiped. Errors:
// "open /dev/urandom: {}" and "read /dev/urandom: {}".
std::expected<void, std::string> read_os_random_into(std::span<uint8_t> out);

template <size_t N>
std::expected<ByteArray<N>, std::string> read_os_random() {
  ByteArray<N> out{};
  if (auto r = read_os_random_into(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The one write-fully loop: calls write_some(pointer, length) (a ::write or
// ::send, returning what they return) until all of `data` is written,
// retrying interrupted and short writes. The error is errno, or 0 for a
// write that returned 0 (made no progress).
template <typename WriteSome>
std::expected<void, int> write_all_with(std::string_view data, WriteSome&& write_some) {
  size_t done = 0;
  while (done < data.size()) {
    const auto w = write_some(data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (w == 0) return std::unexpected(0);
    done += static_cast<size_t>(w);
  }
  return {};
}

// Writes all of `data` to `fd` with write_all_with. The error is errno (EIO
// for a write that made no progress).
std::expected<void, int> write_fully(int fd, std::string_view data);

// Flushes the directory that holds `path` ("." for a bare name), so a file
// created, renamed or linked there survives a power loss. The error is errno.
std::expected<void, int> sync_parent_directory(const std::string& path);

// How write_file_durably places a file.
struct DurableWrite {
  std::string temp_path;  // beside the target, on the same file system
  unsigned mode = 0666;   // permission bits of a new file, before the umask
  // Replace an existing file (rename). Otherwise the temporary file is
  // created exclusively and linked into place, which refuses an existing
  // target (EEXIST at kPlace).
  bool replace = true;
};

// Which step of a durable write failed, with errno.
struct DurableWriteError {
  enum class Step { kOpen, kWrite, kSync, kClose, kPlace, kSyncDir };
  Step step = Step::kOpen;
  int err = 0;
};

// The one durable file write: `data` into the temporary file, flushed and
// closed, renamed (or linked) to `path`, then the directory flushed. A reader
// sees the old content or the new, never a part. A failed directory flush is
// an error like any other step: without it a power loss can bring back the
// old file after the caller was told the new one is stored. The temporary
// file is removed when anything fails (and, when linking, always).
std::expected<void, DurableWriteError> write_file_durably(const std::string& path, std::string_view data,
                                                          const DurableWrite& how);

// write_file_durably through "<path>.tmp", replacing. Errors are the
// operating system's text.
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view data);

// What is wrong with a key file's permission bits, if anything: a key that
// group or others can read or write is a key others may have. The text is
// "can be read or written by group or others (mode 0644); allow the owner
// only (chmod 600)".
std::optional<std::string> key_file_mode_problem(unsigned mode);

// The environment variable that lets an operator keep core dumps of the
// processes that hold keys, for debugging ("VY_ALLOW_CORE_DUMPS=1").
inline constexpr const char* kAllowCoreDumpsEnv = "VY_ALLOW_CORE_DUMPS";

// Keeps key material out of core dumps: the process is made undumpable
// (PR_SET_DUMPABLE 0, which also keeps other users' debuggers out) and its
// core size limit set to zero, unless kAllowCoreDumpsEnv is "1". Returns
// whether dumps are now off. Call first thing in a process that holds keys.
bool disable_core_dumps_unless_allowed();

// Caps on files named by callers, generous for real data yet small enough
// that a wrong path cannot make the process swallow gigabytes.
inline constexpr size_t kMaxTsmBundleFileBytes = size_t{4} << 20;   // a 64 KiB quote as a JSON byte array
inline constexpr size_t kMaxRootPemFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxCollateralFileBytes = size_t{16} << 20;  // a CRL of a few MiB
inline constexpr size_t kMaxWorkloadSealFileBytes = size_t{64} << 10;
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxWitnessStateFileBytes = size_t{64} << 10;  // about 200 bytes in practice

// Why a whole-file read failed.
struct FileReadError {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  int err = 0;       // errno, for Os
  size_t limit = 0;  // for TooLarge

  // The operating system's text, "not a regular file" or
  // "file larger than N bytes".
  std::string to_string() const;
};

// The whole content of the regular file at `path` (symlinks followed), at
// most `limit` bytes. Anything else (a FIFO, a device, a directory) is
// refused before a byte is read: the file is opened non-blocking and checked,
// so neither a FIFO without writer nor an endless device can stall or grow
// the caller.
std::expected<std::string, FileReadError> read_file_up_to(const std::string& path, size_t limit);

}  // namespace vy
