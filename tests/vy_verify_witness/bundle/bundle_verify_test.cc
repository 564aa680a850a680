/*
 * Drives verify_bundle, which checks a chain of commitment batches and their Merkle proofs against
 * an anchor and yields either four totals or a BundleError. The table cases start from a chain
 * made by build_fixture_chain, damage it, and compare the rendered error text, so they pin which
 * fault is reported first as well as the refusal itself. Chains with valid proofs but repeated
 * turns or capabilities come from BundleWriter, because the writer accepts repeats that the
 * verifier must refuse. Bundle and anchor travel together in a FixtureChain and have to describe
 * the same chain, or verification ends in TerminalMismatch.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/bundle_fixtures.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy {
namespace {

using testing::build_fixture_chain;
using testing::FixtureChain;
using testing::fixture_epoch_seal;
using testing::held_leaf;
using testing::mint_leaf;
using testing::mint_leaves;

// The expectation is non-fatal, so an accepted bundle still reaches the return. The guard there
// avoids calling error() on a result that holds a value, and the word accepted then fails the
// caller's comparison as well.
std::string error_text(const std::expected<VerifiedBundle, BundleError>& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? "accepted" : r.error().to_string();
}

// Batches: 3 mints, held, 64 mints, 1 mint, held, 2 mints, 5 mints.
FixtureChain sample() { return build_fixture_chain(fixture_epoch_seal(), {3, 0, 64, 1, 0, 2, 5}); }

TEST(BundleVerify, AcceptsChainAndCounts) {
  FixtureChain c = sample();
  auto r = verify_bundle(c.bundle, c.anchor);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The mints add up to 3 + 64 + 1 + 2 + 5 = 75. The two held batches carry one leaf apiece, which
  // makes 77 leaves in 7 batches.
  EXPECT_EQ(*r, (VerifiedBundle{7, 77, 75, 2}));
}

TEST(BundleVerify, HeldOnlyChain) {
  FixtureChain c = build_fixture_chain(fixture_epoch_seal(), {0, 0, 0, 0});
  auto r = verify_bundle(c.bundle, c.anchor);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // A held batch still has a leaf, so four of them give 4 leaves, 0 mints and 4 held turns.
  EXPECT_EQ(*r, (VerifiedBundle{4, 4, 0, 4}));
}

TEST(BundleVerify, EmptyBundleOnlyForGenesis) {
  ProofBundle empty;
  TrustedAnchor g = genesis_anchor(fixture_epoch_seal());
  auto r = verify_bundle(empty, g);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (VerifiedBundle{0, 0, 0, 0}));
  // Zero batches match a genesis anchor. Raising the anchor's count to 1 shows that an empty
  // bundle cannot stand in for a chain that already has history.
  g.batch_count = 1;
  EXPECT_EQ(error_text(verify_bundle(empty, g)), "witness rejected: TerminalMismatch");
}

// The prefix separates faults in the bundle's shape from faults in the commitments. Other tests
// here compare whole strings, so a change of wording breaks them too.
TEST(BundleVerify, ErrorTexts) {
  EXPECT_EQ(BundleError::format(kBundleVersionOrLimit).to_string(), "witness format: version or batch limit");
  EXPECT_EQ(BundleError::format(kBundleCardinality).to_string(), "witness format: leaf/proof cardinality");
  EXPECT_EQ(BundleError::of(CommitmentError::DuplicateTurn).to_string(), "witness rejected: DuplicateTurn");
}

TEST(BundleVerify, BatchLimit) {
  // 4097 batches are refused before any is looked at; 4096 are examined (the
  // first default batch fails on its zero epoch seal).
  const TrustedAnchor anchor = genesis_anchor(fixture_epoch_seal());
  ProofBundle b;
  b.batches.resize(4097);
  EXPECT_EQ(error_text(verify_bundle(b, anchor)), "witness format: version or batch limit");
  // Shrinking by one batch moves the count to the largest permitted value, so the error changes
  // from the limit to the first batch's content.
  b.batches.resize(4096);
  EXPECT_EQ(error_text(verify_bundle(b, anchor)), "witness rejected: InvalidEpoch");
}

TEST(BundleVerify, FaultsInOrder) {
  struct Case {
    const char* name;
    std::function<void(FixtureChain&)> edit;
    const char* want;
  };
  // Indices refer to sample(): batches 0 to 6 hold 3 mints, one held leaf, 64 mints, 1 mint, one
  // held leaf, 2 mints and 5 mints. An edit must stay within those sizes.
  const Case cases[] = {
      {"version 2", [](FixtureChain& c) { c.bundle.format_version = 2; }, "witness format: version or batch limit"},
      {"version before cardinality",
       [](FixtureChain& c) {
         // Two faults at once: the version is reported, so it is checked before the leaf and proof
         // counts are compared.
         c.bundle.format_version = 0;
         c.bundle.batches[0].proofs.pop_back();
       },
       "witness format: version or batch limit"},
      {"65 leaves and 65 proofs",
       [](FixtureChain& c) {
         // Batch 2 is already at 64 leaves. Adding a leaf and a proof keeps both counts equal at
         // 65, so the refusal must come from the size bound and not from a difference between
         // them.
         auto& b = c.bundle.batches[2];
         b.leaves.push_back(mint_leaf(9999));
         b.proofs.push_back(b.proofs.back());
       },
       "witness format: leaf/proof cardinality"},
      {"3 leaves and 2 proofs", [](FixtureChain& c) { c.bundle.batches[0].proofs.pop_back(); },
       "witness format: leaf/proof cardinality"},
      {"cardinality in a later batch after a bad proof",
       [](FixtureChain& c) {
         // The bad sibling in batch 1 is reported although batch 6 has a missing proof, so counts
         // are checked batch by batch during the walk and not in a pass up front.
         c.bundle.batches[1].proofs[0].siblings[2][0] ^= 1;
         c.bundle.batches[6].proofs.pop_back();
       },
       "witness rejected: MerkleMismatch"},
      {"no leaves and no proofs",
       [](FixtureChain& c) {
         c.bundle.batches[3].leaves.clear();
         c.bundle.batches[3].proofs.clear();
       },
       "witness rejected: EmptyBatch"},
      {"no leaves but a zero turn",
       [](FixtureChain& c) {
         // The batch is empty as in the case before, yet the zero turn is what gets reported: the
         // header's turn is examined ahead of the leaf count.
         c.bundle.batches[3].leaves.clear();
         c.bundle.batches[3].proofs.clear();
         c.bundle.batches[3].header.turn_commitment = {};
       },
       "witness rejected: InvalidTurn"},
      {"header version", [](FixtureChain& c) { c.bundle.batches[4].header.format_version = 2; },
       "witness rejected: InvalidVersion"},
      {"proof index", [](FixtureChain& c) { std::swap(c.bundle.batches[2].proofs[0], c.bundle.batches[2].proofs[1]); },
       "witness rejected: ProofIndex"},
      {"bad proof at 5 wins over broken link at 2",
       [](FixtureChain& c) {
         // The link fault sits in an earlier batch but loses, so the proofs of later batches are
         // checked before the links between batches are walked.
         c.bundle.batches[2].header.previous_batch[0] ^= 1;
         c.bundle.batches[5].proofs[1].siblings[0][0] ^= 1;
       },
       "witness rejected: MerkleMismatch"},
      {"broken link", [](FixtureChain& c) { c.bundle.batches[2].header.previous_batch[0] ^= 1; },
       "witness rejected: PreviousBatchMismatch"},
      {"missing batch", [](FixtureChain& c) { c.bundle.batches.erase(c.bundle.batches.begin() + 3); },
       "witness rejected: SequenceMismatch"},
      {"anchor mint count", [](FixtureChain& c) { c.anchor.mint_count += 1; }, "witness rejected: TerminalMismatch"},
      {"anchor of another epoch", [](FixtureChain& c) { c.anchor.epoch_seal = fixture_epoch_seal(5); },
       "witness rejected: EpochMismatch"},
      {"anchor seal zero", [](FixtureChain& c) { c.anchor.epoch_seal = {}; }, "witness rejected: InvalidEpoch"},
      {"truncated", [](FixtureChain& c) { c.bundle.batches.pop_back(); }, "witness rejected: TerminalMismatch"},
  };
  // A fresh chain for each case keeps one edit from leaking into the next.
  for (const Case& c : cases) {
    FixtureChain chain = sample();
    c.edit(chain);
    EXPECT_EQ(error_text(verify_bundle(chain.bundle, chain.anchor)), c.want) << c.name;
  }
}

// Self-consistent batches (each passes its proofs) that break the chain:
// the cases the chain walk inside verify_bundle must catch on its own.
TEST(BundleVerify, ChainFaultsWithValidProofs) {
  const Digest32 seal = fixture_epoch_seal();
  // The anchor comes from the same writer as the bundle, so the totals agree and a
  // TerminalMismatch cannot hide the fault under test. The append expectation also records that
  // the writer itself takes the repeated turn or capability.
  auto build = [&](std::vector<std::pair<Digest32, std::vector<CommitmentLeaf>>> batches) {
    BundleWriter w(seal);
    for (auto& [turn, leaves] : batches) EXPECT_TRUE(w.append(turn, std::move(leaves)).has_value());
    FixtureChain out;
    out.anchor = w.anchor();
    out.bundle = w.take_bundle();
    return out;
  };
  // The leaf ranges do not overlap, which leaves the reuse of turn 1 in the third batch as the one
  // repeat.
  FixtureChain dup_turn = build({{testing::fixture_turn(1), mint_leaves(0, 2)},
                                 {testing::fixture_turn(2), mint_leaves(2, 2)},
                                 {testing::fixture_turn(1), mint_leaves(4, 2)}});
  EXPECT_EQ(error_text(verify_bundle(dup_turn.bundle, dup_turn.anchor)), "witness rejected: DuplicateTurn");

  std::vector<CommitmentLeaf> again = mint_leaves(10, 3);
  // The third leaf takes the capability of leaf 0 from the first batch. A held batch lies between
  // the two, so the duplicate search has to span the whole chain and not just neighbouring
  // batches.
  again[2].capability_commitment = mint_leaf(0).capability_commitment;
  FixtureChain dup_cap = build({{testing::fixture_turn(1), mint_leaves(0, 2)},
                                {testing::fixture_turn(2), {held_leaf(5)}},
                                {testing::fixture_turn(3), again}});
  EXPECT_EQ(error_text(verify_bundle(dup_cap.bundle, dup_cap.anchor)), "witness rejected: DuplicateCapability");

  // A chain of another epoch whose batches are all well formed.
  FixtureChain other = build_fixture_chain(fixture_epoch_seal(9), {2, 0});
  // Counts and terminal values stay those of the other chain; the seal alone is swapped, so
  // nothing but the epoch comparison can refuse it.
  TrustedAnchor mine = other.anchor;
  mine.epoch_seal = seal;
  EXPECT_EQ(error_text(verify_bundle(other.bundle, mine)), "witness rejected: EpochMismatch");

  // Both checks agree with the full chain walk.
  for (const FixtureChain* c : {&dup_turn, &dup_cap}) {
    std::vector<BatchRef> refs;
    // The reference stores a pointer to the header, so the loop must bind b by reference; a copy
    // would leave refs pointing at a dead local.
    for (const ProofBatch& b : c->bundle.batches) refs.push_back({&b.header, b.leaves});
    auto full = verify_chain(c->anchor, refs);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(BundleError::of(full.error()).to_string(), error_text(verify_bundle(c->bundle, c->anchor)));
  }
}

TEST(BundleVerify, MintCountIsWhatTheCallerCompares) {
  // A bundle proving 5 mints verifies; comparing with the report's spent
  // count is the caller's business.
  FixtureChain c = build_fixture_chain(fixture_epoch_seal(), {2, 0, 3});
  auto r = verify_bundle(c.bundle, c.anchor);
  ASSERT_TRUE(r.has_value());
  // The mints are 2 + 3 = 5, and the empty middle entry is the one held turn.
  EXPECT_EQ(r->mint_count, 5u);
  EXPECT_EQ(r->held_turns, 1u);
}

}  // namespace
}  // namespace vy
