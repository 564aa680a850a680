#include "base/line_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/secure.h"

namespace vy {
namespace {

size_t page_round(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (n > std::numeric_limits<size_t>::max() - (page - 1)) return 0;
  return (n + page - 1) / page * page;
}

}  // namespace

bool ByteBudget::take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

LineReader::LineReader(int fd, size_t max_line_bytes, size_t chunk_bytes)
    : fd_(fd), max_line_(max_line_bytes), chunk_(std::max<size_t>(chunk_bytes, 1)) {
  cap_limit_ = max_line_ > std::numeric_limits<size_t>::max() - chunk_ ? std::numeric_limits<size_t>::max()
                                                                       : max_line_ + chunk_;
}

LineReader::~LineReader() {
  if (buf_ != nullptr) {
    if (wipe_) secure_wipe(buf_, end_);
    ::munmap(buf_, map_len_);
    if (budget_) budget_->give(charged(map_len_));
  }
}

// What a mapping of `len` bytes draws from the budget: the idle capacity is
// every reader's own, so a new connection can always read an ordinary
// request; only the growth a long line needs is shared.
size_t LineReader::charged(size_t len) const {
  const size_t own = idle_cap_ == 0 ? 0 : page_round(std::max(idle_cap_, chunk_));
  return len > own ? len - own : 0;
}

// Moves the mapping to `len` bytes, taking a growth from the budget first
// and giving a shrink back after.
bool LineReader::remap(size_t len) {
  const size_t before = charged(map_len_), after = charged(len);
  if (after > before && budget_ && !budget_->take(after - before)) {
    err_ = ENOBUFS;
    return false;
  }
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not follow mremap: pages one connection's reader
  // gave up that way and another's mapped again would look shared between
  // their threads. Under it the move is a new mapping, a copy and an unmap.
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    std::memcpy(p, buf_, std::min(end_, len));
    ::munmap(buf_, map_len_);
  }
#else
  void* p = ::mremap(buf_, map_len_, len, MREMAP_MAYMOVE);
#endif
  if (p == MAP_FAILED) {
    if (after > before && budget_) budget_->give(after - before);
    err_ = ENOMEM;
    return false;
  }
  if (after < before && budget_) budget_->give(before - after);
  buf_ = static_cast<char*>(p);
  map_len_ = len;
  return true;
}

void LineReader::shrink_to_idle() {
  if (idle_cap_ == 0 || skipping_ || map_len_ <= idle_cap_) return;
  const size_t cap = std::min(std::max(idle_cap_, chunk_), cap_limit_);
  const size_t len = page_round(cap);
  const size_t pending = end_ - start_;
  if (buf_ == nullptr || len == 0 || len >= map_len_ || pending > cap) return;
  std::memmove(buf_, buf_ + start_, pending);
  if (wipe_) secure_wipe(buf_ + pending, end_ - pending);
  end_ = pending;
  scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
  start_ = 0;
  wiped_ = 0;
  if (!remap(len)) return;  // keeping the larger buffer is still correct
  cap_ = cap;
}

// The buffer is an anonymous mapping that grows with mremap, so growing
// copies nothing and faults no page twice; huge pages (where the kernel
// offers them) cut the faults of a very long line further.
bool LineReader::make_room() {
  if (buf_ == nullptr) {
    const size_t cap = std::min(chunk_, cap_limit_);
    const size_t len = page_round(cap);
    if (len == 0) return false;
    if (budget_ && !budget_->take(charged(len))) {
      err_ = ENOBUFS;
      return false;
    }
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      if (budget_) budget_->give(charged(len));
      return false;
    }
    buf_ = static_cast<char*>(p);
    cap_ = cap;
    map_len_ = len;
    (void)::madvise(buf_, map_len_, MADV_HUGEPAGE);
    return true;
  }
  if (start_ > 0 && (start_ >= cap_ / 2 || end_ == cap_)) {
    const size_t pending = end_ - start_;
    std::memmove(buf_, buf_ + start_, pending);
    // What lies past the moved bytes is consumed or a stale copy of them.
    if (wipe_) secure_wipe(buf_ + pending, end_ - pending);
    end_ = pending;
    scanned_ -= start_;
    start_ = 0;
    wiped_ = 0;
  }
  if (end_ == cap_) {
    // The pending line is at most max_line_ bytes here, so cap_ < cap_limit_.
    const size_t cap = cap_ > cap_limit_ / 2 ? cap_limit_ : cap_ * 2;
    const size_t len = page_round(cap);
    if (len == 0) return false;
    if (len != map_len_) {
      if (!remap(len)) return false;
      (void)::madvise(buf_, map_len_, MADV_HUGEPAGE);
    }
    cap_ = cap;
  }
  return true;
}

bool LineReader::line_buffered() const {
  if (eof_) return true;
  return scanned_ < end_ && std::memchr(buf_ + scanned_, '\n', end_ - scanned_) != nullptr;
}

LineReader::Status LineReader::next(std::string_view* line) {
  unterminated_ = false;
  if (wipe_ && start_ > wiped_) {  // the line handed out last time, and anything skipped
    secure_wipe(buf_ + wiped_, start_ - wiped_);
    wiped_ = start_;
  }
  shrink_to_idle();
  for (;;) {
    if (scanned_ < end_) {
      if (const void* nl = std::memchr(buf_ + scanned_, '\n', end_ - scanned_)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_);
        const size_t begin = start_;
        start_ = scanned_ = at + 1;
        if (skipping_) {  // the end of a too-long line: go on after it
          skipping_ = false;
          continue;
        }
        if (at - begin > max_line_) return Status::kTooLong;
        *line = std::string_view(buf_ + begin, at - begin);
        return Status::kLine;
      }
      scanned_ = end_;
    }
    if (skipping_) {
      start_ = scanned_ = end_;  // all of it belongs to the too-long line
    } else if (end_ - start_ > max_line_) {
      start_ = scanned_ = end_;
      skipping_ = true;
      return Status::kTooLong;
    }
    if (eof_) {
      skipping_ = false;
      if (start_ == end_) return Status::kEnd;
      *line = std::string_view(buf_ + start_, end_ - start_);
      start_ = scanned_ = end_;
      unterminated_ = true;
      return Status::kLine;
    }
    if (total_ >= input_limit_) {
      eof_ = true;
      continue;
    }
    if (deadline_passed()) return Status::kTimedOut;
    err_ = 0;
    if (!make_room()) {
      if (err_ == 0) err_ = ENOMEM;  // else ENOBUFS: the budget refused
      return Status::kError;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap_ - end_, input_limit_ - total_));
    ssize_t r;
    do {
      r = ::read(fd_, buf_ + end_, want);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::kTimedOut;
      err_ = errno;
      return Status::kError;
    }
    if (r == 0) {
      eof_ = true;
      continue;
    }
    end_ += static_cast<size_t>(r);
    total_ += static_cast<uint64_t>(r);
  }
}

}  // namespace vy
