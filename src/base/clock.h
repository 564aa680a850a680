// The clock source: where monotonic and wall-clock readings come from.
// Production code takes `system_clock_source()` (std::chrono's steady and
// system clocks); tests substitute their own ClockSource to move time at will.
// Measure intervals with monotonic_now() (never goes back, unaffected by
// changes to the host's clock) and take calendar time from wall_now() or
// wall_clock_unix_secs(). A source is immutable from the caller's view and
// safe to read from any thread; hold it by shared_ptr when it must outlive
// the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vy {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The process-wide source backed by the system clocks.
std::shared_ptr<const ClockSource> system_clock_source();

// Wall-clock seconds since the Unix epoch, 0 before the epoch.
uint64_t wall_clock_unix_secs(const ClockSource& source);

// A non-negative duration in microseconds: whole seconds * 10^6 plus the
// sub-second nanoseconds / 1000 (integer division). A negative duration is
// 0; a result beyond 64 bits saturates at the largest u64.
uint64_t duration_to_us_saturating(std::chrono::nanoseconds d);

// Milliseconds of `d` rounded up (so a positive duration below 1 ms reads 1),
// for texts such as "timed out after N ms"; negative durations are 0.
uint64_t duration_ms_ceil(std::chrono::nanoseconds d);

// Checks `done` every 10 ms until it holds or `limit` has passed; whether it
// held. For conditions with nothing to wait on (another process's state).
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace vy
