/*
 * Admits or refuses work using token buckets that refill lazily: no timer runs, and each take()
 * credits the elapsed time to the caller's bucket and the global one before testing both. take()
 * holds the mutex for the whole decision, and the bucket helpers rely on that. refusal() only
 * turns the verdict into text.
 */
#include "base/rate_limit.h"

#include <algorithm>

#include "base/str.h"

namespace vy {

RateLimiter::RateLimiter(RateLimits limits) : limits_(limits) {
  global_.tokens = limits_.global_burst;
  global_.last = Clock::now();
  overflow_.tokens = limits_.per_address_burst;
  overflow_.last = global_.last;
}

// At 2 tokens per second with a burst of 10, a bucket holding 9 would reach 12 after 1.5 s and is
// capped at 10. A `now` no later than `last` changes nothing, so timestamps arriving out of order
// cannot take tokens away.
void RateLimiter::refill(Bucket& b, double rate, double burst, Clock::time_point now) const {
  if (now > b.last) {
    const double secs = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(burst, b.tokens + secs * rate);
    b.last = now;
  }
}

RateLimiter::Bucket& RateLimiter::bucket_for(std::string_view host, Clock::time_point now) {
  auto it = per_address_.find(std::string(host));
  if (it != per_address_.end()) return it->second;
  if (per_address_.size() >= limits_.max_addresses) {
    // Buckets that have refilled hold nothing worth keeping.
    for (auto it2 = per_address_.begin(); it2 != per_address_.end();) {
      refill(it2->second, limits_.per_address_per_sec, limits_.per_address_burst, now);
      it2 = it2->second.tokens >= limits_.per_address_burst ? per_address_.erase(it2) : std::next(it2);
    }
    if (per_address_.size() >= limits_.max_addresses) return overflow_;
  }
  Bucket& b = per_address_[std::string(host)];
  b.tokens = limits_.per_address_burst;
  b.last = now;
  return b;
}

RateLimiter::Verdict RateLimiter::take(std::string_view host, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Bucket& mine = bucket_for(host, now);
  refill(mine, limits_.per_address_per_sec, limits_.per_address_burst, now);
  refill(global_, limits_.global_per_sec, limits_.global_burst, now);
  // Both buckets are tested before either is charged, so a refusal costs no token.
  if (mine.tokens < 1) return Verdict::kAddressLimited;
  if (global_.tokens < 1) return Verdict::kGlobalLimited;
  mine.tokens -= 1;
  global_.tokens -= 1;
  return Verdict::kAllowed;
}

std::optional<std::string> RateLimiter::refusal(std::string_view host, std::string_view what) {
  switch (take(host)) {
    case Verdict::kAllowed: return std::nullopt;
    case Verdict::kAddressLimited: return str_cat("RATE_LIMITED: ", what, " from this address");
    case Verdict::kGlobalLimited: break;
  }
  return str_cat("RATE_LIMITED: ", what);
}

}  // namespace vy
