// Report building: the anchor a bundle ends in, the balances declared
// around its mints, and the signature the coordinator will check.
#include <gtest/gtest.h>

#include "support/bundle_fixtures.h"
#include "vy_worker/report.h"

namespace vy::worker {
namespace {

// Builds reports from fixture chains and checks the declared balances, the anchor and the
// signature without a coordinator. node_key() and lease_for() supply a fixed signer and a lease
// for node 9, whose seal must be the one the chain was built on.
p256::SigningKey node_key() {
  ByteArray<32> scalar{};
  scalar[31] = 7;
  return *p256::SigningKey::from_scalar(scalar);
}

RemoteLease lease_for(const Digest32& seal, uint64_t cap) {
  RemoteLease l;
  l.epoch_seal = seal;
  l.lease_id = 4;
  l.node_id = 9;
  l.lease_cap = cap;
  l.expiry_ns = 1;
  return l;
}

TEST(BundleTipAnchor, MatchesTheChainItWasBuiltFrom) {
  auto seal = testing::fixture_epoch_seal();
  // The empty batch in the middle checks that it does not upset the anchor of those after it.
  auto chain = testing::build_fixture_chain(seal, {3, 0, 64, 1});
  EXPECT_EQ(bundle_tip_anchor(chain.bundle, seal), chain.anchor);
  // With no batches the tip is the epoch's starting anchor.
  EXPECT_EQ(bundle_tip_anchor(ProofBundle{}, seal), genesis_anchor(seal));
}

TEST(BuildAttestedReport, SpentIsTheBundlesMintsAndTheRestIsReturned) {
  auto seal = testing::fixture_epoch_seal();
  auto chain = testing::build_fixture_chain(seal, {3, 0, 2});
  auto key = node_key();
  auto report = build_attested_report(key, lease_for(seal, 20), chain.bundle, {1, 2, 3});
  ASSERT_TRUE(report) << report.error();
  // Spent is 3 + 0 + 2 = 5. Together with 1 + 2 + 3 that makes 11 of the cap of 20, leaving 9 to
  // return.
  EXPECT_EQ(report->balances, (NodeBalances{9, 1, 2, 5, 3}));
  EXPECT_EQ(report->witness_anchor, chain.anchor);
  EXPECT_EQ(report->lease_id, 4u);
  EXPECT_TRUE(verify_attested_report_signature(key.public_key().compressed(), *report));
}

TEST(BuildAttestedReport, RefusesBalancesBeyondTheCapAndBrokenBundles) {
  auto seal = testing::fixture_epoch_seal();
  auto chain = testing::build_fixture_chain(seal, {3});
  auto key = node_key();
  // 3 spent and 2 retained make 5, one above the cap.
  auto over = build_attested_report(key, lease_for(seal, 4), chain.bundle, {0, 0, 2});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "BALANCES_EXCEED_LEASE_CAP: spent 3 + reserved 0 + armed 0 + retained 2 > cap 4");
  // Counts near the top of u64 must not wrap below the cap.
  auto wrap = build_attested_report(key, lease_for(seal, 4), chain.bundle, {UINT64_MAX, 0, 0});
  ASSERT_FALSE(wrap);

  auto broken = chain.bundle;
  broken.batches[0].leaves[1].prestate[0] ^= 1;
  // A cap of 10 leaves ample room, so the altered leaf is the cause of the refusal.
  auto rejected = build_attested_report(key, lease_for(seal, 10), broken, {});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "BUNDLE_REJECTED: witness rejected: MerkleMismatch");
}

}  // namespace
}  // namespace vy::worker
