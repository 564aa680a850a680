/*
 * Tracks how many journal records are written and how many are durable, and lets concurrent
 * callers share one flush. A count must be noted as written before it is waited for, since a flush
 * raises the durable mark no further than the written one. The mutex guards both marks and is
 * released while the flush runs.
 */
#include "vy_federated_authority/journal/journal_sync.h"

#include <algorithm>
#include <chrono>

#include "base/os.h"

namespace vy {

void JournalSync::note_written(uint64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  written_ = std::max(written_, n);
}

void JournalSync::note_durable(uint64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  written_ = std::max(written_, n);
  durable_ = std::max(durable_, n);
}

int JournalSync::flush_now() {
  JournalStats* out = stats_out();
  const auto started = out ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const int err = file_.sync();
  if (out) out->fsync_ns.observe(elapsed_ns(started));
  return err;
}

std::expected<void, FederatedError> JournalSync::wait_durable(uint64_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (durable_ >= n) return {};
    if (failed_.load(std::memory_order_relaxed)) return std::unexpected(FederatedError::JournalIo(failure_));
    if (flushing_) {
      cv_.wait(lk);
      continue;
    }
    // Lead one flush for everything written so far, then wake the others:
    // those it covered return, the rest elect the next leader.
    flushing_ = true;
    // Taken before unlocking: records noted while the flush runs may have missed it, so they must
    // not count as durable.
    const uint64_t target = written_;
    lk.unlock();
    const int err = flush_now();
    lk.lock();
    flushing_ = false;
    if (err != 0) {
      failure_ = os_error_text(err);
      failed_.store(true, std::memory_order_release);
    } else if (target > durable_) {
      if (JournalStats* out = stats_out()) out->records_per_fsync.observe(target - durable_);
      durable_ = target;
    }
    cv_.notify_all();
  }
}

}  // namespace vy
