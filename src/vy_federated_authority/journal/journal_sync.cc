#include "vy_federated_authority/journal/journal_sync.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  std::function<int(int)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hook = flush_for_test_;
  }
  // fsync rather than fdatasync: a record is only readable back if the new
  // file size is durable too, and fsync says so on every file system.
  JournalStats* out = stats_out();
  const auto started = out ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  errno = 0;
  const int rc = hook ? hook(fd_) : ::fsync(fd_);
  if (out) {
    const int saved = errno;
    out->fsync_ns.observe(elapsed_ns(started));
    errno = saved;
  }
  if (rc == 0) return 0;
  return errno != 0 ? errno : EIO;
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
    const uint64_t target = written_;
    lk.unlock();
    const int err = flush_now();
    lk.lock();
    flushing_ = false;
    if (err != 0) {
      failure_ = os_error_text(err);
      failed_.store(true, std::memory_order_release);
    } else if (target > durable_) {
      ++stats_.flushes;
      stats_.records += target - durable_;
      if (JournalStats* out = stats_out()) out->records_per_fsync.observe(target - durable_);
      durable_ = target;
    }
    cv_.notify_all();
  }
}

JournalSync::Stats JournalSync::stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stats_;
}

void JournalSync::set_flush_for_test(std::function<int(int)> flush) {
  std::lock_guard<std::mutex> lk(mu_);
  flush_for_test_ = std::move(flush);
}

}  // namespace vy
