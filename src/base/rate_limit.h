// Token buckets for costly work done for peers that have not proven who they
// are (a TDX quote for every unauthenticated hello): one bucket per source
// address and one for all, so one address cannot use up what others need,
// and many together cannot use up the machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vy {

struct RateLimits {
  double per_address_per_sec = 2;
  double per_address_burst = 10;
  double global_per_sec = 20;
  double global_burst = 40;
  // Addresses tracked at once; beyond it, addresses not yet tracked share
  // one bucket, so a flood of addresses cannot grow memory.
  size_t max_addresses = 4096;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { kAllowed, kAddressLimited, kGlobalLimited };

  explicit RateLimiter(RateLimits limits);
  // Takes one token from `host`'s bucket and one from the global bucket, or
  // none when either is empty.
  Verdict take(std::string_view host, Clock::time_point now = Clock::now());
  // take(), as the refusal a peer is sent when a bucket is empty:
  // "RATE_LIMITED: {what} from this address" or "RATE_LIMITED: {what}";
  // nullopt when allowed.
  std::optional<std::string> refusal(std::string_view host, std::string_view what);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
  };
  void refill(Bucket& b, double rate, double burst, Clock::time_point now) const;
  Bucket& bucket_for(std::string_view host, Clock::time_point now);

  const RateLimits limits_;
  std::mutex mu_;
  Bucket global_;
  Bucket overflow_;
  std::unordered_map<std::string, Bucket> per_address_;
};

}  // namespace vy
