// Attested reconciliation: P-256 nodes come into being the way recovery
// brings them back, through NodeEnrolled records replayed from a journal.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/p256.h"
#include "support/authority_peer.h"
#include "support/bundle_fixtures.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy {
namespace {

using K = FederatedError::Kind;

const ByteArray<32> kKey = [] {
  ByteArray<32> a;
  a.fill(0x42);
  return a;
}();

WalEnrolledNode wal_node(uint64_t id, std::optional<ByteArray<33>> p256) {
  EnrolledNode n;
  n.node_id = id;
  n.node_pubkey = p256 ? p256_pubkey_commitment(*p256) : testing::fixture_digest(9, id);
  n.p256_verifying_key = p256;
  n.tcb_status = n.tdx_module_status = n.qe_identity_status = "UpToDate";
  n.enrolled_at_unix_secs = 1750000000;
  return to_wal_enrolled_node(n);
}

class AttestedReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    seal_ = testing::fixture_epoch_seal(3);
    path_ = dir_.path() + "/ledger.wal";
    node_key_ = std::make_unique<p256::SigningKey>(*p256::SigningKey::from_scalar(testing::fixture_digest(5, 5)));
    ByteArray<33> bad_key{};
    bad_key[0] = 0x04;
    auto opened = CoordinatorJournal::open_or_create(path_, seal_, 1000, UINT64_MAX, kKey);
    ASSERT_TRUE(opened);
    // Node 1: P-256; node 2: plain key; node 3: a stored key that is no point.
    ASSERT_TRUE(opened->journal.append(wal::NodeEnrolled{wal_node(1, node_key_->public_key().compressed())}));
    ASSERT_TRUE(opened->journal.append(wal::NodeEnrolled{wal_node(2, std::nullopt)}));
    WalEnrolledNode broken = wal_node(3, std::nullopt);
    broken.p256_verifying_key_hex = encode_hex(bad_key);
    ASSERT_TRUE(opened->journal.append(wal::NodeEnrolled{broken}));
  }

  std::shared_ptr<FederatedEpochAuthority> open() {
    auto a = FederatedEpochAuthority::open_with_journal(seal_, 1000, UINT64_MAX, kKey, nullptr, path_);
    EXPECT_TRUE(a) << a.error().to_string();
    return a ? *a : nullptr;
  }

  // A signed report for `lease` whose bundle proves the mints in `shape`.
  AttestedReport report_for(const RemoteLease& lease, const testing::FixtureChain& chain, NodeBalances b) {
    AttestedReport r;
    r.epoch_seal = seal_;
    r.lease_id = lease.lease_id;
    r.node_id = lease.node_id;
    r.lease_cap = lease.lease_cap;
    r.balances = b;
    r.witness_anchor = chain.anchor;
    EXPECT_TRUE(sign_attested_report(*node_key_, r));
    return r;
  }

  testing::TempDir dir_;
  std::string path_;
  ByteArray<32> seal_;
  std::unique_ptr<p256::SigningKey> node_key_;
};

TEST_F(AttestedReconcile, SettlesOnceAndSurvivesARestart) {
  auto a = open();
  EXPECT_TRUE(*a->node_uses_asymmetric_reporting(1));
  auto lease = *a->mint_remote_lease(1, 20, 0);
  auto chain = testing::build_fixture_chain(seal_, {2, 0, 3});  // 5 mints and a held turn
  auto report = report_for(lease, chain, {10, 2, 1, 5, 2});

  // A MAC report for this node is refused even with the right key.
  EXPECT_EQ(a->reconcile_signed_report(sign_terminal_report(a->node_report_key(1), lease, {20, 0, 0, 0, 0}))
                .error()
                .kind,
            K::AsymmetricSignatureRequired);

  auto greedy = report_for(lease, chain, {9, 2, 1, 6, 2});
  EXPECT_EQ(a->reconcile_attested_report(greedy, chain.bundle).error(), FederatedError::WitnessMintCountMismatch(6, 5));
  EXPECT_EQ(*a->active_lease_count(), 1u);  // the lease stays open

  auto s = a->reconcile_attested_report(report, chain.bundle);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(*s, (Settlement{12, 5, 3}));
  EXPECT_EQ(a->reconcile_attested_report(report, chain.bundle).error().kind, K::UnknownOrClosedLease);
  auto before = *a->balances();
  a.reset();
  auto b = open();
  EXPECT_EQ(*b->balances(), before);
  EXPECT_EQ(*b->active_lease_count(), 0u);
}

TEST_F(AttestedReconcile, RefusalsInOrder) {
  auto a = open();
  auto lease1 = *a->mint_remote_lease(1, 20, 0);
  auto lease2 = *a->mint_remote_lease(2, 20, 0);
  auto lease3 = *a->mint_remote_lease(3, 20, 0);
  auto chain = testing::build_fixture_chain(seal_, {4});
  const NodeBalances b{16, 0, 0, 4, 0};

  struct Case {
    std::string name;
    AttestedReport report;
    FederatedError error;
  };
  std::vector<Case> cases;
  auto good = report_for(lease1, chain, b);
  {
    auto r = good;
    r.witness_anchor.epoch_seal = testing::fixture_epoch_seal(4);
    cases.push_back({"anchor of another epoch", r, FederatedError::of(K::EpochMismatch)});
  }
  {
    auto r = good;
    r.epoch_seal = testing::fixture_epoch_seal(4);
    cases.push_back({"report of another epoch", r, FederatedError::of(K::EpochMismatch)});
  }
  {
    auto r = good;
    r.lease_id = 99;
    cases.push_back({"unknown lease", r, FederatedError::of(K::UnknownOrClosedLease)});
  }
  {
    auto r = good;
    r.node_id = 2;
    cases.push_back({"other node", r, FederatedError::of(K::NodeMismatch)});
  }
  {
    auto r = good;
    r.lease_cap = 21;
    cases.push_back({"other cap", r, FederatedError::of(K::CapMismatch)});
  }
  cases.push_back({"node without P-256 key", report_for(lease2, chain, b), FederatedError::of(K::AttestationRequired)});
  cases.push_back({"stored key no point", report_for(lease3, chain, b), FederatedError::of(K::InvalidNodePublicKey)});
  {
    auto r = good;
    std::fill(r.report_ecdsa_sig.begin(), r.report_ecdsa_sig.begin() + 32, 0);  // r = 0
    cases.push_back({"r = 0", r, FederatedError::of(K::InvalidSignature)});
  }
  {
    auto r = good;
    r.balances.reserved = 1;  // signed over other balances
    r.balances.available = 15;
    cases.push_back({"altered balances", r, FederatedError::of(K::InvalidSignature)});
  }
  for (const Case& c : cases) {
    auto r = a->reconcile_attested_report(c.report, chain.bundle);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().to_string();
  }
  // A bundle that does not prove the anchor.
  auto other = testing::build_fixture_chain(seal_, {3, 1});
  auto r = a->reconcile_attested_report(good, other.bundle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::WitnessVerificationFailed);
  EXPECT_EQ(r.error().text.rfind("witness rejected: ", 0), 0u) << r.error().text;
  EXPECT_EQ(*a->active_lease_count(), 3u);
  EXPECT_TRUE(a->reconcile_attested_report(good, chain.bundle));
}

// The proof is checked without the state lock; the state is looked at again
// before settling, and a change in between decides the outcome as it would
// have had the check started after it.
TEST_F(AttestedReconcile, TheProofIsCheckedOutsideTheLock) {
  auto a = open();
  auto lease = *a->mint_remote_lease(1, 20, 0);
  auto chain = testing::build_fixture_chain(seal_, {4});
  auto good = report_for(lease, chain, {16, 0, 0, 4, 0});
  auto greedy = report_for(lease, chain, {15, 0, 0, 5, 0});

  // Other operations proceed meanwhile (with the lock held this would
  // deadlock on the same thread).
  testing::AuthorityPeer::after_proof_check(*a, [&] { ASSERT_TRUE(a->mint_remote_lease(7, 1, 0)); });
  EXPECT_EQ(a->reconcile_attested_report(greedy, chain.bundle).error(), FederatedError::WitnessMintCountMismatch(5, 4));

  // The lease closed meanwhile: the state's error wins over the proof's.
  for (const NodeBalances& b : {good.balances, greedy.balances}) {
    auto closing = *a->mint_remote_lease(1, 20, 0);
    testing::AuthorityPeer::after_proof_check(*a, [&] { ASSERT_TRUE(a->forfeit_unreachable_lease(closing.lease_id)); });
    EXPECT_EQ(a->reconcile_attested_report(report_for(closing, chain, b), chain.bundle).error().kind,
              K::UnknownOrClosedLease)
        << b.spent;
  }

  // The node's key changed meanwhile: the signature is judged with the key
  // on record at the second look.
  auto other_key = p256::SigningKey::from_scalar(testing::fixture_digest(6, 6))->public_key().compressed();
  testing::AuthorityPeer::after_proof_check(*a, [&] {
    ASSERT_TRUE(testing::AuthorityPeer::with_state(*a, [&](FederatedState& s) -> FedResult<void> {
      s.enrolled_nodes.at(1).p256_verifying_key = other_key;
      return {};
    }));
  });
  EXPECT_EQ(a->reconcile_attested_report(good, chain.bundle).error().kind, K::InvalidSignature);

  testing::AuthorityPeer::after_proof_check(*a, nullptr);
  auto fresh = *a->mint_remote_lease(1, 20, 0);
  EXPECT_EQ(a->reconcile_attested_report(report_for(fresh, chain, good.balances), chain.bundle).error().kind,
            K::InvalidSignature);  // still the other key on record
  EXPECT_EQ(*a->active_lease_count(), 3u);  // `lease`, the mint for node 7 and `fresh`
}

}  // namespace
}  // namespace vy
