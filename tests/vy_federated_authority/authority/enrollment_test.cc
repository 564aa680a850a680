// Challenges and attested enrollment against the synthetic TDX world, and
// enrollment racing with lease traffic on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "support/authority_peer.h"
#include "support/filled.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/authority/tdx_policy.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy {
namespace {

using K = FederatedError::Kind;

ByteArray<48> measurement(uint8_t v) {
  ByteArray<48> m;
  m.fill(v);
  return m;
}
using testing::filled;

const ByteArray<32> kSeal = filled(0x51);
const ByteArray<32> kKey = filled(0x62);

class Enrollment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new testing::TdxWorld(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  std::shared_ptr<TdxAdmissionPolicy> policy() const {
    auto p = std::make_shared<TdxAdmissionPolicy>();
    p->trusted_root_pem = world_->root_pem();
    p->collateral = std::make_shared<const PcsCollateralBundle>(world_->collateral());
    p->allowed_mrtds.insert(measurement(0xa1));
    return p;
  }
  std::shared_ptr<FederatedEpochAuthority> make(std::shared_ptr<TdxAdmissionPolicy> p = nullptr,
                                                const std::string& journal = "") {
    if (!p) p = policy();
    auto a = journal.empty() ? FederatedEpochAuthority::new_with_tdx_policy(kSeal, 1000, UINT64_MAX, kKey, p)
                             : FederatedEpochAuthority::open_with_journal(kSeal, 1000, UINT64_MAX, kKey, p, journal);
    EXPECT_TRUE(a) << a.error().to_string();
    return *a;
  }
  static Bytes quote(const ByteArray<32>& challenge, const ByteArray<32>& bound, uint8_t mrtd = 0xa1,
                     uint8_t rtmr2 = 0xb2) {
    testing::QuoteSpec s;
    s.report_data = build_report_data(challenge, bound);
    s.mrtd = measurement(mrtd);
    s.rtmr[2] = measurement(rtmr2);
    return world_->quote(s);
  }

  static testing::TdxWorld* world_;
};
testing::TdxWorld* Enrollment::world_ = nullptr;

TEST_F(Enrollment, ChallengesAdvanceTheSequenceAndReplaceEachOther) {
  auto a = make();
  auto c1 = *a->issue_enrollment_challenge(1);
  auto c2 = *a->issue_enrollment_challenge(1);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(c1, challenge_mac(kKey, kSeal, 1, 1, a->instance_nonce()));
  EXPECT_EQ(c2, challenge_mac(kKey, kSeal, 1, 2, a->instance_nonce()));
  // Only the second is accepted.
  auto first = a->enroll_attested_node(1, filled(1), quote(c1, filled(1)), world_->now());
  EXPECT_EQ(first.error().kind, K::AttestationRejected);
  EXPECT_EQ(a->enroll_attested_node(1, filled(1), quote(c2, filled(1)), world_->now()).error().kind,
            K::NoPendingChallenge);  // the failed attempt consumed c2

  // Staging the epoch seal does not advance the sequence.
  EXPECT_EQ(*a->stage_epoch_seal_challenge(2), kSeal);
  EXPECT_EQ(*a->issue_enrollment_challenge(3), challenge_mac(kKey, kSeal, 3, 3, a->instance_nonce()));
  auto staged = a->stage_epoch_seal_challenge(4);
  ASSERT_TRUE(a->enroll_attested_node(4, filled(4), quote(*staged, filled(4)), world_->now()));
}

TEST_F(Enrollment, RefusalsInOrder) {
  auto a = make();
  EXPECT_EQ(a->enroll_attested_node(1, filled(1), {}, world_->now()).error().kind, K::NoPendingChallenge);

  struct Case {
    uint8_t mrtd, rtmr2;
    FederatedError error;
  };
  auto p = policy();
  p->required_rtmrs[2] = measurement(0xb2);
  auto strict = make(p);
  const Case cases[] = {
      {0xee, 0xb2, FederatedError::of(K::DisallowedMrtd)},
      {0xa1, 0xee, FederatedError::DisallowedRtmr(2)},
  };
  for (const Case& c : cases) {
    auto ch = *strict->issue_enrollment_challenge(9);
    auto r = strict->enroll_attested_node(9, filled(9), quote(ch, filled(9), c.mrtd, c.rtmr2), world_->now());
    EXPECT_EQ(r.error(), c.error) << c.error.to_string();
  }

  // A bad P-256 key is refused before the challenge is touched.
  auto ch = *a->issue_enrollment_challenge(5);
  ByteArray<33> uncompressed{};
  uncompressed[0] = 0x04;
  EXPECT_EQ(a->enroll_attested_node_p256(5, uncompressed, {}, world_->now()).error().kind, K::InvalidNodePublicKey);
  ByteArray<33> off_curve;
  off_curve.fill(0xff);  // x above the field prime
  off_curve[0] = 0x02;
  EXPECT_EQ(a->enroll_attested_node_p256(5, off_curve, {}, world_->now()).error().kind, K::InvalidNodePublicKey);
  EXPECT_TRUE(a->enroll_attested_node(5, filled(5), quote(ch, filled(5)), world_->now()));

  // Without a policy nothing about enrollment works.
  auto plain = *FederatedEpochAuthority::create(kSeal, 10, 1, kKey);
  EXPECT_EQ(plain->enroll_attested_node(1, filled(1), {}, 0).error().kind, K::InvalidConfiguration);
}

TEST_F(Enrollment, P256NodeBindsItsKeyCommitmentAndReEnrollmentReplaces) {
  auto a = make();
  auto key = p256::SigningKey::from_scalar(filled(0x07));
  ASSERT_TRUE(key);
  const ByteArray<33> pub = key->public_key().compressed();
  auto ch = *a->issue_enrollment_challenge(2);
  auto node = a->enroll_attested_node_p256(2, pub, quote(ch, p256_pubkey_commitment(pub)), world_->now());
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ(node->node_pubkey, p256_pubkey_commitment(pub));
  EXPECT_EQ(node->p256_verifying_key, pub);
  EXPECT_TRUE(*a->node_uses_asymmetric_reporting(2));
  EXPECT_EQ(node->tcb_status, "UpToDate");

  // Re-enrolling with a plain key replaces the record.
  auto ch2 = *a->issue_enrollment_challenge(2);
  ASSERT_TRUE(a->enroll_attested_node(2, filled(2), quote(ch2, filled(2)), world_->now() + 1));
  auto nodes = *a->enrolled_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_FALSE(nodes[0].p256_verifying_key);
  EXPECT_EQ(nodes[0].enrolled_at_unix_secs, world_->now() + 1);
  EXPECT_FALSE(*a->node_uses_asymmetric_reporting(2));
}

// Enrollments of different nodes on several threads while other threads mint
// and reconcile: the ledger stays conserved and the journal replays to the
// same state.
TEST_F(Enrollment, ConcurrentEnrollmentAndLeaseTraffic) {
  testing::TempDir dir;
  std::string journal = dir.path() + "/ledger.wal";
  std::vector<EnrolledNode> nodes_before;
  CoordinatorBalances balances_before;
  {
    auto a = make(nullptr, journal);
    // Node 1000 serves the lease traffic.
    auto c0 = *a->issue_enrollment_challenge(1000);
    ASSERT_TRUE(a->enroll_attested_node(1000, filled(0xee), quote(c0, filled(0xee)), world_->now()));

    std::atomic<int> enrolled{0}, settled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          uint64_t node = static_cast<uint64_t>(t * 10 + i);
          auto c = a->issue_enrollment_challenge(node);
          ASSERT_TRUE(c);
          auto pub = filled(static_cast<uint8_t>(node));
          if (a->enroll_attested_node(node, pub, quote(*c, pub), world_->now())) ++enrolled;
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto lease = a->mint_remote_lease(1000, 4, 0);
          ASSERT_TRUE(lease);
          auto r = a->reconcile_signed_report(
              sign_terminal_report(a->node_report_key(1000), *lease, {1, 1, 0, 1, 1}));
          ASSERT_TRUE(r);
          ++settled;
          ASSERT_TRUE(*a->is_conserved());
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(enrolled.load(), 9);
    EXPECT_EQ(settled.load(), 50);
    EXPECT_TRUE(*a->is_conserved());
    nodes_before = *a->enrolled_nodes();
    balances_before = *a->balances();
  }
  auto b = make(nullptr, journal);
  EXPECT_EQ(*b->enrolled_nodes(), nodes_before);
  EXPECT_EQ(*b->balances(), balances_before);
  EXPECT_EQ(nodes_before.size(), 10u);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Anyone may ask for a challenge or try to enroll: none of that costs
// journal space. A successful enrollment leaves the two records it always
// left, the consumption and the node.
TEST_F(Enrollment, OnlyASuccessfulEnrollmentIsJournaled) {
  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  ByteArray<33> off_curve;
  off_curve.fill(0xff);
  off_curve[0] = 0x02;
  {
    auto a = make(nullptr, journal);
    const std::string opened = file_bytes(journal);
    for (uint64_t node = 1; node <= 50; ++node) ASSERT_TRUE(a->issue_enrollment_challenge(node));
    ASSERT_TRUE(a->stage_epoch_seal_challenge(51));
    EXPECT_EQ(a->enroll_attested_node(1, filled(1), as_bytes(std::string_view("garbage")), world_->now()).error().kind,
              K::AttestationRejected);
    auto ch = *a->issue_enrollment_challenge(2);
    EXPECT_EQ(a->enroll_attested_node(2, filled(2), quote(ch, filled(2), 0xee), world_->now()).error().kind,
              K::DisallowedMrtd);
    EXPECT_EQ(a->enroll_attested_node(1, filled(1), {}, world_->now()).error().kind, K::NoPendingChallenge);
    EXPECT_EQ(a->enroll_attested_node_p256(3, off_curve, {}, world_->now()).error().kind, K::InvalidNodePublicKey);
    EXPECT_EQ(file_bytes(journal), opened);
    EXPECT_EQ(a->wal_tip()->first, 1u);  // the header alone

    ch = *a->issue_enrollment_challenge(4);
    ASSERT_TRUE(a->enroll_attested_node(4, filled(4), quote(ch, filled(4)), world_->now()));
  }
  auto read = CoordinatorJournal::read_verified(journal, kSeal, kKey);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->events.size(), 2u);
  EXPECT_EQ(std::get<wal::ChallengeConsumed>(read->events[0]).node_id, 4u);
  EXPECT_EQ(std::get<wal::NodeEnrolled>(read->events[1]).node->node_id, 4u);
}

// Challenges live in the process that issued them: after a restart none is
// pending, and the restarted sequence yields other challenges.
TEST_F(Enrollment, ARestartForgetsChallengesAndNeverRepeatsThem) {
  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  ByteArray<32> before, nonce_before;
  {
    auto a = make(nullptr, journal);
    before = *a->issue_enrollment_challenge(1);
    nonce_before = a->instance_nonce();
  }
  auto b = make(nullptr, journal);
  EXPECT_NE(b->instance_nonce(), nonce_before);
  EXPECT_EQ(b->enroll_attested_node(1, filled(1), quote(before, filled(1)), world_->now()).error().kind,
            K::NoPendingChallenge);
  const ByteArray<32> after = *b->issue_enrollment_challenge(1);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, challenge_mac(kKey, kSeal, 1, 1, b->instance_nonce()));  // the same sequence number
  EXPECT_EQ(before, challenge_mac(kKey, kSeal, 1, 1, nonce_before));
  EXPECT_TRUE(b->enroll_attested_node(1, filled(1), quote(after, filled(1)), world_->now()));
}

// One challenge per node, at most kMaxPendingChallenges in all: a new node
// beyond the bound evicts the node whose challenge is the oldest, and
// asking again makes a node's challenge the newest.
TEST_F(Enrollment, PendingChallengesAreBoundedOldestFirst) {
  auto a = make();
  const uint64_t n = kMaxPendingChallenges;
  for (uint64_t node = 1; node <= n; ++node) ASSERT_TRUE(a->issue_enrollment_challenge(node));
  ASSERT_TRUE(a->issue_enrollment_challenge(1));      // node 1 is now the newest
  ASSERT_TRUE(a->issue_enrollment_challenge(n + 1));  // evicts node 2
  auto pending = [&](uint64_t node) {
    // An attempt without a challenge is refused before the quote is read.
    return a->enroll_attested_node(node, filled(1), {}, world_->now()).error().kind != K::NoPendingChallenge;
  };
  EXPECT_FALSE(pending(2));
  EXPECT_TRUE(pending(1));
  EXPECT_TRUE(pending(3));
  EXPECT_TRUE(pending(n));
  EXPECT_TRUE(pending(n + 1));
  auto size = testing::AuthorityPeer::with_state(
      *a, [](FederatedState& s) -> FedResult<size_t> { return s.pending_challenges.size(); });
  EXPECT_EQ(*size, n - 4);  // four consumed by the probes above
}

// Journals of earlier versions hold a record for every challenge issued and
// consumed; they replay as they always did, and enrollment goes on from them.
TEST_F(Enrollment, JournaledChallengesOfEarlierVersionsReplay) {
  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  const ByteArray<32> c5 = filled(0xc5), c6 = filled(0xc6);
  {
    auto opened = CoordinatorJournal::open_or_create(journal, kSeal, 1000, UINT64_MAX, kKey);
    ASSERT_TRUE(opened);
    for (const WalEvent& e : std::vector<WalEvent>{wal::ChallengeIssued{5, encode_hex(c5), 9},
                                                    wal::ChallengeIssued{6, encode_hex(c6), 10},
                                                    wal::ChallengeConsumed{6}})
      ASSERT_TRUE(opened->journal.append(e));
  }
  {
    auto a = make(nullptr, journal);
    auto seq = testing::AuthorityPeer::with_state(*a, [](FederatedState& s) -> FedResult<uint64_t> {
      return s.next_challenge_seq;
    });
    EXPECT_EQ(*seq, 10u);
    EXPECT_EQ(a->enroll_attested_node(6, filled(6), quote(c6, filled(6)), world_->now()).error().kind,
              K::NoPendingChallenge);
    ASSERT_TRUE(a->enroll_attested_node(5, filled(5), quote(c5, filled(5)), world_->now()));
    EXPECT_EQ(*a->issue_enrollment_challenge(7), challenge_mac(kKey, kSeal, 7, 10, a->instance_nonce()));
  }
  // The enrollment journaled the consumption: the old challenge stays spent.
  auto b = make(nullptr, journal);
  EXPECT_EQ(b->enroll_attested_node(5, filled(5), quote(c5, filled(5)), world_->now()).error().kind,
            K::NoPendingChallenge);
  EXPECT_EQ(b->enrolled_nodes()->size(), 1u);
}

}  // namespace
}  // namespace vy
