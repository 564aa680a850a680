// Pipelined quorum commits against real witness processes on loopback:
// concurrent commits never make a witness see a tip go backwards, sessions
// are reused, and the failure texts are those of the one-by-one client.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "base/str.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/quorum_pipeline.h"
#include "vy_federated_authority/quorum/witness_quorum_test.h"
#include "vy_federated_authority/quorum/witness_session.h"

namespace vy::quorum {
namespace {

using testing::filled;

using QuorumPipelineTest = WitnessQuorumTest;

// The MAC a journal would have at `seq` (any fixed value per sequence).
ByteArray<32> mac_at(uint64_t seq) {
  ByteArray<32> m{};
  for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(seq >> (8 * i));
  return m;
}

// 16 threads each append a record to a shared journal tip and have the tip
// they read afterwards committed. One-by-one, tips reach a witness out of
// order and it refuses the older one as a rollback although nothing went
// back; pipelined, no commit fails. Both are measured in the same run.
TEST_F(QuorumPipelineTest, ConcurrentCommitsGiveNoFalseRollback) {
  constexpr int kThreads = 16, kCommits = 6;
  struct Outcome {
    int rollbacks, failed, timeouts;
    std::string first_other;
  };
  std::mutex mu;
  uint64_t records = 0;
  auto run = [&](auto&& commit) {
    std::atomic<int> rollbacks{0}, failures{0}, timeouts{0};
    std::string first_other;  // the first failure that is neither, for the report
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCommits; ++i) {
          uint64_t tip;
          {
            std::lock_guard<std::mutex> lk(mu);
            tip = ++records;
          }
          auto r = commit(tip, mac_at(tip));
          if (!r) {
            failures.fetch_add(1);
            if (r.error().code == "WAL_ROLLBACK_DETECTED") {
              rollbacks.fetch_add(1);
            } else if (r.error().text.find("timed out after") != std::string::npos) {
              // A witness slower than the session's time-out on a loaded
              // machine: not what this test is about.
              timeouts.fetch_add(1);
            } else {
              std::lock_guard<std::mutex> lk(mu);
              if (first_other.empty()) first_other = r.error().text;
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return Outcome{rollbacks.load(), failures.load(), timeouts.load(), first_other};
  };

  auto one_by_one = client(2);
  const Outcome one =
      run([&](uint64_t seq, const ByteArray<32>& mac) { return one_by_one->commit_tip(kSeal, seq, mac); });
  auto pipeline = QuorumPipeline::create(client(2));
  const Outcome piped =
      run([&](uint64_t seq, const ByteArray<32>& mac) { return pipeline->commit_tip(kSeal, seq, mac); });

  std::printf("one-by-one: %d of %d commits failed as rollbacks (%d timed out); pipelined: %d failed\n",
              one.rollbacks, kThreads * kCommits, one.timeouts, piped.failed);
  RecordProperty("one_by_one_false_rollbacks", one.rollbacks);
  RecordProperty("pipelined_failures", piped.failed);
  // Nothing else went wrong one-by-one.
  EXPECT_EQ(one.failed, one.rollbacks + one.timeouts) << one.first_other;
  EXPECT_EQ(piped.failed, 0) << piped.first_other << " (" << piped.timeouts << " timed out)";
  EXPECT_EQ(piped.rollbacks, 0);
  // One handshake per witness: the sessions were kept.
  if (piped.timeouts == 0) {
    EXPECT_EQ(pipeline->stats().connects, 3u);
  }
}

// The texts match the one-by-one client's: a witness down counts as its
// connect error, in list order; a real rollback fails at once.
TEST_F(QuorumPipelineTest, FailuresReadAsTheOneByOneClientsDo) {
  auto ref = client(2, 2);
  auto pipeline = QuorumPipeline::create(client(2, 2));
  ASSERT_TRUE(pipeline->commit_tip(kSeal, 1, filled(1)));

  witnesses_[1].kill();
  auto expected = ref->commit_tip(kSeal, 2, filled(2));
  ASSERT_FALSE(expected);
  auto got = pipeline->commit_tip(kSeal, 2, filled(2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, expected.error().text);
  EXPECT_EQ(got.error().code, expected.error().code);
  EXPECT_EQ(got.error().text.rfind("QUORUM_COMMIT_FAILED (1/2): " + witnesses_[1].addr() + ": ", 0), 0u)
      << got.error().text;

  // Witness 0 is advanced past us by someone else: a real rollback.
  auto other = client(1, 1);
  ASSERT_TRUE(other->commit_tip(kSeal, 50, filled(50)));
  auto rolled = pipeline->commit_tip(kSeal, 3, filled(3));
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().text, witnesses_[0].addr() + ": WAL_ROLLBACK_DETECTED: proposed seq 3 < witness seq 50");
  EXPECT_EQ(rolled.error().code, "WAL_ROLLBACK_DETECTED");
}

// A witness that hangs without dying (SIGSTOP) gets the next tips sent
// without waiting for its answers, never more than the window at once,
// while the two others carry the commits. Resumed, it answers what it was
// sent in order and takes the newest tip on the same session: with another
// witness stopped in turn, commits need it and go through.
TEST_F(QuorumPipelineTest, AdvancesOverlapUpToTheWindowAndAHungWitnessCatchesUp) {
  auto pipeline = QuorumPipeline::create(client(2));
  ASSERT_TRUE(pipeline->commit_tip(kSeal, 1, filled(1)));
  witnesses_[2].child().kill(SIGSTOP);
  for (uint64_t seq = 2; seq <= 12; ++seq) {
    auto r = pipeline->commit_tip(kSeal, seq, filled(static_cast<uint8_t>(seq)));
    ASSERT_TRUE(r) << r.error().text;
  }
  const QuorumPipeline::Stats during = pipeline->stats();
  EXPECT_GE(during.overlapped, 1u);
  EXPECT_LE(during.max_outstanding, QuorumPipeline::kMaxOutstandingAdvances);

  witnesses_[2].child().kill(SIGCONT);
  witnesses_[0].child().kill(SIGSTOP);
  auto r = pipeline->commit_tip(kSeal, 13, filled(13));
  witnesses_[0].child().kill(SIGCONT);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(pipeline->stats().connects, during.connects) << "the hung witness's session was kept";
}

TEST_F(QuorumPipelineTest, ATipAlreadyAcknowledgedCoversEarlierRecords) {
  auto pipeline = QuorumPipeline::create(client(3));
  ASSERT_EQ(*pipeline->commit_tip(kSeal, 9, filled(9)), 3u);
  const uint64_t rounds = pipeline->stats().rounds;
  // Record 7 is below the acknowledged tip 9: nothing to send.
  ASSERT_EQ(*pipeline->commit_tip(kSeal, 7, filled(7)), 3u);
  EXPECT_EQ(pipeline->stats().rounds, rounds);
}

// What monitoring reads: every valid ack by witness with the highest tip it
// covered, every commit timed, failures counted, and a tip older than one
// already acknowledged counted as a rollback the pipeline avoided.
TEST_F(QuorumPipelineTest, StatsCountAcksCommitsAndAvoidedRollbacks) {
  const std::vector<std::string> addrs = witnesses_.addrs();
  auto stats = std::make_shared<QuorumStats>(addrs.size());
  auto c = *QuorumClient::create(addrs, 3, testing::test_coordinator_key(), nullptr, stats);
  auto pipeline = QuorumPipeline::create(c);
  const QuorumStats& s = *stats;
  ASSERT_EQ(*pipeline->commit_tip(kSeal, 9, filled(9)), 3u);
  ASSERT_EQ(*pipeline->commit_tip(kSeal, 7, filled(7)), 3u);
  ASSERT_EQ(*c->commit_tip(kSeal, 10, filled(10)), 3u);  // one by one, same counters
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.witnesses[i].acks.load(), 2u) << i;
    EXPECT_EQ(s.witnesses[i].acked_seq.load(), 10u) << i;
  }
  EXPECT_EQ(s.false_rollbacks_avoided.load(), 1u);
  EXPECT_EQ(s.commits_failed.load(), 0u);
  witnesses_[2].kill();
  EXPECT_FALSE(pipeline->commit_tip(kSeal, 11, filled(11)));
  EXPECT_EQ(s.commits_failed.load(), 1u);
  EXPECT_EQ(s.commit_ns.snapshot().count, 4u);
  EXPECT_EQ(s.witnesses[2].acks.load(), 2u);
}

}  // namespace
}  // namespace vy::quorum
