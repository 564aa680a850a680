/*
 * Puts the real clocks behind the ClockSource interface and turns signed readings and durations
 * into unsigned counts, with negative ones clamped to 0 so they cannot wrap to huge values.
 * poll_until reads the steady clock directly, so a substituted source does not move its deadline.
 */
#include "base/clock.h"

#include <limits>
#include <thread>

namespace vy {
namespace {

class SystemClockSource final : public ClockSource {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const ClockSource> system_clock_source() {
  // A function-local static is built once even when threads race on the first call.
  static const std::shared_ptr<const ClockSource> source = std::make_shared<SystemClockSource>();
  return source;
}

uint64_t wall_clock_unix_secs(const ClockSource& source) {
  const auto since_epoch = source.wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t duration_to_us_saturating(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // Whole seconds are split off so that only their product needs an overflow check: 1,500,000,999
  // ns is 1 s and 500,000,999 ns, giving 1,500,000 us.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  uint64_t us = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(secs.count()), uint64_t{1'000'000}, &us))
    return std::numeric_limits<uint64_t>::max();
  return us + static_cast<uint64_t>(nanos.count()) / 1000;
}

uint64_t duration_ms_ceil(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  const uint64_t ns = static_cast<uint64_t>(d.count());
  // Testing the remainder avoids adding before the division, which could overflow: 1,000,000 ns
  // gives 1 and 1,000,001 ns gives 2.
  return ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Tested after done(), so the condition is checked at least once even with a zero limit, and
    // once more after the last sleep.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vy
