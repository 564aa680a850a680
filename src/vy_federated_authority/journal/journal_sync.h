// Shared flushing of the journal file (group commit). Records are written one
// after another by their writers, in order, under the authority's lock; the
// flush to stable storage happens outside that lock, done by whichever
// waiting caller finds no flush in progress. A flush covers every record
// written before it began, so callers that arrive while one is running share
// the next one instead of each paying for its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "base/stats.h"
#include "base/writable_file.h"
#include "vy_federated_authority/types/federated_error.h"

namespace vy {

// What the journal reports to monitoring; attached only where someone reads
// it (listen mode), so the line mode's journal measures nothing.
struct JournalStats {
  std::atomic<uint64_t> appends{0};
  std::atomic<uint64_t> appended_bytes{0};
  std::atomic<uint64_t> size_bytes{0};  // the file's length, kept current by appends
  AtomicHistogram fsync_ns{kLatencyBucketsNs};
  AtomicHistogram records_per_fsync{1, 2, 4, 8, 16, 32, 64, 128, 256, 1024};
};

class JournalSync {
 public:
  // `file` stays owned by the journal, which outlives this object's users.
  explicit JournalSync(WritableFile& file) : file_(file) {}
  JournalSync(const JournalSync&) = delete;
  JournalSync& operator=(const JournalSync&) = delete;

  // The writer has written records below `n` (not yet flushed).
  void note_written(uint64_t n);
  // Records below `n` were written and flushed by their writer itself.
  void note_durable(uint64_t n);

  // Returns once records below `n` are on stable storage, flushing when no
  // flush is under way. A failed flush fails every caller it did not cover,
  // then and later, with JournalIo and the system's error text: after a
  // failed fsync the file's state on disk is unknown, and a later fsync
  // succeeding proves nothing about the pages it may have dropped.
  std::expected<void, FederatedError> wait_durable(uint64_t n);

  // Flushes now, on the caller's thread (the one-by-one path): 0 or an errno.
  int flush_now();

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Where flushes are reported from now on (null: nowhere). `stats` outlives
  // this object.
  void set_stats(JournalStats* stats) { stats_out_.store(stats, std::memory_order_release); }

 private:
  JournalStats* stats_out() const { return stats_out_.load(std::memory_order_acquire); }

  WritableFile& file_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t written_ = 0;  // records below this are written
  uint64_t durable_ = 0;  // records below this are on stable storage
  bool flushing_ = false;
  std::atomic<bool> failed_{false};
  std::string failure_;  // the failed flush's error text
  std::atomic<JournalStats*> stats_out_{nullptr};
};

}  // namespace vy
