// The authority over a journal: replay after a restart, failing closed after
// a failed append, and the replay rules for each event.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/os.h"

#include "support/authority_peer.h"
#include "support/filled.h"

#include <filesystem>

#include "base/hex.h"
#include "vy_federated_authority/authority/authority.h"

namespace vy {
namespace {

using K = FederatedError::Kind;

using testing::filled;
const ByteArray<32> kSeal = filled(0x31);
const ByteArray<32> kKey = filled(0x42);
constexpr uint64_t kExpiry = 5'000;

class AuthorityJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; remove_all clears what an earlier
    // run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("vy-authj-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "ledger.wal").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FedResult<std::shared_ptr<FederatedEpochAuthority>> open(uint64_t cap = 100) {
    return FederatedEpochAuthority::open_with_journal(kSeal, cap, kExpiry, kKey, nullptr, path_);
  }
  // Writes raw events after the header, as an earlier process would have.
  void write_events(const std::vector<WalEvent>& events, uint64_t cap = 100) {
    // `opened` closes the journal when this helper returns, so a test can then call open() on the
    // same path without getting JournalBusy.
    auto opened = CoordinatorJournal::open_or_create(path_, kSeal, cap, kExpiry, kKey);
    ASSERT_TRUE(opened);
    for (const auto& e : events) ASSERT_TRUE(opened->journal.append(e));
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(AuthorityJournal, RestartReplaysTheSameState) {
  {
    auto a = *open();
    auto l1 = *a->mint_remote_lease(1, 30, 0);
    auto l2 = *a->mint_remote_lease(2, 20, 0);
    ASSERT_TRUE(a->mint_remote_lease(3, 10, 0));
    ASSERT_TRUE(a->reconcile_signed_report(sign_terminal_report(a->node_report_key(1), l1, {5, 5, 5, 10, 5})));
    ASSERT_TRUE(a->forfeit_unreachable_lease(l2.lease_id));
    auto tip = *a->wal_tip();
    EXPECT_EQ(tip.first, 6u);  // header + 5 events
  }
  auto b = open();
  ASSERT_TRUE(b);
  auto& a = *b;
  // Minting 30, 20 and 10 leaves 40 available and 60 armed. The report for 30 releases 5 + 5
  // (available and reserved), spends 10 and retains 5 + 5 (armed and retained); the forfeit moves
  // the whole 20 to retained. That gives 50 available, 10 armed, 10 spent and 30 retained.
  EXPECT_EQ(*a->balances(), (CoordinatorBalances{50, 10, 10, 30}));
  EXPECT_EQ(*a->active_lease_count(), 1u);
  EXPECT_TRUE(*a->is_conserved());
  auto next = a->mint_remote_lease(4, 1, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->lease_id, 4u);  // one past the last minted id
  EXPECT_EQ(a->forfeit_unreachable_lease(2).error().kind, K::UnknownOrClosedLease);
  EXPECT_TRUE(a->forfeit_unreachable_lease(3));
}

TEST_F(AuthorityJournal, BadParametersTouchNoFile) {
  auto r = FederatedEpochAuthority::open_with_journal(ByteArray<32>{}, 100, kExpiry, kKey, nullptr, path_);
  EXPECT_EQ(r.error().kind, K::InvalidConfiguration);
  // The parameters are checked before the journal is opened, so a refused configuration leaves no
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(AuthorityJournal, ASecondAuthorityOnTheSameFileIsBusy) {
  auto a = open();
  ASSERT_TRUE(a);
  EXPECT_EQ(open().error().kind, K::JournalBusy);
  a->reset();
  EXPECT_TRUE(open());
}

TEST_F(AuthorityJournal, HeaderMismatchIsRefusedBeforeReplay) {
  { ASSERT_TRUE(open(100)); }
  EXPECT_EQ(open(101).error(), FederatedError::JournalCorrupted("WAL header does not match coordinator configuration"));
}

TEST_F(AuthorityJournal, ReplayRules) {
  std::string c1 = encode_hex(filled(0xc1)), c2 = encode_hex(filled(0xc2));
  // Number 8 was never pending, yet replay accepts its ChallengeConsumed without an error.
  write_events({wal::ChallengeIssued{9, c1, 7}, wal::ChallengeIssued{9, c2, 3}, wal::ChallengeConsumed{8},
                wal::LeaseMinted{1, 9, 60}, wal::LeaseReconciled{1, {10, 0, 0, 40, 10}}});
  auto a = open();
  ASSERT_TRUE(a) << a.error().to_string();
  // The pointer leaves the lock so that the checks below can read the state directly. It stays
  // valid only while `a` holds the authority.
  auto state = testing::AuthorityPeer::with_state(**a, [](FederatedState& s) -> FedResult<FederatedState*> { return &s; });
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->next_challenge_seq, 7u);  // the larger value wins
  ASSERT_NE((*state)->pending_challenges.find(9), nullptr);
  EXPECT_EQ(*(*state)->pending_challenges.find(9), filled(0xc2));  // the later challenge
  EXPECT_EQ(*(*a)->balances(), (CoordinatorBalances{50, 0, 40, 10}));
}

TEST_F(AuthorityJournal, ReplayRefusesEventsThatDoNotAddUp) {
  struct Case {
    std::vector<WalEvent> events;
    FederatedError error;
  };
  // 101 exceeds the cap of 100. Id UINT64_MAX overflows because the next id must be one past it. A
  // report adding up to 1 cannot settle a lease of 10. The extra Header follows the one
  // open_or_create already wrote, and "zz" is refused for its length, not its digits.
  const Case cases[] = {
      {{wal::LeaseForfeited{3}}, FederatedError::JournalCorrupted("forfeit for unknown lease in WAL")},
      {{wal::LeaseReconciled{3, {}}}, FederatedError::JournalCorrupted("reconcile for unknown lease in WAL")},
      {{wal::LeaseMinted{1, 1, 101}}, FederatedError::Accounting(accounting::Error::InsufficientAvailable)},
      {{wal::LeaseMinted{UINT64_MAX, 1, 1}}, FederatedError::Accounting(accounting::Error::ArithmeticOverflow)},
      {{wal::LeaseMinted{1, 1, 10}, wal::LeaseReconciled{1, {1, 0, 0, 0, 0}}},
       FederatedError::Accounting(accounting::Error::InvalidState)},
      {{wal::Header{1, encode_hex(kSeal), 100, kExpiry}}, FederatedError::JournalCorrupted("duplicate header in WAL")},
      {{wal::ChallengeIssued{1, "zz", 2}}, FederatedError::JournalCorrupted("unexpected hex length in WAL")},
  };
  for (const Case& c : cases) {
    // Without a new journal, the events of the previous case would be replayed first.
    std::filesystem::remove(path_);
    write_events(c.events);
    auto a = open();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error) << c.error.to_string();
  }
}

// Makes the next write past the current size fail with EFBIG.
class FileSizeCap {
 public:
  explicit FileSizeCap(const std::string& path) {
    // Writing past the limit raises SIGXFSZ, whose default action ends the process; once ignored,
    // write returns EFBIG instead. The signal stays ignored after the destructor.
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    struct stat st {};
    stat(path.c_str(), &st);
    rlimit cap = saved_;
    // Only the soft limit drops, so the destructor can raise it again. It holds for the whole
    // process: while this object lives, other files cannot grow past this size either.
    cap.rlim_cur = static_cast<rlim_t>(st.st_size);
    setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(AuthorityJournal, AFailedAppendFailsClosedUntilReopened) {
  auto a = *open();
  auto lease = *a->mint_remote_lease(1, 30, 0);
  {
    FileSizeCap cap(path_);
    auto failed = a->mint_remote_lease(2, 10, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, K::JournalIo);
  }
  // Every locked operation, reads included, now answers Poisoned; the
  // cause is kept for diagnostics.
  EXPECT_EQ(a->poison_cause(), "journal append failed: JournalIo(\"" + os_error_text(EFBIG) + "\")");
  EXPECT_EQ(a->balances().error().kind, K::Poisoned);
  EXPECT_EQ(a->is_conserved().error().kind, K::Poisoned);
  EXPECT_EQ(a->active_lease_count().error().kind, K::Poisoned);
  EXPECT_EQ(a->wal_tip().error().kind, K::Poisoned);
  EXPECT_EQ(a->forfeit_unreachable_lease(lease.lease_id).error().kind, K::Poisoned);
  // The lock-free operations keep answering.
  EXPECT_TRUE(a->verify_remote_lease(lease, 0));
  // The journal must be let go first; opening it while `a` lives would answer JournalBusy.
  a.reset();
  // Reopening rebuilds exactly what was durably written.
  auto b = *open();
  // Only the mint of 30 is replayed. The failed mint of 10 moves no balance and uses up no id, so
  // the next lease gets 2.
  EXPECT_EQ(*b->balances(), (CoordinatorBalances{70, 30, 0, 0}));
  EXPECT_EQ(b->mint_remote_lease(2, 10, 0)->lease_id, 2u);
}

}  // namespace
}  // namespace vy
