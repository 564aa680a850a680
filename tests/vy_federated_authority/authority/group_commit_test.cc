// Group commit: concurrent journaled changes share flushes, yet the file is
// byte for byte the one-flush-per-record file, every answer waits for the
// flush covering what it saw, and a failed flush fails the state closed.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/os.h"
#include "support/filled.h"
#include "support/hooked_file.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/authority/authority.h"

namespace vy {
namespace {

using K = FederatedError::Kind;
using testing::filled;

const ByteArray<32> kSeal = filled(0x31);
const ByteArray<32> kKey = filled(0x42);
constexpr uint64_t kCap = 1'000'000;
constexpr uint64_t kExpiry = 5'000;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GroupCommit : public ::testing::Test {
 protected:
  // The journal flushes through `env_`.
  std::shared_ptr<FederatedEpochAuthority> open(const std::string& name = "ledger.wal") {
    auto a = FederatedEpochAuthority::open_inner({kSeal, kCap, kExpiry, kKey, nullptr, path(name), &env_});
    EXPECT_TRUE(a) << a.error().to_string();
    return a ? *a : nullptr;
  }
  std::string path(const std::string& name = "ledger.wal") const { return dir_.path() + "/" + name; }

  testing::TempDir dir_;
  testing::HookedFileEnv env_;
};

// A fixed run of every kind of lease change, one after another.
void run_sequence(FederatedEpochAuthority& a) {
  std::vector<RemoteLease> leases;
  for (uint64_t i = 1; i <= 6; ++i) leases.push_back(*a.mint_remote_lease(i, 10 * i, 0));
  ASSERT_TRUE(a.reconcile_signed_report(sign_terminal_report(a.node_report_key(1), leases[0], {2, 1, 1, 5, 1})));
  ASSERT_TRUE(a.forfeit_unreachable_lease(leases[1].lease_id));
  ASSERT_TRUE(a.forfeit_expired_leases(kExpiry));
}

TEST_F(GroupCommit, TheFileIsByteForByteTheOneByOneFile) {
  {
    auto grouped = open("grouped.wal");
    ASSERT_TRUE(grouped->commit_pipeline());  // the default
    run_sequence(*grouped);
    auto one_by_one = open("single.wal");
    one_by_one->set_commit_pipeline(false);
    run_sequence(*one_by_one);
  }
  const std::string grouped = file_bytes(path("grouped.wal"));
  EXPECT_GT(grouped.size(), 0u);
  EXPECT_EQ(grouped, file_bytes(path("single.wal")));
}

TEST_F(GroupCommit, ConcurrentMintsShareFlushesAndReplayToTheSameState) {
  auto a = open();
  auto counts = std::make_shared<AuthorityStats>();
  a->set_stats(counts);
  const uint64_t syncs_before = env_.syncs();
  // A slow disk, so that writers pile up behind each flush.
  env_.on_sync([](WritableFile& real) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return real.sync();
  });
  constexpr int kThreads = 16, kMints = 8;
  std::vector<std::thread> threads;
  std::vector<std::vector<RemoteLease>> minted(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMints; ++i) {
        auto lease = a->mint_remote_lease(static_cast<uint64_t>(t), static_cast<uint64_t>(i + 1), 0);
        if (lease) minted[t].push_back(*lease);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<uint64_t> ids;
  uint64_t armed = 0;
  for (const auto& v : minted) {
    EXPECT_EQ(v.size(), static_cast<size_t>(kMints));
    for (const auto& l : v) {
      ids.insert(l.lease_id);
      armed += l.lease_cap;
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kMints));  // every id once
  EXPECT_EQ(*ids.rbegin(), static_cast<uint64_t>(kThreads * kMints));
  const CoordinatorBalances before = *a->balances();
  EXPECT_EQ(before, (CoordinatorBalances{kCap - armed, armed, 0, 0}));
  EXPECT_TRUE(*a->is_conserved());

  const auto per_flush = counts->journal.records_per_fsync.snapshot();
  EXPECT_EQ(per_flush.sum, static_cast<uint64_t>(kThreads * kMints));
  EXPECT_LT(per_flush.count, per_flush.sum) << "no flush was shared";
  EXPECT_EQ(env_.syncs() - syncs_before, per_flush.count);

  // Replay gives the same state, and the file is what one writer would have
  // written for the same events (the bytes of a record do not depend on how
  // it is flushed, as the test above shows).
  const auto tip = *a->wal_tip();
  a.reset();
  auto b = open();
  EXPECT_EQ(*b->balances(), before);
  EXPECT_EQ(*b->active_lease_count(), ids.size());
  EXPECT_EQ(*b->wal_tip(), tip);
  b.reset();
  auto opened = CoordinatorJournal::open_or_create(path(), kSeal, kCap, kExpiry, kKey);
  ASSERT_TRUE(opened);
  {
    auto copy = CoordinatorJournal::open_or_create(path("copy.wal"), kSeal, kCap, kExpiry, kKey);
    ASSERT_TRUE(copy);
    for (const WalEvent& e : opened->events) ASSERT_TRUE(copy->journal.append_unflushed(e));
  }
  EXPECT_EQ(file_bytes(path()), file_bytes(path("copy.wal")));
}

// Holds flushes until the test lets them finish, with a result of its choosing.
struct FlushGate {
  std::promise<int> release;  // the errno to fail with, or 0
  std::shared_future<int> outcome = release.get_future().share();
  std::atomic<int> entered{0};
  int flush(WritableFile& real) {
    entered.fetch_add(1);
    const int err = outcome.get();
    return err != 0 ? err : real.sync();
  }
};

template <typename F>
bool still_blocked(std::future<F>& f) {
  return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

TEST_F(GroupCommit, NoAnswerSeesAChangeBeforeItIsDurable) {
  auto a = open();
  FlushGate gate;
  env_.on_sync([&](WritableFile& real) { return gate.flush(real); });

  auto mint = std::async(std::launch::async, [&] { return a->mint_remote_lease(1, 10, 0); });
  while (gate.entered.load() == 0) std::this_thread::yield();
  // The mint is applied in memory and written, but not yet durable: a read
  // that would see it waits for the flush, and so does a later change.
  auto read = std::async(std::launch::async, [&] { return a->balances(); });
  auto second = std::async(std::launch::async, [&] { return a->mint_remote_lease(2, 5, 0); });
  EXPECT_TRUE(still_blocked(mint));
  EXPECT_TRUE(still_blocked(read));
  EXPECT_TRUE(still_blocked(second));
  gate.release.set_value(0);

  ASSERT_TRUE(mint.get());
  auto seen = read.get();
  ASSERT_TRUE(seen);
  EXPECT_GE(seen->armed, 10u);
  ASSERT_TRUE(second.get());
  EXPECT_EQ(*a->balances(), (CoordinatorBalances{kCap - 15, 15, 0, 0}));
}

TEST_F(GroupCommit, AFailedFlushFailsTheWaitersAndPoisons) {
  auto a = open();
  auto lease = *a->mint_remote_lease(1, 30, 0);
  FlushGate gate;
  env_.on_sync([&](WritableFile& real) { return gate.flush(real); });

  auto mint = std::async(std::launch::async, [&] { return a->mint_remote_lease(2, 10, 0); });
  while (gate.entered.load() == 0) std::this_thread::yield();
  auto read = std::async(std::launch::async, [&] { return a->balances(); });
  EXPECT_TRUE(still_blocked(read));
  gate.release.set_value(EIO);

  // The writer gets the journal's error, the reader Poisoned: neither is
  // told of a change that may not be on disk.
  auto failed = mint.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FederatedError::JournalIo(os_error_text(EIO)));
  EXPECT_EQ(read.get().error().kind, K::Poisoned);
  EXPECT_EQ(a->balances().error().kind, K::Poisoned);
  EXPECT_EQ(a->wal_tip().error().kind, K::Poisoned);
  EXPECT_EQ(a->mint_remote_lease(3, 1, 0).error().kind, K::Poisoned);
  EXPECT_TRUE(a->verify_remote_lease(lease, 0));  // lock-free operations still answer
}

TEST_F(GroupCommit, OneByOneFlushesUnderTheLock) {
  auto a = open();
  a->set_commit_pipeline(false);
  FlushGate gate;
  const uint64_t syncs_before = env_.syncs();
  env_.on_sync([&](WritableFile& real) { return gate.flush(real); });
  auto mint = std::async(std::launch::async, [&] { return a->mint_remote_lease(1, 10, 0); });
  while (gate.entered.load() == 0) std::this_thread::yield();
  gate.release.set_value(0);
  ASSERT_TRUE(mint.get());
  EXPECT_EQ(env_.syncs() - syncs_before, 1u);  // its own: nothing was left for a shared flush
  EXPECT_EQ(*a->balances(), (CoordinatorBalances{kCap - 10, 10, 0, 0}));
}

}  // namespace
}  // namespace vy

namespace vy {
namespace {

// What monitoring reads: changes counted once they are durable, the journal's
// appends and the records each flush covered, in both commit modes.
TEST_F(GroupCommit, StatsCountDurableChangesAndEveryRecordFlushed) {
  for (bool pipelined : {true, false}) {
    const std::string name = pipelined ? "grouped.wal" : "single.wal";
    auto a = open(name);
    a->set_commit_pipeline(pipelined);
    const uint64_t opened_size = file_bytes(path(name)).size();
    auto stats = std::make_shared<AuthorityStats>();
    a->set_stats(stats);
    EXPECT_EQ(stats->journal.size_bytes.load(), opened_size);

    run_sequence(*a);
    EXPECT_FALSE(a->mint_remote_lease(1, kCap + 1, 0));  // refused: nothing counted
    EXPECT_EQ(a->enroll_attested_node(1, filled(1), {}, 0).error().kind, K::InvalidConfiguration);

    EXPECT_EQ(stats->leases_minted.load(), 6u);
    EXPECT_EQ(stats->leases_reconciled_mac.load(), 1u);
    EXPECT_EQ(stats->leases_reconciled_attested.load(), 0u);
    EXPECT_EQ(stats->leases_forfeited.load(), 5u);  // one unreachable, four expired
    EXPECT_EQ(stats->enrollments_accepted.load(), 0u);
    EXPECT_EQ(stats->enrollments_refused[size_t(K::InvalidConfiguration)].load(), 1u);
    const JournalStats& j = stats->journal;
    EXPECT_EQ(j.appends.load(), 12u);
    const uint64_t size = file_bytes(path(name)).size();
    EXPECT_EQ(j.appended_bytes.load(), size - opened_size);
    EXPECT_EQ(j.size_bytes.load(), size);
    const auto per_flush = j.records_per_fsync.snapshot();
    EXPECT_EQ(per_flush.sum, 12u) << pipelined;
    EXPECT_EQ(j.fsync_ns.snapshot().count, per_flush.count) << pipelined;
  }
}

}  // namespace
}  // namespace vy
