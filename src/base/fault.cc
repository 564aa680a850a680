/*
 * Counts a fault atomically before locking and copying its text, so the count survives a failed
 * allocation, while the mutex guards the first text alone.
 */
#include "base/fault.h"

#include <exception>

namespace vy {

void FaultLog::record(std::string_view what) {
  count_.fetch_add(1, std::memory_order_relaxed);
  try {
    std::lock_guard lock(mu_);
    if (!first_) first_.emplace(what);
  } catch (...) {
    // Out of memory for the text: the count still tells.
  }
}

std::optional<std::string> FaultLog::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

bool run_contained(FaultLog* log, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    if (log) {
      // Building the text may itself throw, and this function is noexcept, so the fallback passes
      // a plain literal.
      try {
        log->record(std::string("exception: ") + e.what());
      } catch (...) {
        log->record("exception");
      }
    }
    return false;
  } catch (...) {
    if (log) log->record("exception: not a std::exception");
    return false;
  }
}

}  // namespace vy
