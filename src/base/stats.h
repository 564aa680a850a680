// Counters the serving paths update without taking a lock, read whole by a
// scrape. Updates are relaxed atomic additions: a reader sees each counter
// at some recent value, never a torn one, and counters never go backwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vy {

// Observations sorted into fixed buckets (upper bounds inclusive, plus one
// for everything above the last bound), with their count and sum.
class AtomicHistogram {
 public:
  explicit AtomicHistogram(std::initializer_list<uint64_t> upper_bounds);
  AtomicHistogram(const AtomicHistogram&) = delete;
  AtomicHistogram& operator=(const AtomicHistogram&) = delete;

  void observe(uint64_t value);

  struct Snapshot {
    std::vector<uint64_t> upper_bounds;
    std::vector<uint64_t> cumulative;  // per bound: observations <= it
    uint64_t count = 0;                // all observations (the +Inf bucket)
    uint64_t sum = 0;
  };
  // Read bucket by bucket, so an observation landing meanwhile may show in
  // the count but not yet in its bucket; the cumulative counts never exceed
  // the count.
  Snapshot snapshot() const;

 private:
  const std::vector<uint64_t> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<uint64_t> sum_{0};
};

// Nanoseconds of the monotonic clock since `since`, for latency histograms.
inline uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

// Bucket bounds in nanoseconds for latencies from tens of microseconds (an
// fsync on a fast disk) to seconds (a witness round over a slow link).
inline constexpr std::initializer_list<uint64_t> kLatencyBucketsNs = {
    50'000,     100'000,     250'000,     500'000,     1'000'000,     2'500'000,     5'000'000,    10'000'000,
    25'000'000, 50'000'000, 100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000};

// Counts keyed by a small group number (an operation) and a short code (an
// outcome), for label sets that are only known as they occur. A fixed table
// of slots claimed by compare-and-swap: no lock, no allocation after
// construction. A key that finds no free slot is counted under its group
// with the code "other", so a flood of distinct codes cannot grow memory.
class CodeCounters {
 public:
  static constexpr size_t kMaxCodeBytes = 48;
  // Groups are 0..groups-1; a larger group number counts as the last.
  explicit CodeCounters(uint32_t groups, size_t capacity = 256);
  CodeCounters(const CodeCounters&) = delete;
  CodeCounters& operator=(const CodeCounters&) = delete;

  // `code` longer than kMaxCodeBytes is cut.
  void add(uint32_t group, std::string_view code, uint64_t n = 1);

  struct Entry {
    uint32_t group = 0;
    std::string code;
    uint64_t count = 0;
  };
  // One entry per (group, code), sorted by group then code.
  std::vector<Entry> snapshot() const;

 private:
  struct Slot {
    std::atomic<uint32_t> state{0};  // 0 free, 1 being filled, 2 ready
    uint32_t group = 0;
    uint64_t hash = 0;
    uint8_t length = 0;
    char code[kMaxCodeBytes] = {};
    std::atomic<uint64_t> count{0};
  };
  const uint32_t groups_;
  const size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<std::atomic<uint64_t>[]> overflow_;  // per group

};

// The code of an error text, for labels: the leading name of texts such as
// "BAD_REQUEST: ...", "QUORUM_COMMIT_FAILED (1/2): ...",
// "AttestationRejected(\"...\")" or "WitnessMintCountMismatch { ... }"; a
// lower-case phrase ("invalid hex") gives its words joined by '_'. Texts
// that do not lead with their name come with their code from where they are
// made. At most CodeCounters::kMaxCodeBytes bytes of [A-Za-z0-9_]; "unknown"
// when nothing is left.
std::string error_code_of(std::string_view text);

}  // namespace vy
