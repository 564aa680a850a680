/*
 * Hashes batches of leaves into 64-slot Merkle trees and links the batch headers into a chain that
 * can be replayed against an anchor. A batch passes the header and leaf rules, then becomes slot
 * hashes, tree rows and a root; the root completes the header, and the header's hash is what the
 * next batch names as its predecessor. Appending moves an anchor forward by one batch, while chain
 * verification starts from the genesis anchor, replays the batches in order and compares the end
 * state with the given anchor. The first rule broken decides the error returned, so the order of
 * checks is part of the behaviour.
 */
#include "vy_zk_witness/commitments/commitment.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"

namespace vy {
namespace {

// Slot-hash inputs after the label: epoch seal, batch index, leaf start,
// mint start, turn commitment, slot index.
constexpr size_t kSlotPrefix = 32 + 8 + 8 + 8 + 32;
// With the labels' zero bytes counted, the sizes come to 320 bytes for a leaf, 119 for an empty
// slot, 96 for a node and 199 for a head. They must match the put calls below byte for byte: too
// small a total would overrun the stack buffer, too large a one would hash uninitialized bytes.
constexpr size_t kLeafInput = kLeafLabel.size() + kSlotPrefix + 8 + 2 + 6 * 32;
constexpr size_t kEmptyInput = kEmptyLeafLabel.size() + kSlotPrefix + 8;
constexpr size_t kNodeInput = kMerkleNodeLabel.size() + 8 + 64;
constexpr size_t kHeadInput = kBatchHeadLabel.size() + 8 + 32 + 8 + 8 + 8 + 32 + 32 + 8 + 8 + 32;

// Every slot, node and head input is laid out in one buffer first, so each
// hash is a single update.
void sha256_once(const uint8_t* data, size_t n, uint8_t* out) {
  const ByteArray<32> d = sha256(ByteView(data, n));
  std::memcpy(out, d.data(), 32);
}

// Copies b to p and returns the position just past it, so calls chain to lay fields end to end.
// Nothing here checks the remaining room; the buffer must already be sized for the whole layout.
uint8_t* put(uint8_t* p, ByteView b) {
  std::memcpy(p, b.data(), b.size());
  return p + b.size();
}
uint8_t* put(uint8_t* p, std::string_view s) { return put(p, as_bytes(s)); }
uint8_t* put64(uint8_t* p, uint64_t v) {
  put_u64_le(p, v);
  return p + 8;
}

bool digest_eq(const Digest32& a, const Digest32& b) { return std::memcmp(a.data(), b.data(), 32) == 0; }

// Reads the first eight bytes big-endian, so comparing keys as integers orders them as memcmp
// would order those bytes. Equal keys do not prove equal digests, so users of the key still
// compare all 32 bytes.
uint64_t prefix_key(const Digest32& d) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | d[i];
  return k;
}

// Leaf rules, the lone-held-leaf rule and distinct capabilities within the
// batch, leaf by leaf in order; counts the mint leaves.
CommitmentResult<uint64_t> check_batch_leaves(std::span<const CommitmentLeaf> leaves) {
  // Cached key prefixes make most of the pairwise comparisons a single integer test. The array
  // holds one key per slot and the inner loop reads every earlier entry, so callers must cap the
  // batch at kBatchSlots before calling.
  uint64_t keys[kBatchSlots];
  uint64_t mints = 0;
  const size_t n = leaves.size();
  for (size_t j = 0; j < n; ++j) {
    const CommitmentLeaf& leaf = leaves[j];
    if (auto ok = check_leaf(leaf); !ok) return std::unexpected(ok.error());
    if (leaf.kind == LeafKind::Held) {
      // A held leaf must be the whole batch. One held leaf alone gives a mint count of 0, while a
      // held leaf beside any other leaf fails here, whichever position it has.
      if (n != 1) return std::unexpected(CommitmentError::InvalidHeldTurn);
      continue;
    }
    // Every earlier leaf is a valid mint leaf here (a held one would already
    // have failed), so compare against all of them.
    const uint64_t key = prefix_key(leaf.capability_commitment);
    for (size_t i = 0; i < j; ++i) {
      if (keys[i] == key && digest_eq(leaves[i].capability_commitment, leaf.capability_commitment)) {
        return std::unexpected(CommitmentError::DuplicateCapability);
      }
    }
    if (j < kBatchSlots) keys[j] = key;
    ++mints;
  }
  return mints;
}

// Header rules and batch rules, in their fixed order.
CommitmentResult<void> check_batch(const BatchHeader& header, std::span<const CommitmentLeaf> leaves) {
  // The root and previous_batch are not looked at, which lets append_header run these rules on a
  // header whose root is still unset. The size checks must stay ahead of check_batch_leaves
  // because of its fixed key array.
  if (header.format_version != kCommitmentFormatVersion) return std::unexpected(CommitmentError::InvalidVersion);
  if (is_all_zero(header.epoch_seal)) return std::unexpected(CommitmentError::InvalidEpoch);
  if (is_all_zero(header.turn_commitment)) return std::unexpected(CommitmentError::InvalidTurn);
  if (leaves.empty()) return std::unexpected(CommitmentError::EmptyBatch);
  if (leaves.size() > kBatchSlots) return std::unexpected(CommitmentError::TooManyLeaves);
  if (header.leaf_count != leaves.size()) return std::unexpected(CommitmentError::CountMismatch);
  auto mints = check_batch_leaves(leaves);
  if (!mints) return std::unexpected(mints.error());
  // The mint count can only be compared after the leaves have been walked, so a bad leaf is
  // reported in preference to a wrong mint_count.
  if (header.mint_count != *mints) return std::unexpected(CommitmentError::CountMismatch);
  return {};
}

// Row 0 of the tree, for a batch that passed `check_batch`.
void compute_slots(const BatchHeader& header, std::span<const CommitmentLeaf> leaves, Digest32* slots) {
  // The label and the 88-byte prefix are the same for every slot of a batch, so they are written
  // once per buffer and only the tail changes in the loop. Since the prefix holds the batch
  // position and turn, equal leaves in different batches hash differently.
  uint8_t leaf_in[kLeafInput];
  uint8_t empty_in[kEmptyInput];
  uint8_t prefix[kSlotPrefix];
  uint8_t* p = prefix;
  p = put(p, header.epoch_seal);
  p = put64(p, header.batch_index);
  p = put64(p, header.leaf_start);
  p = put64(p, header.mint_start);
  put(p, header.turn_commitment);
  // These point just past the shared part: offset 118 in the leaf buffer and 111 in the empty one.
  // Each iteration overwrites everything from there to the end, so nothing carries over from the
  // previous slot.
  uint8_t* leaf_j = put(put(leaf_in, kLeafLabel), ByteView(prefix, kSlotPrefix));
  uint8_t* empty_j = put(put(empty_in, kEmptyLeafLabel), ByteView(prefix, kSlotPrefix));
  for (size_t j = 0; j < kBatchSlots; ++j) {
    if (j < leaves.size()) {
      const CommitmentLeaf& leaf = leaves[j];
      uint8_t* q = put64(leaf_j, j);
      *q++ = static_cast<uint8_t>(leaf.kind);
      *q++ = static_cast<uint8_t>(leaf.hook_kind);
      q = put(q, leaf.scope_footprint);
      q = put(q, leaf.prestate);
      q = put(q, leaf.prepared_effect);
      q = put(q, leaf.capability_commitment);
      q = put(q, leaf.poststate_reconcile);
      put(q, leaf.accounting_digest);
      sha256_once(leaf_in, kLeafInput, slots[j].data());
    } else {
      // Empty slots also hash their index, so no two of them share an input. A batch of 3 leaves
      // fills slots 3 to 63 this way.
      put64(empty_j, j);
      sha256_once(empty_in, kEmptyInput, slots[j].data());
    }
  }
}

// Rows 1..6 from row 0, all stored.
void compute_rows(MerkleTree& t) {
  uint8_t in[kNodeInput];
  uint8_t* after_label = put(in, kMerkleNodeLabel);
  for (size_t r = 0; r < kTreeDepth; ++r) {
    // The row number hashed into a node is that of its children, so the parents of the slots carry
    // 0 and the root carries 5. reduce_to_root must use the same numbering or the two would give
    // different roots.
    put64(after_label, r);
    const size_t width = kBatchSlots >> (r + 1);
    // Rows lie one after another in a single array, at offsets 0, 64, 96, 112, 120, 124 and 126.
    // For r = 0 the loop reads nodes 0 to 63 and writes nodes 64 to 95.
    const Digest32* below = &t.nodes[MerkleTree::row_offset(r)];
    Digest32* row = &t.nodes[MerkleTree::row_offset(r + 1)];
    for (size_t i = 0; i < width; ++i) {
      std::memcpy(after_label + 8, below[2 * i].data(), 32);
      std::memcpy(after_label + 40, below[2 * i + 1].data(), 32);
      sha256_once(in, kNodeInput, row[i].data());
    }
  }
}

// The root alone, reducing the slot row in place.
Digest32 reduce_to_root(SlotHashes& row) {
  // Overwriting in place works because both children are copied into the input before row[i] is
  // written, and later parents read from index 2 * i + 2 upward, which is beyond anything written
  // so far in this pass. The caller's slot hashes are destroyed.
  uint8_t in[kNodeInput];
  uint8_t* after_label = put(in, kMerkleNodeLabel);
  size_t width = kBatchSlots;
  for (size_t r = 0; r < kTreeDepth; ++r) {
    put64(after_label, r);
    width /= 2;
    for (size_t i = 0; i < width; ++i) {
      std::memcpy(after_label + 8, row[2 * i].data(), 32);
      std::memcpy(after_label + 40, row[2 * i + 1].data(), 32);
      sha256_once(in, kNodeInput, row[i].data());
    }
  }
  return row[0];
}

bool add_overflows(uint64_t a, uint64_t b, uint64_t* out) { return __builtin_add_overflow(a, b, out); }

// Moves the anchor past one batch: the head is replaced, the epoch seal kept and the counters
// raised. If any counter would pass the 64-bit limit, the partly filled result is dropped and
// CountOverflow is returned instead of a wrapped count.
CommitmentResult<TrustedAnchor> advance(const TrustedAnchor& anchor, const Digest32& head, uint64_t leaves,
                                        uint64_t mints) {
  TrustedAnchor next;
  next.epoch_seal = anchor.epoch_seal;
  next.terminal_head = head;
  if (add_overflows(anchor.batch_count, 1, &next.batch_count) ||
      add_overflows(anchor.leaf_count, leaves, &next.leaf_count) ||
      add_overflows(anchor.mint_count, mints, &next.mint_count)) {
    return std::unexpected(CommitmentError::CountOverflow);
  }
  return next;
}

// First batch at which a value repeats one from an earlier batch, or
// SIZE_MAX. Sorting (rather than hashing) keeps the cost n log n whatever
// values a node chooses.
struct Occurrence {
  uint64_t key;
  uint32_t batch;
  // Points into the caller's headers and leaves rather than holding a copy, so the batches must
  // outlive the list.
  const uint8_t* value;
};

// Sorts the caller's vector so that equal values form one run, then takes the smallest repeat
// batch over all runs. If A occurs in batches 1, 1 and 4 and B in 2 and 3, A yields 4, B yields 3
// and the result is 3. Repeats inside a single batch are ignored here, as check_batch_leaves
// handles those. An empty vector gives SIZE_MAX.
size_t first_repeat_batch(std::vector<Occurrence>& occ) {
  std::sort(occ.begin(), occ.end(), [](const Occurrence& a, const Occurrence& b) {
    if (a.key != b.key) return a.key < b.key;
    int c = std::memcmp(a.value, b.value, 32);
    if (c != 0) return c < 0;
    return a.batch < b.batch;
  });
  size_t first = SIZE_MAX;
  size_t g = 0;
  while (g < occ.size()) {
    size_t e = g + 1;
    while (e < occ.size() && occ[e].key == occ[g].key && std::memcmp(occ[e].value, occ[g].value, 32) == 0) ++e;
    // Sorted by batch within the group: the first entry from a later batch
    // than the group's earliest is where the repeat is seen.
    for (size_t i = g + 1; i < e; ++i) {
      // The batch number is the last sort key, so occ[g] is the earliest sighting and the first
      // different batch is the second earliest; the rest of the run can be skipped.
      if (occ[i].batch != occ[g].batch) {
        first = std::min<size_t>(first, occ[i].batch);
        break;
      }
    }
    g = e;
  }
  return first;
}

struct RepeatPoints {
  size_t turn = SIZE_MAX;
  size_t capability = SIZE_MAX;
};

// Collects turns and capabilities in two separate passes, reusing one vector, so a turn equal to
// some capability is not a repeat. Each header pointer is dereferenced, so none may be null.
RepeatPoints find_repeats(std::span<const BatchRef> batches) {
  RepeatPoints out;
  std::vector<Occurrence> occ;
  occ.reserve(batches.size());
  for (size_t k = 0; k < batches.size(); ++k) {
    const Digest32& t = batches[k].header->turn_commitment;
    occ.push_back({prefix_key(t), static_cast<uint32_t>(k), t.data()});
  }
  out.turn = first_repeat_batch(occ);
  occ.clear();
  size_t total = 0;
  for (const BatchRef& b : batches) total += b.leaves.size();
  occ.reserve(total);
  for (size_t k = 0; k < batches.size(); ++k) {
    for (const CommitmentLeaf& leaf : batches[k].leaves) {
      // Valid held leaves have an all-zero capability commitment. Counting them would make any two
      // held batches look like a repeat.
      if (leaf.kind != LeafKind::Mint) continue;
      occ.push_back({prefix_key(leaf.capability_commitment), static_cast<uint32_t>(k), leaf.capability_commitment.data()});
    }
  }
  out.capability = first_repeat_batch(occ);
  return out;
}

// The chain walk shared by both entry points; `proven` selects whether each
// header is rebuilt from scratch or taken as proven by its inclusion proofs.
CommitmentResult<void> walk_chain(const TrustedAnchor& anchor, std::span<const BatchRef> batches, bool proven) {
  if (is_all_zero(anchor.epoch_seal)) return std::unexpected(CommitmentError::InvalidEpoch);
  // The replay trusts nothing in the anchor but its epoch seal; head and counters are worked out
  // again from genesis. With no batches, only the genesis anchor itself passes the final
  // comparison.
  TrustedAnchor running = genesis_anchor(anchor.epoch_seal);
  const RepeatPoints repeats = find_repeats(batches);
  for (size_t k = 0; k < batches.size(); ++k) {
    const BatchHeader& h = *batches[k].header;
    std::span<const CommitmentLeaf> leaves = batches[k].leaves;
    if (leaves.empty()) return std::unexpected(CommitmentError::EmptyBatch);
    if (leaves.size() > kBatchSlots) return std::unexpected(CommitmentError::TooManyLeaves);
    if (!digest_eq(h.epoch_seal, anchor.epoch_seal)) return std::unexpected(CommitmentError::EpochMismatch);
    // The start positions must continue the running totals exactly. After batches of 3 and 5
    // leaves, all mint, the next header must have batch_index 2, leaf_start 8 and mint_start 8.
    if (h.batch_index != running.batch_count || h.leaf_start != running.leaf_count ||
        h.mint_start != running.mint_count) {
      return std::unexpected(CommitmentError::SequenceMismatch);
    }
    if (!digest_eq(h.previous_batch, running.terminal_head)) {
      return std::unexpected(CommitmentError::PreviousBatchMismatch);
    }
    // Repeats are found up front but reported only when the walk reaches their batch, so a fault
    // in an earlier batch wins. SIZE_MAX, meaning no repeat, never equals k.
    if (k == repeats.turn) return std::unexpected(CommitmentError::DuplicateTurn);
    if (k == repeats.capability) return std::unexpected(CommitmentError::DuplicateCapability);
    if (proven) {
      // The proofs established every batch rule and the root for exactly
      // these header inputs, so the rebuilt header equals `h`.
      auto next = advance(running, batch_head(h), h.leaf_count, h.mint_count);
      if (!next) return std::unexpected(next.error());
      running = *next;
    } else {
      // Rebuilding runs the leaf rules, recounts the mints and recomputes the root. Comparing the
      // whole header then also catches a wrong version, leaf count or mint count, all reported as
      // MerkleMismatch.
      auto rebuilt = append_header(running, h.turn_commitment, leaves);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      if (!(rebuilt->header == h)) return std::unexpected(CommitmentError::MerkleMismatch);
      running = rebuilt->anchor;
    }
  }
  // Compares seal, head and all three counters, so a chain that is valid but shorter or longer
  // than the anchor says is rejected.
  if (!(running == anchor)) return std::unexpected(CommitmentError::TerminalMismatch);
  return {};
}

}  // namespace

std::string_view commitment_error_name(CommitmentError e) {
  switch (e) {
    case CommitmentError::InvalidEpoch: return "InvalidEpoch";
    case CommitmentError::InvalidVersion: return "InvalidVersion";
    case CommitmentError::InvalidTurn: return "InvalidTurn";
    case CommitmentError::InvalidLeaf: return "InvalidLeaf";
    case CommitmentError::InvalidHeldTurn: return "InvalidHeldTurn";
    case CommitmentError::EmptyBatch: return "EmptyBatch";
    case CommitmentError::TooManyLeaves: return "TooManyLeaves";
    case CommitmentError::CountMismatch: return "CountMismatch";
    case CommitmentError::CountOverflow: return "CountOverflow";
    case CommitmentError::EpochMismatch: return "EpochMismatch";
    case CommitmentError::SequenceMismatch: return "SequenceMismatch";
    case CommitmentError::PreviousBatchMismatch: return "PreviousBatchMismatch";
    case CommitmentError::MerkleMismatch: return "MerkleMismatch";
    case CommitmentError::ProofIndex: return "ProofIndex";
    case CommitmentError::DuplicateCapability: return "DuplicateCapability";
    case CommitmentError::DuplicateTurn: return "DuplicateTurn";
    case CommitmentError::TerminalMismatch: return "TerminalMismatch";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new error lacks a name.
  return "CommitmentError";
}

Digest32 commitment_hash(std::string_view label, std::initializer_list<ByteView> parts) {
  return sha256_labeled(label, parts);
}

// The five digests other than the capability commitment must be non-zero for both kinds. A mint
// leaf also needs a hook and a capability commitment, while a held leaf must have neither.
CommitmentResult<void> check_leaf(const CommitmentLeaf& leaf) {
  const auto bad = std::unexpected(CommitmentError::InvalidLeaf);
  if (is_all_zero(leaf.scope_footprint) || is_all_zero(leaf.prestate) || is_all_zero(leaf.prepared_effect) ||
      is_all_zero(leaf.poststate_reconcile) || is_all_zero(leaf.accounting_digest)) {
    return bad;
  }
  switch (leaf.kind) {
    case LeafKind::Mint:
      if (leaf.hook_kind == HookKind::None || is_all_zero(leaf.capability_commitment)) return bad;
      break;
    case LeafKind::Held:
      if (leaf.hook_kind != HookKind::None || !is_all_zero(leaf.capability_commitment)) return bad;
      break;
    default:
      return bad;
  }
  // The switch accepts any non-zero hook on a mint leaf, so this is the test that stops numbers
  // above Rename, such as 6.
  if (static_cast<uint8_t>(leaf.hook_kind) > static_cast<uint8_t>(HookKind::Rename)) return bad;
  return {};
}

CommitmentResult<SlotHashes> tree_leaves(const BatchHeader& header, std::span<const CommitmentLeaf> leaves) {
  if (auto ok = check_batch(header, leaves); !ok) return std::unexpected(ok.error());
  SlotHashes slots;
  compute_slots(header, leaves, slots.data());
  return slots;
}

// Computes the root from the leaves and the header's position fields. The header's own merkle_root
// is neither read nor compared; that is left to the caller.
CommitmentResult<Digest32> merkle_root(const BatchHeader& header, std::span<const CommitmentLeaf> leaves) {
  auto slots = tree_leaves(header, leaves);
  if (!slots) return std::unexpected(slots.error());
  return reduce_to_root(*slots);
}

CommitmentResult<MerkleTree> merkle_tree(const BatchHeader& header, std::span<const CommitmentLeaf> leaves) {
  if (auto ok = check_batch(header, leaves); !ok) return std::unexpected(ok.error());
  MerkleTree t;
  compute_slots(header, leaves, t.nodes.data());
  compute_rows(t);
  return t;
}

// Fields are hashed in declaration order at fixed widths, so no separators are needed. Changing
// the order or a width changes every head, and with it every later previous_batch.
Digest32 batch_head(const BatchHeader& h) {
  uint8_t in[kHeadInput];
  uint8_t* p = put(in, kBatchHeadLabel);
  p = put64(p, h.format_version);
  p = put(p, h.epoch_seal);
  p = put64(p, h.batch_index);
  p = put64(p, h.leaf_start);
  p = put64(p, h.mint_start);
  p = put(p, h.previous_batch);
  p = put(p, h.turn_commitment);
  p = put64(p, h.leaf_count);
  p = put64(p, h.mint_count);
  put(p, h.merkle_root);
  Digest32 out;
  sha256_once(in, kHeadInput, out.data());
  return out;
}

Digest32 genesis_head(const Digest32& epoch_seal) { return commitment_hash(kBatchGenesisLabel, {epoch_seal}); }

TrustedAnchor genesis_anchor(const Digest32& epoch_seal) {
  TrustedAnchor a;
  a.epoch_seal = epoch_seal;
  a.terminal_head = genesis_head(epoch_seal);
  return a;
}

// Takes the new header's position from the anchor's counters and its predecessor from the anchor's
// head. With counters 2, 10 and 9 and three mint leaves, the header gets batch_index 2, leaf_start
// 10 and mint_start 9, and the new anchor counts 3, 13 and 12.
CommitmentResult<AppendedBatch> append_header(const TrustedAnchor& anchor, const Digest32& turn_commitment,
                                              std::span<const CommitmentLeaf> leaves) {
  if (is_all_zero(anchor.epoch_seal)) return std::unexpected(CommitmentError::InvalidEpoch);
  if (leaves.empty()) return std::unexpected(CommitmentError::EmptyBatch);
  if (leaves.size() > kBatchSlots) return std::unexpected(CommitmentError::TooManyLeaves);
  auto mints = check_batch_leaves(leaves);
  if (!mints) return std::unexpected(mints.error());

  AppendedBatch out;
  BatchHeader& h = out.header;
  h.format_version = kCommitmentFormatVersion;
  h.epoch_seal = anchor.epoch_seal;
  h.batch_index = anchor.batch_count;
  h.leaf_start = anchor.leaf_count;
  h.mint_start = anchor.mint_count;
  h.previous_batch = anchor.terminal_head;
  h.turn_commitment = turn_commitment;
  h.leaf_count = leaves.size();
  h.mint_count = *mints;
  // merkle_root repeats the leaf checks and is also where an all-zero turn commitment is rejected.
  // The root has to be set before batch_head runs, because the head covers it.
  auto root = merkle_root(h, leaves);
  if (!root) return std::unexpected(root.error());
  h.merkle_root = *root;

  auto next = advance(anchor, batch_head(h), h.leaf_count, h.mint_count);
  if (!next) return std::unexpected(next.error());
  out.anchor = *next;
  return out;
}

CommitmentResult<void> verify_chain(const TrustedAnchor& anchor, std::span<const BatchRef> batches) {
  return walk_chain(anchor, batches, false);
}

CommitmentResult<void> verify_chain_of_proven_batches(const TrustedAnchor& anchor, std::span<const BatchRef> batches) {
  return walk_chain(anchor, batches, true);
}

CommitmentResult<void> verify_all_proofs(const BatchHeader& header, std::span<const CommitmentLeaf> leaves,
                                         std::span<const MerkleProof> proofs) {
  if (leaves.size() != proofs.size()) return std::unexpected(CommitmentError::CountMismatch);
  if (auto ok = check_batch(header, leaves); !ok) return std::unexpected(ok.error());
  for (size_t i = 0; i < proofs.size(); ++i) {
    // Proofs must come in leaf order, one for each leaf, with proof i naming index i.
    if (proofs[i].leaf_index != i) return std::unexpected(CommitmentError::ProofIndex);
  }
  // Builds the tree once, 127 hashes in all, and compares siblings with its nodes instead of
  // hashing each proof upward, which would take six node hashes per leaf.
  MerkleTree t;
  compute_slots(header, leaves, t.nodes.data());
  compute_rows(t);
  // Row by row, every proof against the true tree.
  for (size_t r = 0; r < kTreeDepth; ++r) {
    for (size_t i = 0; i < proofs.size(); ++i) {
      // Shifting by r gives the ancestor's index in row r and flipping the low bit gives its
      // sibling. Leaf 5 has siblings 4, 3, 0, 1, 1 and 1 in rows 0 to 5.
      if (!digest_eq(proofs[i].siblings[r], t.node(r, (i >> r) ^ 1))) {
        return std::unexpected(CommitmentError::MerkleMismatch);
      }
    }
  }
  if (!digest_eq(t.root(), header.merkle_root)) return std::unexpected(CommitmentError::MerkleMismatch);
  return {};
}

// Uses the same sibling indexing as verify_all_proofs, so its proofs match that check for the same
// tree. Counts above 64 are cut to 64, and 0 gives an empty vector.
std::vector<MerkleProof> proofs_for_tree(const MerkleTree& tree, size_t leaf_count) {
  std::vector<MerkleProof> out(std::min(leaf_count, kBatchSlots));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].leaf_index = i;
    for (size_t r = 0; r < kTreeDepth; ++r) out[i].siblings[r] = tree.node(r, (i >> r) ^ 1);
  }
  return out;
}

}  // namespace vy
