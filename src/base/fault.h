// Containing faults at the top of a thread. By the exception policy an
// exception is a fault (memory exhaustion, a broken invariant), never a
// result; one escaping a thread's function would end the whole process. Every
// thread body runs through run_contained, which catches it, counts it and
// keeps the first text for diagnostics, so the thread ends alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vy {

// Faults caught at the top of threads: a count the metrics read, and the
// first text. Shared by every thread of one server; safe from any thread.
class FaultLog {
 public:
  void record(std::string_view what);
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  // The first recorded text ("exception: <what>"), if any.
  std::optional<std::string> first() const;

 private:
  std::atomic<uint64_t> count_{0};
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

// Runs `body`; an exception leaving it is recorded in `log` (when given) as
// "exception: <what>" and returns false. Never throws.
bool run_contained(FaultLog* log, const std::function<void()>& body) noexcept;

}  // namespace vy
