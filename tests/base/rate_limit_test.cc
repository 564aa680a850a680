#include "base/rate_limit.h"

#include <gtest/gtest.h>

#include "base/str.h"

namespace vy {
namespace {

using namespace std::chrono_literals;
using V = RateLimiter::Verdict;

TEST(RateLimiter, BucketsPerAddressAndInAllRefillWithTime) {
  RateLimiter limiter({.per_address_per_sec = 1, .per_address_burst = 2, .global_per_sec = 2, .global_burst = 3});
  const auto t0 = RateLimiter::Clock::now();
  // One address: its burst, then nothing until a token comes back.
  EXPECT_EQ(limiter.take("10.0.0.1", t0), V::kAllowed);
  EXPECT_EQ(limiter.take("10.0.0.1", t0), V::kAllowed);
  EXPECT_EQ(limiter.take("10.0.0.1", t0), V::kAddressLimited);
  // Another address has its own bucket, until the global one is empty.
  EXPECT_EQ(limiter.take("10.0.0.2", t0), V::kAllowed);
  EXPECT_EQ(limiter.take("10.0.0.3", t0), V::kGlobalLimited);
  // Half a second brings back one global token, and half an address token.
  EXPECT_EQ(limiter.take("10.0.0.1", t0 + 500ms), V::kAddressLimited);
  EXPECT_EQ(limiter.take("10.0.0.3", t0 + 500ms), V::kAllowed);
  EXPECT_EQ(limiter.take("10.0.0.1", t0 + 1500ms), V::kAllowed);
  // A refused take spends nothing: the global bucket still serves.
  EXPECT_EQ(limiter.take("10.0.0.2", t0 + 1500ms), V::kAllowed);
}

TEST(RateLimiter, RefusalTextsAndAFloodOfAddressesKeepsMemoryBounded) {
  RateLimiter limiter({.per_address_per_sec = 0.001, .per_address_burst = 1, .global_per_sec = 1e6,
                       .global_burst = 1e6, .max_addresses = 16});
  EXPECT_EQ(limiter.refusal("a", "tunnel hellos"), std::nullopt);
  EXPECT_EQ(limiter.refusal("a", "tunnel hellos"), "RATE_LIMITED: tunnel hellos from this address");
  // Beyond the tracked addresses, new ones share one bucket.
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) allowed += limiter.take(str_cat("x", i)) == V::kAllowed;
  EXPECT_LE(allowed, 16);
  RateLimiter empty({.per_address_burst = 5, .global_per_sec = 0.001, .global_burst = 1});
  EXPECT_EQ(empty.refusal("b", "hellos"), std::nullopt);
  EXPECT_EQ(empty.refusal("c", "hellos"), "RATE_LIMITED: hellos");
}

}  // namespace
}  // namespace vy
