// LineReader: the one reader of LF-terminated lines from a file descriptor
// (standard input in line mode, the journal file, a TCP connection), with a
// cap on the length of a line. next() hands out each line in place, without
// its LF (a CR before it is left for the caller), as a view that stays valid
// until the next call. Its status tells a line from the end of input, a line
// longer than the cap (kTooLong), a read that timed out (kTimedOut: the
// descriptor's own SO_RCVTIMEO expired, or a non-blocking descriptor had
// nothing) and a read error (kError, errno in error()). After kTooLong the
// rest of that line is skipped and the next call goes on with the line after
// it; after kTimedOut the reader may be called again. A last line without
// an LF is returned as a line, and line_unterminated() then says so. At most
// max_line_bytes + chunk_bytes are ever buffered; each byte is searched for
// the LF once. Typical use:
//
//   LineReader in(fd, 64 * 1024);                  // witness: 64 KiB lines
//   std::string_view line;
//   for (;;) switch (in.next(&line)) { case LineReader::Status::kLine: ... }
//
// Allocation failure is reported as kError with ENOMEM, never thrown. One
// reader belongs to one thread.
//
// Lines may carry secrets (a key in hex), so every consumed byte is wiped:
// a line's bytes when the next call begins, stale copies left by moving the
// pending bytes to the front, and the whole buffer when the reader goes
// (unless the input holds no secrets: set_wipe_consumed(false)).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace vy {

// Bytes of line buffers that many readers may hold together: a server's
// connections share one, so the sum of their buffers stays under a cap
// however many connections send long lines at once.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // Takes `n` bytes if they fit under the limit.
  bool take(size_t n);
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

class LineReader {
 public:
  enum class Status { kLine, kEnd, kTooLong, kTimedOut, kError };

  static constexpr size_t kDefaultChunk = size_t{64} << 10;
  // For a reader whose lines are bounded only by memory (line mode).
  static constexpr size_t kNoLineLimit = std::numeric_limits<size_t>::max();

  // max_line_bytes: the longest line accepted, not counting its LF.
  // chunk_bytes (at least 1): the first buffer size and the most one read
  // may add beyond a line of max_line_bytes.
  LineReader(int fd, size_t max_line_bytes, size_t chunk_bytes = kDefaultChunk);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Never requests more than `limit` bytes in all from the descriptor;
  // reaching it counts as the end of input (compare bytes_read() with the
  // limit to tell the two apart).
  void set_input_limit(uint64_t limit) { input_limit_ = limit; }

  // False for input that holds no secrets (a file that lies on disk as it
  // is): consumed bytes are then left in place, not wiped.
  void set_wipe_consumed(bool wipe) { wipe_ = wipe; }

  // Buffer bytes beyond the idle capacity (below) come from `budget`, which
  // outlives the reader: a growth it refuses ends next() with kError and
  // error() ENOBUFS. Set the idle capacity first.
  void set_budget(ByteBudget* budget) { budget_ = budget; }
  // Between lines the buffer is cut back to about `bytes` (page-rounded, at
  // least one chunk), so a connection that sent one long line does not keep
  // its buffer while it idles. 0: never cut back.
  void set_idle_capacity(size_t bytes) { idle_cap_ = bytes; }
  // Cuts the buffer back now (next() does it too) once the line handed out
  // is done with: its bytes may be wiped and moved.
  void shrink_to_idle();

  Status next(std::string_view* line);

  // No read is started at or after `deadline`: next() answers kTimedOut
  // instead (lines already buffered are still returned). With the socket's
  // own read time-out as a slice, this bounds the wait for a whole line even
  // against a peer that trickles bytes. nullopt: no deadline.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  bool deadline_passed() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

  // True when next() would answer without reading: a whole line, or the end
  // of input, is already in the buffer.
  bool line_buffered() const;

  // The line just returned ended at the end of input, without an LF.
  bool line_unterminated() const { return unterminated_; }
  // errno of the last kError.
  int error() const { return err_; }
  // Bytes read from the descriptor so far.
  uint64_t bytes_read() const { return total_; }
  // Bytes of buffer currently held (at most max_line_bytes + chunk_bytes).
  size_t buffer_capacity() const { return cap_; }
  // Bytes mapped for it (capacity rounded up to pages): what a budget counts.
  size_t mapped_bytes() const { return map_len_; }

 private:
  bool make_room();
  bool remap(size_t len);
  size_t charged(size_t len) const;

  int fd_;
  size_t max_line_;
  size_t chunk_;
  size_t cap_limit_;  // max_line_ + chunk_, saturating
  uint64_t input_limit_ = std::numeric_limits<uint64_t>::max();
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  char* buf_ = nullptr;
  size_t cap_ = 0;       // usable bytes of buf_
  size_t map_len_ = 0;   // mapped bytes (cap_ rounded up to a page)
  size_t start_ = 0;     // first byte of the current line
  size_t wiped_ = 0;     // bytes before this and after start_'s last move are wiped
  size_t scanned_ = 0;   // bytes before this are known to hold no LF after start_
  size_t end_ = 0;       // end of the bytes read
  uint64_t total_ = 0;
  int err_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // discarding the rest of a too-long line
  bool unterminated_ = false;
  bool wipe_ = true;
  ByteBudget* budget_ = nullptr;
  size_t idle_cap_ = 0;
};

}  // namespace vy
