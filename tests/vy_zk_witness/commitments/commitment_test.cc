/*
 * Checks the commitment scheme, in which a batch of up to 64 leaves fills a Merkle tree, the
 * tree's root goes into a header, and the header's hash links to the next batch. The first part
 * recomputes slots, nodes, roots and heads from a hand-written byte layout and compares them with
 * the library. The middle part damages valid leaves, headers and anchors to fix both the errors
 * and which one wins when several apply. The last part builds chains with ChainWriter and checks
 * them through verify_chain and the proof functions, again by editing valid data. Many callers
 * depend on the order of the checks, so reordering them in the library shows up here.
 */
#include "vy_zk_witness/commitments/commitment.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/hash.h"
#include "support/commitment_fixtures.h"
#include "vy_zk_witness/commitments/chain_writer.h"

namespace vy {
namespace {

using testing::fixture_digest;
using testing::fixture_epoch_seal;
using testing::fixture_turn;
using testing::held_leaf;
using testing::mint_leaf;
using testing::mint_leaves;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Works on any result type. An unexpected success is recorded as a failure first, so the
// TerminalMismatch returned then is only a filler and cannot make a case pass that expects that
// error.
CommitmentError err(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? CommitmentError::TerminalMismatch : result.error();
}

// ---- reference computations straight from the byte layout ----

ByteView label_bytes(std::string_view label) { return as_bytes(label); }

// A null leaf means an empty slot. The epoch seal, batch position, turn and slot number go into
// either form, so the same leaf hashes differently in another slot or batch. The leaf count, mint
// count and root are left out; the root could not be included, as it is computed from these
// hashes.
Digest32 ref_slot(const BatchHeader& h, uint64_t j, const CommitmentLeaf* leaf) {
  ByteArray<8> bi = u64_le(h.batch_index), ls = u64_le(h.leaf_start), ms = u64_le(h.mint_start), jj = u64_le(j);
  if (leaf == nullptr) {
    // The explicit length 23 keeps the label's closing zero byte, which a string_view made from
    // the literal alone would drop.
    return sha256_parts({as_bytes(std::string_view("vy/wave4/empty-leaf/v1\0", 23)), h.epoch_seal, bi, ls, ms,
                         h.turn_commitment, jj});
  }
  // Both kinds are hashed as single bytes, unlike the counters, which take eight bytes in
  // little-endian order.
  uint8_t kinds[2] = {static_cast<uint8_t>(leaf->kind), static_cast<uint8_t>(leaf->hook_kind)};
  return sha256_parts({as_bytes(std::string_view("vy/wave4/mint-or-held-leaf/v1\0", 30)), h.epoch_seal, bi, ls, ms,
                       h.turn_commitment, jj, ByteView(kinds, 2), leaf->scope_footprint, leaf->prestate,
                       leaf->prepared_effect, leaf->capability_commitment, leaf->poststate_reconcile,
                       leaf->accounting_digest});
}

// The row number is part of the hash, so the same two children give different parents at different
// heights.
Digest32 ref_node(uint64_t row, const Digest32& l, const Digest32& r) {
  ByteArray<8> rr = u64_le(row);
  return sha256_parts({as_bytes(std::string_view("vy/wave4/merkle-node/v1\0", 24)), rr, l, r});
}

// Pairs neighbours until one hash is left, so the input length must be a power of two; an odd row
// would read past its end. For 64 slots the rows shrink through 32, 16, 8, 4 and 2 to 1, with r
// running from 0 to 5.
Digest32 ref_root(std::vector<Digest32> row) {
  for (uint64_t r = 0; row.size() > 1; ++r) {
    std::vector<Digest32> up;
    for (size_t i = 0; i < row.size(); i += 2) up.push_back(ref_node(r, row[i], row[i + 1]));
    row = std::move(up);
  }
  return row[0];
}

// Covers every header field, including the counts and the root that the slot hashes leave out.
// This is the value the next batch stores as previous_batch.
Digest32 ref_head(const BatchHeader& h) {
  ByteArray<8> v = u64_le(h.format_version), bi = u64_le(h.batch_index), ls = u64_le(h.leaf_start),
               ms = u64_le(h.mint_start), lc = u64_le(h.leaf_count), mc = u64_le(h.mint_count);
  return sha256_parts({as_bytes(std::string_view("vy/wave4/batch-head/v1\0", 23)), v, h.epoch_seal, bi, ls, ms,
                       h.previous_batch, h.turn_commitment, lc, mc, h.merkle_root});
}

// For valid input only. A refused batch is recorded by EXPECT, which does not stop the function
// before the result is dereferenced.
BatchHeader header_for(const TrustedAnchor& a, const Digest32& turn, const std::vector<CommitmentLeaf>& leaves) {
  auto r = append_header(a, turn, leaves);
  EXPECT_TRUE(r.has_value());
  return r->header;
}

TEST(Commitment, LabelsAndHash) {
  // The sizes include the closing zero byte of each label. A label that lost it would still read
  // the same in the source but change every hash made with it.
  EXPECT_EQ(kMerkleNodeLabel.size(), 24u);
  EXPECT_EQ(kEmptyLeafLabel.size(), 23u);
  EXPECT_EQ(kLeafLabel.size(), 30u);
  EXPECT_EQ(kBatchHeadLabel.size(), 23u);
  EXPECT_EQ(kBatchGenesisLabel.size(), 26u);
  EXPECT_EQ(kLeafLabel.back(), '\0');
  Digest32 a = fixture_digest(1, 1);
  ByteArray<8> n = u64_le(7);
  // Shows that the label is hashed first and the parts follow without separators or lengths, which
  // the ref_ functions above rely on.
  EXPECT_EQ(commitment_hash(kMerkleNodeLabel, {n, a}), sha256_parts({label_bytes(kMerkleNodeLabel), n, a}));
  Digest32 seal = fixture_epoch_seal();
  EXPECT_EQ(genesis_head(seal),
            sha256_parts({as_bytes(std::string_view("vy/wave4/batch-genesis/v1\0", 26)), seal}));
  TrustedAnchor g = genesis_anchor(seal);
  EXPECT_EQ(g.terminal_head, genesis_head(seal));
  EXPECT_EQ(g.batch_count + g.leaf_count + g.mint_count, 0u);
}

// The loop casts the position to the enum, so names and enumerators must both start at 0 and run
// without gaps. A new error placed in the middle shifts all that follow and must be added here at
// the same place.
TEST(Commitment, ErrorNamesInDeclarationOrder) {
  const char* names[] = {"InvalidEpoch",       "InvalidVersion",   "InvalidTurn",      "InvalidLeaf",
                         "InvalidHeldTurn",    "EmptyBatch",       "TooManyLeaves",    "CountMismatch",
                         "CountOverflow",      "EpochMismatch",    "SequenceMismatch", "PreviousBatchMismatch",
                         "MerkleMismatch",     "ProofIndex",       "DuplicateCapability", "DuplicateTurn",
                         "TerminalMismatch"};
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(commitment_error_name(static_cast<CommitmentError>(i)), names[i]);
  }
}

TEST(Commitment, SlotHashesTreeAndHeadMatchByteLayout) {
  const Digest32 seal = fixture_epoch_seal();
  // An invented position in the middle of a chain. The counts 3, 70 and 69 all differ, so a header
  // that mixed up two of them would be caught, which a genesis anchor with zeros would not do.
  TrustedAnchor a = genesis_anchor(seal);
  a.batch_count = 3;
  a.leaf_count = 70;
  a.mint_count = 69;
  std::vector<CommitmentLeaf> leaves = mint_leaves(100, 5);
  // Gives one leaf another hook than its neighbours, so the hook byte of each slot has to come
  // from its own leaf.
  leaves[2].hook_kind = HookKind::Rename;
  BatchHeader h = header_for(a, fixture_turn(9), leaves);
  EXPECT_EQ(h.batch_index, 3u);
  EXPECT_EQ(h.leaf_start, 70u);
  EXPECT_EQ(h.mint_start, 69u);
  EXPECT_EQ(h.previous_batch, a.terminal_head);
  EXPECT_EQ(h.leaf_count, 5u);
  EXPECT_EQ(h.mint_count, 5u);

  auto slots = tree_leaves(h, leaves);
  ASSERT_TRUE(slots.has_value());
  std::vector<Digest32> ref;
  // Slots 0 to 4 hold the leaves and 5 to 63 are empty, each hashed with its own number. All 64
  // are compared before the root, so a failure names the slot.
  for (uint64_t j = 0; j < 64; ++j) {
    ref.push_back(ref_slot(h, j, j < leaves.size() ? &leaves[j] : nullptr));
    EXPECT_EQ((*slots)[j], ref.back()) << j;
  }
  EXPECT_EQ(h.merkle_root, ref_root(ref));
  EXPECT_EQ(*merkle_root(h, leaves), h.merkle_root);

  auto next = append_header(a, fixture_turn(9), leaves);
  ASSERT_TRUE(next.has_value());
  // The new anchor carries the head of the header just built. The counts move by one batch and
  // five leaves that are all mints: 3 to 4, 70 to 75 and 69 to 74.
  EXPECT_EQ(next->anchor.terminal_head, ref_head(h));
  EXPECT_EQ(next->anchor.batch_count, 4u);
  EXPECT_EQ(next->anchor.leaf_count, 75u);
  EXPECT_EQ(next->anchor.mint_count, 74u);

  // The kind bytes are 1 (mint) and 2 (held): hashing the leaf with 0 and 1
  // instead gives another slot hash and so another root.
  CommitmentLeaf shifted = leaves[0];
  shifted.kind = static_cast<LeafKind>(0);
  shifted.hook_kind = HookKind::None;
  // Only slot 0 is replaced, after the true root was compared, so the other 63 hashes stay the
  // same and the difference comes from this leaf alone.
  ref[0] = ref_slot(h, 0, &shifted);
  EXPECT_NE(ref_root(ref), h.merkle_root);
}

// A held leaf takes a slot and is hashed under the same label as a mint, told apart by its kind
// byte, but it does not add to mint_count.
TEST(Commitment, HeldBatchLayout) {
  const Digest32 seal = fixture_epoch_seal();
  std::vector<CommitmentLeaf> leaves = {held_leaf(1)};
  BatchHeader h = header_for(genesis_anchor(seal), fixture_turn(1), leaves);
  EXPECT_EQ(h.mint_count, 0u);
  auto slots = tree_leaves(h, leaves);
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ((*slots)[0], ref_slot(h, 0, &leaves[0]));
}

TEST(Commitment, SingleLeafBatchEmptySlotsAndProof) {
  const Digest32 seal = fixture_epoch_seal();
  std::vector<CommitmentLeaf> leaves = {mint_leaf(1)};
  BatchHeader h = header_for(genesis_anchor(seal), fixture_turn(1), leaves);
  auto t = merkle_tree(h, leaves);
  ASSERT_TRUE(t.has_value());
  // Starts at 1 because slot 0 holds the leaf. The inner test for j above 1 keeps that leaf out of
  // the comparison between neighbouring empty slots, whose hashes differ by their slot number.
  for (size_t j = 1; j < 64; ++j) {
    EXPECT_EQ(t->node(0, j), ref_slot(h, j, nullptr));
    if (j > 1) {
      EXPECT_NE(t->node(0, j), t->node(0, j - 1));
    }
  }
  EXPECT_EQ(t->root(), h.merkle_root);
  // Proofs are made for the used slots only, here one, and not for the 63 empty ones.
  std::vector<MerkleProof> proofs = proofs_for_tree(*t, 1);
  ASSERT_EQ(proofs.size(), 1u);
  // The path of slot 0 meets slot 1 in row 0. In row 5 its sibling is node 1, the right child of
  // the root, which covers slots 32 to 63.
  EXPECT_EQ(proofs[0].siblings[0], ref_slot(h, 1, nullptr));
  EXPECT_EQ(proofs[0].siblings[5], t->node(5, 1));
  EXPECT_TRUE(verify_all_proofs(h, leaves, proofs).has_value());

  // Empty slots differ from batch to batch too.
  BatchHeader other = h;
  other.batch_index = 1;
  EXPECT_NE(ref_slot(other, 1, nullptr), ref_slot(h, 1, nullptr));
}

TEST(Commitment, CheckLeafRules) {
  // held selects the valid leaf that edit starts from. Each failing edit changes one field, so no
  // other rule can be the cause.
  struct Case {
    const char* name;
    std::function<void(CommitmentLeaf&)> edit;
    bool held;
    bool ok;
  };
  // A digest of all zeros counts as not set. Scope, prestate, prepared effect, poststate and
  // accounting must be set; a mint also needs a hook and a capability, and a held leaf must have
  // neither. One nonzero byte, as in capability_commitment[31], is enough to count as set.
  const Case cases[] = {
      {"valid mint", [](CommitmentLeaf&) {}, false, true},
      {"valid held", [](CommitmentLeaf&) {}, true, true},
      {"zero scope", [](CommitmentLeaf& l) { l.scope_footprint = {}; }, false, false},
      {"zero prestate", [](CommitmentLeaf& l) { l.prestate = {}; }, false, false},
      {"zero prepared", [](CommitmentLeaf& l) { l.prepared_effect = {}; }, true, false},
      {"zero poststate", [](CommitmentLeaf& l) { l.poststate_reconcile = {}; }, false, false},
      {"zero accounting", [](CommitmentLeaf& l) { l.accounting_digest = {}; }, true, false},
      {"mint hook none", [](CommitmentLeaf& l) { l.hook_kind = HookKind::None; }, false, false},
      {"mint zero capability", [](CommitmentLeaf& l) { l.capability_commitment = {}; }, false, false},
      {"held with hook", [](CommitmentLeaf& l) { l.hook_kind = HookKind::Connect; }, true, false},
      {"held with capability", [](CommitmentLeaf& l) { l.capability_commitment[31] = 1; }, true, false},
      {"kind byte 0", [](CommitmentLeaf& l) { l.kind = static_cast<LeafKind>(0); }, false, false},
      {"hook byte 6", [](CommitmentLeaf& l) { l.hook_kind = static_cast<HookKind>(6); }, false, false},
  };
  for (const Case& c : cases) {
    CommitmentLeaf leaf = c.held ? held_leaf(1) : mint_leaf(1);
    c.edit(leaf);
    auto r = check_leaf(leaf);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // err() is called only for the failing cases, because it records a test failure of its own
    // when handed a success.
    if (!c.ok) {
      EXPECT_EQ(err(r), CommitmentError::InvalidLeaf) << c.name;
    }
  }
}

// Batch rules through tree_leaves, including which of several faults wins.
TEST(Commitment, TreeLeavesRulesInOrder) {
  const Digest32 seal = fixture_epoch_seal();
  const std::vector<CommitmentLeaf> three = mint_leaves(0, 3);
  // A real header for the three leaves. The edits below leave its root stale, which does no harm:
  // the expected errors all come from rules checked before a root matters.
  const BatchHeader good = header_for(genesis_anchor(seal), fixture_turn(0), three);
  ASSERT_TRUE(tree_leaves(good, three).has_value());

  struct Case {
    const char* name;
    std::function<void(BatchHeader&, std::vector<CommitmentLeaf>&)> edit;
    CommitmentError want;
  };
  CommitmentLeaf bad_leaf = mint_leaf(50);
  bad_leaf.prestate = {};
  // Together the cases fix this order: version, epoch, turn, batch size, leaf count, then the
  // leaves one after another, and the mint count last. In the case with no leaves the header still
  // claims 3, and with 65 it claims 1, so the size rules must win over the count.
  const Case cases[] = {
      {"version", [](BatchHeader& h, auto&) { h.format_version = 2; }, CommitmentError::InvalidVersion},
      {"version before epoch",
       [](BatchHeader& h, auto&) {
         h.format_version = 0;
         h.epoch_seal = {};
       },
       CommitmentError::InvalidVersion},
      {"epoch", [](BatchHeader& h, auto&) { h.epoch_seal = {}; }, CommitmentError::InvalidEpoch},
      {"epoch before turn",
       [](BatchHeader& h, auto&) {
         h.epoch_seal = {};
         h.turn_commitment = {};
       },
       CommitmentError::InvalidEpoch},
      {"turn", [](BatchHeader& h, auto&) { h.turn_commitment = {}; }, CommitmentError::InvalidTurn},
      {"turn before empty",
       [](BatchHeader& h, auto& l) {
         h.turn_commitment = {};
         l.clear();
       },
       CommitmentError::InvalidTurn},
      {"empty", [](BatchHeader&, auto& l) { l.clear(); }, CommitmentError::EmptyBatch},
      {"65 leaves", [](BatchHeader& h, auto& l) { l = mint_leaves(0, 65), h.leaf_count = 1; },
       CommitmentError::TooManyLeaves},
      {"leaf count", [](BatchHeader& h, auto&) { h.leaf_count = 4; }, CommitmentError::CountMismatch},
      {"leaf count before bad leaf",
       [&](BatchHeader& h, auto& l) {
         h.leaf_count = 4;
         l[0] = bad_leaf;
       },
       CommitmentError::CountMismatch},
      {"bad leaf", [&](BatchHeader&, auto& l) { l[1] = bad_leaf; }, CommitmentError::InvalidLeaf},
      {"held with others", [](BatchHeader&, auto& l) { l[1] = held_leaf(9); }, CommitmentError::InvalidHeldTurn},
      {"held first with others", [](BatchHeader&, auto& l) { l[0] = held_leaf(9); },
       CommitmentError::InvalidHeldTurn},
      {"duplicate capability",
       [](BatchHeader&, auto& l) { l[2].capability_commitment = l[0].capability_commitment; },
       CommitmentError::DuplicateCapability},
      {"duplicate before later bad leaf",
       [&](BatchHeader&, auto& l) {
         // Leaf 1 repeats a capability and leaf 2 is invalid. The duplicate is reported because
         // the leaves are judged in order, each one completely before the next.
         l[1].capability_commitment = l[0].capability_commitment;
         l[2] = bad_leaf;
       },
       CommitmentError::DuplicateCapability},
      {"bad leaf before later duplicate",
       [&](BatchHeader&, auto& l) {
         // The reverse of the case before: the invalid leaf now comes first, so the repeated
         // capability in leaf 2 is never reached.
         l[1] = bad_leaf;
         l[2].capability_commitment = l[0].capability_commitment;
       },
       CommitmentError::InvalidLeaf},
      {"duplicate before mint count",
       [](BatchHeader& h, auto& l) {
         // Two faults at once. The mint total is compared only after all leaves have passed, so
         // the repeated capability is the one reported.
         l[2].capability_commitment = l[1].capability_commitment;
         h.mint_count = 1;
       },
       CommitmentError::DuplicateCapability},
      {"mint count", [](BatchHeader& h, auto&) { h.mint_count = 2; }, CommitmentError::CountMismatch},
      {"held batch claiming a mint",
       [](BatchHeader& h, auto& l) {
         // One leaf and a leaf count of 1 agree, but a held leaf counts as zero mints, so the
         // claimed mint is what fails.
         l = {held_leaf(1)};
         h.leaf_count = 1;
         h.mint_count = 1;
       },
       CommitmentError::CountMismatch},
  };
  for (const Case& c : cases) {
    BatchHeader h = good;
    std::vector<CommitmentLeaf> leaves = three;
    c.edit(h, leaves);
    EXPECT_EQ(err(tree_leaves(h, leaves)), c.want) << c.name;
    // merkle_root() must refuse the same input with the same error, so callers may use either
    // function without a check of their own.
    EXPECT_EQ(err(merkle_root(h, leaves)), c.want) << c.name;
  }
}

// 64 leaves fill the tree exactly and one more is refused. The smallest batches matter too: no
// leaves is an error, while a single held leaf is a batch that raises the leaf count but not the
// mint count.
TEST(Commitment, BatchSizes) {
  const TrustedAnchor g = genesis_anchor(fixture_epoch_seal());
  auto full = append_header(g, fixture_turn(0), mint_leaves(0, 64));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->header.leaf_count, 64u);
  EXPECT_EQ(err(append_header(g, fixture_turn(0), mint_leaves(0, 65))), CommitmentError::TooManyLeaves);
  EXPECT_EQ(err(append_header(g, fixture_turn(0), {})), CommitmentError::EmptyBatch);
  auto held = append_header(g, fixture_turn(0), std::vector<CommitmentLeaf>{held_leaf(0)});
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->header.mint_count, 0u);
  EXPECT_EQ(held->anchor.mint_count, 0u);
  EXPECT_EQ(held->anchor.leaf_count, 1u);
}

TEST(Commitment, AppendHeaderErrorsInOrder) {
  const TrustedAnchor g = genesis_anchor(fixture_epoch_seal());
  CommitmentLeaf bad = mint_leaf(1);
  bad.hook_kind = HookKind::None;
  TrustedAnchor zero_seal = g;
  zero_seal.epoch_seal = {};
  const Digest32 zero_turn{};

  struct Case {
    const char* name;
    TrustedAnchor anchor;
    Digest32 turn;
    std::vector<CommitmentLeaf> leaves;
    CommitmentError want;
  };
  // Edits a copy of the genesis anchor, so a case can show its one changed counter in place.
  auto with = [&](auto edit) {
    TrustedAnchor a = g;
    edit(a);
    return a;
  };
  // The order here is seal, batch size, leaves, turn, overflow. It differs from tree_leaves(),
  // which checks the turn before it looks at the leaves: here a bad leaf is reported even when the
  // turn is zero.
  const Case cases[] = {
      {"zero seal", zero_seal, fixture_turn(0), mint_leaves(0, 1), CommitmentError::InvalidEpoch},
      {"zero seal before empty", zero_seal, fixture_turn(0), {}, CommitmentError::InvalidEpoch},
      {"empty", g, zero_turn, {}, CommitmentError::EmptyBatch},
      {"too many", g, zero_turn, mint_leaves(0, 65), CommitmentError::TooManyLeaves},
      {"bad leaf before zero turn", g, zero_turn, {bad}, CommitmentError::InvalidLeaf},
      {"zero turn", g, zero_turn, mint_leaves(0, 2), CommitmentError::InvalidTurn},
      {"zero turn before overflow", with([](TrustedAnchor& a) { a.batch_count = kMax; }), zero_turn,
       mint_leaves(0, 2), CommitmentError::InvalidTurn},
      {"batch count overflow", with([](TrustedAnchor& a) { a.batch_count = kMax; }), fixture_turn(0),
       mint_leaves(0, 1), CommitmentError::CountOverflow},
      {"leaf count overflow", with([](TrustedAnchor& a) { a.leaf_count = kMax - 1; }), fixture_turn(0),
       mint_leaves(0, 2), CommitmentError::CountOverflow},
      {"mint count overflow", with([](TrustedAnchor& a) { a.mint_count = kMax; }), fixture_turn(0),
       mint_leaves(0, 1), CommitmentError::CountOverflow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err(append_header(c.anchor, c.turn, c.leaves)), c.want) << c.name;
  }
  // At the very edge the counters may reach the largest value.
  TrustedAnchor edge = g;
  // Overflow means passing the largest value, not reaching it. With two mints, kMax - 2 becomes
  // exactly kMax, and the batch count goes from kMax - 1 to kMax; both are accepted.
  edge.batch_count = kMax - 1;
  edge.leaf_count = kMax - 2;
  edge.mint_count = kMax - 2;
  auto ok = append_header(edge, fixture_turn(0), mint_leaves(0, 2));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->anchor.leaf_count, kMax);
  // A held leaf adds no mint, so a full mint counter is fine.
  TrustedAnchor full_mints = g;
  full_mints.mint_count = kMax;
  EXPECT_TRUE(append_header(full_mints, fixture_turn(0), std::vector<CommitmentLeaf>{held_leaf(0)}).has_value());
}

// ---- chains ----

struct Chain {
  // The anchor after the last batch, against which verify_chain() checks where the walk over the
  // batches ends.
  TrustedAnchor anchor;
  std::vector<BuiltBatch> batches;

  // The refs point at the headers stored in batches, so the chain must stay alive and its batches
  // must not be added, removed or moved while the refs are used.
  std::vector<BatchRef> refs() const {
    std::vector<BatchRef> out;
    for (const BuiltBatch& b : batches) out.push_back({&b.header, b.leaves});
    return out;
  }
};

// Batches of 3 mints, one held, 64 mints, 1 mint.
Chain sample_chain() {
  // Each batch has its own turn, and the leaf numbers do not overlap: 0 to 2, 3, 4 to 67, and 68.
  // That keeps turns and capabilities unique, which a valid chain requires.
  ChainWriter w(fixture_epoch_seal());
  Chain c;
  const std::vector<std::vector<CommitmentLeaf>> batches = {
      mint_leaves(0, 3), {held_leaf(3)}, mint_leaves(4, 64), mint_leaves(68, 1)};
  for (size_t k = 0; k < batches.size(); ++k) {
    auto b = w.append(fixture_turn(k), batches[k]);
    EXPECT_TRUE(b.has_value());
    c.batches.push_back(std::move(*b));
  }
  c.anchor = w.anchor();
  return c;
}

// Keeps the refs in a local variable so that they last for the whole call.
CommitmentResult<void> check(const Chain& c) {
  std::vector<BatchRef> refs = c.refs();
  return verify_chain(c.anchor, refs);
}

TEST(Commitment, ValidChainAndWriter) {
  Chain c = sample_chain();
  EXPECT_TRUE(check(c).has_value());
  EXPECT_EQ(c.anchor.batch_count, 4u);
  // 3 + 1 + 64 + 1 gives 69 leaves, and the held one is left out of the 68 mints.
  EXPECT_EQ(c.anchor.leaf_count, 69u);
  EXPECT_EQ(c.anchor.mint_count, 68u);
  EXPECT_EQ(c.anchor.terminal_head, batch_head(c.batches.back().header));
  for (const BuiltBatch& b : c.batches) {
    EXPECT_EQ(b.proofs.size(), b.leaves.size());
    EXPECT_TRUE(verify_all_proofs(b.header, b.leaves, b.proofs).has_value());
  }
  // The writer refuses a bad batch and keeps its anchor.
  ChainWriter w(fixture_epoch_seal());
  TrustedAnchor before = w.anchor();
  // A refused batch must change nothing, so the writer can go on with a corrected batch at the
  // same position.
  EXPECT_EQ(err(w.append(fixture_turn(0), {})), CommitmentError::EmptyBatch);
  EXPECT_EQ(w.anchor(), before);
}

// With no batches to walk, the anchor itself has to equal the genesis anchor of its seal. A single
// count or a head made from another seal is enough to fail, and a zero seal is reported before
// that comparison.
TEST(Commitment, EmptyChainOnlyForGenesis) {
  const Digest32 seal = fixture_epoch_seal();
  TrustedAnchor g = genesis_anchor(seal);
  EXPECT_TRUE(verify_chain(g, {}).has_value());
  TrustedAnchor off = g;
  off.mint_count = 1;
  EXPECT_EQ(err(verify_chain(off, {})), CommitmentError::TerminalMismatch);
  off = g;
  off.terminal_head = genesis_head(fixture_epoch_seal(1));
  EXPECT_EQ(err(verify_chain(off, {})), CommitmentError::TerminalMismatch);
  off = g;
  off.epoch_seal = {};
  EXPECT_EQ(err(verify_chain(off, {})), CommitmentError::InvalidEpoch);
}

TEST(Commitment, ChainFaultsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Chain&)> edit;
    CommitmentError want;
  };
  // A batch is checked for size, epoch, position, previous head, repeated turn and repeated
  // capability before its leaves and root, and the anchor's totals are compared at the end. A
  // wrong leaf count or version in a header appears here as MerkleMismatch, although tree_leaves()
  // names those faults more exactly. Dropping the last batch leaves a sound shorter chain, so only
  // the anchor gives it away.
  const Case cases[] = {
      {"anchor seal zero", [](Chain& c) { c.anchor.epoch_seal = {}; }, CommitmentError::InvalidEpoch},
      {"empty batch", [](Chain& c) { c.batches[1].leaves.clear(); }, CommitmentError::EmptyBatch},
      {"too many leaves", [](Chain& c) { c.batches[2].leaves.push_back(mint_leaf(500)); },
       CommitmentError::TooManyLeaves},
      {"header epoch", [](Chain& c) { c.batches[1].header.epoch_seal = fixture_epoch_seal(7); },
       CommitmentError::EpochMismatch},
      {"epoch before sequence",
       [](Chain& c) {
         // Both fields of one header are wrong, and the foreign epoch is reported before the
         // position.
         c.batches[1].header.epoch_seal = fixture_epoch_seal(7);
         c.batches[1].header.batch_index = 9;
       },
       CommitmentError::EpochMismatch},
      {"batch index", [](Chain& c) { c.batches[2].header.batch_index = 3; }, CommitmentError::SequenceMismatch},
      {"leaf start", [](Chain& c) { c.batches[2].header.leaf_start = 3; }, CommitmentError::SequenceMismatch},
      {"mint start", [](Chain& c) { c.batches[3].header.mint_start += 1; }, CommitmentError::SequenceMismatch},
      {"swapped batches", [](Chain& c) { std::swap(c.batches[1], c.batches[2]); },
       CommitmentError::SequenceMismatch},
      {"sequence before previous",
       [](Chain& c) {
         // A header out of position is reported as such even if its link to the batch before is
         // broken as well.
         c.batches[1].header.batch_index = 5;
         c.batches[1].header.previous_batch = {};
       },
       CommitmentError::SequenceMismatch},
      {"previous batch", [](Chain& c) { c.batches[2].header.previous_batch[0] ^= 1; },
       CommitmentError::PreviousBatchMismatch},
      {"previous before duplicate turn",
       [](Chain& c) {
         // The broken link is reported first; the turn borrowed from batch 0 is looked at only
         // once the link holds.
         c.batches[2].header.previous_batch[0] ^= 1;
         c.batches[2].header.turn_commitment = c.batches[0].header.turn_commitment;
       },
       CommitmentError::PreviousBatchMismatch},
      {"duplicate turn", [](Chain& c) { c.batches[3].header.turn_commitment = c.batches[1].header.turn_commitment; },
       CommitmentError::DuplicateTurn},
      {"duplicate turn before duplicate capability",
       [](Chain& c) {
         // The last batch reuses both a turn and a capability of batch 0. The turn belongs to the
         // whole batch and is checked before any of its leaves.
         c.batches[3].header.turn_commitment = c.batches[0].header.turn_commitment;
         c.batches[3].leaves[0].capability_commitment = c.batches[0].leaves[1].capability_commitment;
       },
       CommitmentError::DuplicateTurn},
      {"duplicate capability across batches",
       [](Chain& c) { c.batches[3].leaves[0].capability_commitment = c.batches[2].leaves[40].capability_commitment; },
       CommitmentError::DuplicateCapability},
      {"duplicate capability before bad leaf",
       [](Chain& c) {
         // One leaf has both faults. The reuse of a capability from an earlier batch is reported
         // before the leaf's own fields are checked.
         c.batches[3].leaves[0].capability_commitment = c.batches[0].leaves[0].capability_commitment;
         c.batches[3].leaves[0].prestate = {};
       },
       CommitmentError::DuplicateCapability},
      {"duplicate capability within a batch",
       [](Chain& c) { c.batches[2].leaves[9].capability_commitment = c.batches[2].leaves[3].capability_commitment; },
       CommitmentError::DuplicateCapability},
      {"bad leaf", [](Chain& c) { c.batches[2].leaves[5].hook_kind = HookKind::None; }, CommitmentError::InvalidLeaf},
      {"held with others", [](Chain& c) { c.batches[2].leaves[5] = held_leaf(1000); },
       CommitmentError::InvalidHeldTurn},
      {"zero turn", [](Chain& c) { c.batches[0].header.turn_commitment = {}; }, CommitmentError::InvalidTurn},
      {"merkle root", [](Chain& c) { c.batches[1].header.merkle_root[5] ^= 1; }, CommitmentError::MerkleMismatch},
      {"leaf changed", [](Chain& c) { c.batches[2].leaves[63].prestate[0] ^= 1; }, CommitmentError::MerkleMismatch},
      {"header leaf count", [](Chain& c) { c.batches[0].header.leaf_count = 2; }, CommitmentError::MerkleMismatch},
      {"header version", [](Chain& c) { c.batches[0].header.format_version = 2; }, CommitmentError::MerkleMismatch},
      {"anchor mint count", [](Chain& c) { c.anchor.mint_count += 1; }, CommitmentError::TerminalMismatch},
      {"anchor head", [](Chain& c) { c.anchor.terminal_head[0] ^= 1; }, CommitmentError::TerminalMismatch},
      {"truncated chain", [](Chain& c) { c.batches.pop_back(); }, CommitmentError::TerminalMismatch},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the edit changes the chain in place.
    Chain chain = sample_chain();
    c.edit(chain);
    EXPECT_EQ(err(check(chain)), c.want) << c.name;
  }
}

// Held leaves carry an all-zero capability, so the rule against repeated capabilities must pass
// over them. Otherwise the second held batch of any chain would be refused.
TEST(Commitment, HeldLeavesMayRepeatAcrossBatches) {
  ChainWriter w(fixture_epoch_seal());
  std::vector<BuiltBatch> batches;
  for (uint64_t k = 0; k < 3; ++k) {
    // The very same held leaf each time; only the turns differ.
    auto b = w.append(fixture_turn(k), {held_leaf(0)});
    ASSERT_TRUE(b.has_value());
    batches.push_back(std::move(*b));
  }
  std::vector<BatchRef> refs;
  // The pointers are taken only after the last push_back, because a growing vector may move its
  // elements and leave earlier pointers dangling.
  for (const BuiltBatch& b : batches) refs.push_back({&b.header, b.leaves});
  EXPECT_TRUE(verify_chain(w.anchor(), refs).has_value());
  EXPECT_EQ(w.anchor().mint_count, 0u);
}

TEST(Commitment, ProvenChainWalkAgreesForProvenBatches) {
  // For batches that pass their proofs the shortcut walk must agree with the
  // full one, success or failure.
  std::vector<std::function<void(Chain&)>> edits = {
      [](Chain&) {},
      [](Chain& c) { c.anchor.leaf_count += 1; },
      [](Chain& c) { std::swap(c.batches[0], c.batches[1]); },
      [](Chain& c) { c.batches.erase(c.batches.begin() + 1); },
      [](Chain& c) { c.anchor.epoch_seal = fixture_epoch_seal(3); },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    Chain c = sample_chain();
    edits[i](c);
    std::vector<BatchRef> refs = c.refs();
    auto full = verify_chain(c.anchor, refs);
    // Takes the batches' contents as already proven, so it may be compared with the full walk only
    // on chains like these. A damaged leaf or root would be outside what it promises to find.
    auto fast = verify_chain_of_proven_batches(c.anchor, refs);
    EXPECT_EQ(full.has_value(), fast.has_value()) << i;
    // Errors are compared only when both walks failed, since reading the error of a successful
    // result is not allowed. A disagreement on success is caught by the line before.
    if (!full && !fast) {
      EXPECT_EQ(full.error(), fast.error()) << i;
    }
  }
}

TEST(Commitment, ProofChecks) {
  Chain c = sample_chain();
  // The full batch, so all 64 slots have a leaf and a proof, and the cases can reach the last
  // slot.
  const BuiltBatch& b = c.batches[2];  // 64 leaves
  ASSERT_TRUE(verify_all_proofs(b.header, b.leaves, b.proofs).has_value());

  struct Case {
    const char* name;
    std::function<void(BatchHeader&, std::vector<CommitmentLeaf>&, std::vector<MerkleProof>&)> edit;
    CommitmentError want;
  };
  // The order shown is number of proofs, header and leaf rules, all proof indices, then the
  // hashes. A wrong sibling in any row gives MerkleMismatch, whether at the bottom in row 0 or
  // just below the root in row 5.
  const Case cases[] = {
      {"fewer proofs", [](auto&, auto&, auto& p) { p.pop_back(); }, CommitmentError::CountMismatch},
      {"count before header rules",
       [](auto& h, auto&, auto& p) {
         // With a proof missing, the header's unknown version is not looked at.
         p.pop_back();
         h.format_version = 9;
       },
       CommitmentError::CountMismatch},
      {"header rule before proof index",
       [](auto& h, auto&, auto& p) {
         // The zero turn is reported although the first two proofs are also swapped, so the header
         // must be sound before any proof is read.
         h.turn_commitment = {};
         std::swap(p[0], p[1]);
       },
       CommitmentError::InvalidTurn},
      {"proof index out of order", [](auto&, auto&, auto& p) { std::swap(p[3], p[4]); }, CommitmentError::ProofIndex},
      {"proof index before siblings",
       [](auto&, auto&, auto& p) {
         // The first proof has a bad sibling and the last a bad index. The index is reported, so
         // all 64 indices are checked before the first path is hashed.
         p[0].siblings[0][0] ^= 1;
         p[63].leaf_index = 64;
       },
       CommitmentError::ProofIndex},
      {"row 0 sibling", [](auto&, auto&, auto& p) { p[10].siblings[0][3] ^= 1; }, CommitmentError::MerkleMismatch},
      {"row 5 sibling", [](auto&, auto&, auto& p) { p[63].siblings[5][31] ^= 1; }, CommitmentError::MerkleMismatch},
      {"proofs of another batch",
       [&](auto&, auto&, auto& p) {
         // Right indices, wrong tree.
         auto other = c.batches[0].proofs;
         // Overwrites proofs 0 to 2 with those of the three-leaf batch. Their indices fit their
         // places, so only hashing up to the root can tell them apart.
         for (size_t i = 0; i < other.size(); ++i) p[i] = other[i];
       },
       CommitmentError::MerkleMismatch},
      {"root only", [](auto& h, auto&, auto&) { h.merkle_root[0] ^= 1; }, CommitmentError::MerkleMismatch},
      {"leaf changed", [](auto&, auto& l, auto&) { l[7].accounting_digest[0] ^= 1; },
       CommitmentError::MerkleMismatch},
  };
  for (const Case& cs : cases) {
    // Each case edits copies, because b refers to the one chain that all cases share.
    BatchHeader h = b.header;
    std::vector<CommitmentLeaf> leaves = b.leaves;
    std::vector<MerkleProof> proofs = b.proofs;
    cs.edit(h, leaves, proofs);
    EXPECT_EQ(err(verify_all_proofs(h, leaves, proofs)), cs.want) << cs.name;
  }
}

}  // namespace
}  // namespace vy
