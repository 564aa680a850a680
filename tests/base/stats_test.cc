// Lock-free counters read by scrapes: histogram buckets, codes counted by
// group, and the code taken from an error text.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/stats.h"

namespace vy {
namespace {

TEST(AtomicHistogram, BucketsAreCumulativeWithInclusiveBounds) {
  AtomicHistogram h({10, 100, 1000});
  for (uint64_t v : {0, 10, 11, 100, 999, 1000, 1001, 5000}) h.observe(v);
  AtomicHistogram::Snapshot s = h.snapshot();
  EXPECT_EQ(s.upper_bounds, (std::vector<uint64_t>{10, 100, 1000}));
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(s.count, 8u);
  EXPECT_EQ(s.sum, 0u + 10 + 11 + 100 + 999 + 1000 + 1001 + 5000);
}

TEST(CodeCounters, MergesByGroupAndCodeAndOverflowsIntoOther) {
  CodeCounters c(3, 4);
  c.add(0, "ok");
  c.add(0, "ok", 2);
  c.add(1, "ok");
  c.add(2, "BAD");
  c.add(7, "BAD");  // beyond the groups: the last group
  c.add(0, std::string(100, 'x'));  // cut
  // The table is full now: new keys go to "other" of their group.
  c.add(1, "NEW");
  c.add(1, "NEWER", 3);
  c.add(0, "ok");  // an existing key still finds its slot
  std::vector<CodeCounters::Entry> got = c.snapshot();
  std::vector<std::tuple<uint32_t, std::string, uint64_t>> flat;
  for (const auto& e : got) flat.emplace_back(e.group, e.code, e.count);
  EXPECT_EQ(flat, (std::vector<std::tuple<uint32_t, std::string, uint64_t>>{
                      {0, "ok", 4},
                      {0, std::string(CodeCounters::kMaxCodeBytes, 'x'), 1},
                      {1, "ok", 1},
                      {1, "other", 4},
                      {2, "BAD", 2},
                  }));
}

// Threads racing for the same few keys lose no count, and no key appears
// twice in a snapshot even if it was given two slots.
TEST(CodeCounters, ConcurrentAddsAreAllCounted) {
  CodeCounters c(2, 64);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) c.add(static_cast<uint32_t>(i % 2), (i + t) % 3 == 0 ? "ok" : "ERR");
    });
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  for (const auto& e : c.snapshot()) total += e.count;
  EXPECT_EQ(total, uint64_t{kThreads} * kEach);
  EXPECT_EQ(c.snapshot().size(), 4u);
}

TEST(ErrorCode, TakesTheLeadingNameOfAnErrorText) {
  const struct {
    const char* text;
    const char* code;
  } cases[] = {
      {"BAD_REQUEST: missing field `op` at line 1 column 2", "BAD_REQUEST"},
      {"QUORUM_COMMIT_FAILED (1/2): 127.0.0.1:7001: connect refused", "QUORUM_COMMIT_FAILED"},
      {"AttestationRejected(\"bad quote\")", "AttestationRejected"},
      {"WitnessMintCountMismatch { reported_spent: 8, witness_mints: 7 }", "WitnessMintCountMismatch"},
      {"Accounting(InsufficientAvailable)", "Accounting"},
      {"WAL_ROLLBACK_DETECTED: proposed seq 1 < witness seq 2", "WAL_ROLLBACK_DETECTED"},
      {"WITNESS_ADVANCE_UNAUTHENTICATED: bad coordinator signature", "WITNESS_ADVANCE_UNAUTHENTICATED"},
      {"invalid hex", "invalid_hex"},
      {"expected 64-char hex (32 bytes)", "expected_64"},
      {"", "unknown"},
      {"{\"x\":1}", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_of(c.text), c.code) << c.text;
  EXPECT_EQ(error_code_of(std::string(200, 'A')).size(), CodeCounters::kMaxCodeBytes);
}

}  // namespace
}  // namespace vy
