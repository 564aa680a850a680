// A node's commitment chain: leaves in fixed 64-slot Merkle trees, one tree
// per batch, batch headers linked by their heads from a genesis value derived
// from the epoch seal, and the anchor (tip plus running counters) that a node
// signs. Everything here is a pure function over values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vy {

using Digest32 = ByteArray<32>;

inline constexpr size_t kBatchSlots = 64;
inline constexpr size_t kTreeDepth = 6;  // 64 = 2^6
inline constexpr uint64_t kCommitmentFormatVersion = 1;

enum class LeafKind : uint8_t { Mint = 1, Held = 2 };

enum class HookKind : uint8_t { None = 0, Execve = 1, Connect = 2, OpenWrite = 3, Unlink = 4, Rename = 5 };

struct CommitmentLeaf {
  LeafKind kind = LeafKind::Mint;
  HookKind hook_kind = HookKind::None;
  Digest32 scope_footprint{};
  Digest32 prestate{};
  Digest32 prepared_effect{};
  Digest32 capability_commitment{};
  Digest32 poststate_reconcile{};
  Digest32 accounting_digest{};
  bool operator==(const CommitmentLeaf&) const = default;
};

struct BatchHeader {
  uint64_t format_version = kCommitmentFormatVersion;
  Digest32 epoch_seal{};
  uint64_t batch_index = 0;
  uint64_t leaf_start = 0;
  uint64_t mint_start = 0;
  Digest32 previous_batch{};
  Digest32 turn_commitment{};
  uint64_t leaf_count = 0;
  uint64_t mint_count = 0;
  Digest32 merkle_root{};
  bool operator==(const BatchHeader&) const = default;
};

struct TrustedAnchor {
  Digest32 epoch_seal{};
  Digest32 terminal_head{};
  uint64_t batch_count = 0;
  uint64_t leaf_count = 0;
  uint64_t mint_count = 0;
  bool operator==(const TrustedAnchor&) const = default;
};

struct MerkleProof {
  uint64_t leaf_index = 0;
  // Entry r: the sibling of the leaf's ancestor in row r (0 = slot row).
  std::array<Digest32, kTreeDepth> siblings{};
  bool operator==(const MerkleProof&) const = default;
};

// A borrowed view of one batch for the chain check.
struct BatchRef {
  const BatchHeader* header = nullptr;
  std::span<const CommitmentLeaf> leaves;
};

// Declaration order is part of the format: the name is the error's text.
enum class CommitmentError : uint8_t {
  InvalidEpoch,
  InvalidVersion,
  InvalidTurn,
  InvalidLeaf,
  InvalidHeldTurn,
  EmptyBatch,
  TooManyLeaves,
  CountMismatch,
  CountOverflow,
  EpochMismatch,
  SequenceMismatch,
  PreviousBatchMismatch,
  MerkleMismatch,
  ProofIndex,
  DuplicateCapability,
  DuplicateTurn,
  TerminalMismatch,
};

std::string_view commitment_error_name(CommitmentError e);

template <typename T>
using CommitmentResult = std::expected<T, CommitmentError>;

// Domain labels, each with its terminating zero byte.
inline constexpr std::string_view kMerkleNodeLabel{"vy/wave4/merkle-node/v1\0", 24};
inline constexpr std::string_view kEmptyLeafLabel{"vy/wave4/empty-leaf/v1\0", 23};
inline constexpr std::string_view kLeafLabel{"vy/wave4/mint-or-held-leaf/v1\0", 30};
inline constexpr std::string_view kBatchHeadLabel{"vy/wave4/batch-head/v1\0", 23};
inline constexpr std::string_view kBatchGenesisLabel{"vy/wave4/batch-genesis/v1\0", 26};

// SHA-256 over the label then each part, with nothing in between.
Digest32 commitment_hash(std::string_view label, std::initializer_list<ByteView> parts);

// The 64 slot hashes of a batch (row 0 of its tree).
using SlotHashes = std::array<Digest32, kBatchSlots>;

// All 127 nodes of a batch tree: row 0 (64 slots) first, then rows 1..6.
struct MerkleTree {
  std::array<Digest32, 2 * kBatchSlots - 1> nodes;
  static constexpr size_t row_offset(size_t row) { return 2 * kBatchSlots - (2 * kBatchSlots >> row); }
  const Digest32& node(size_t row, size_t i) const { return nodes[row_offset(row) + i]; }
  const Digest32& root() const { return nodes.back(); }
};

CommitmentResult<void> check_leaf(const CommitmentLeaf& leaf);
CommitmentResult<SlotHashes> tree_leaves(const BatchHeader& header, std::span<const CommitmentLeaf> leaves);
CommitmentResult<Digest32> merkle_root(const BatchHeader& header, std::span<const CommitmentLeaf> leaves);
// The full tree over the batch's slot hashes (the writer needs every row).
CommitmentResult<MerkleTree> merkle_tree(const BatchHeader& header, std::span<const CommitmentLeaf> leaves);

// Head of a batch: the hash of its ten header fields.
Digest32 batch_head(const BatchHeader& header);
// The head that batch 0 names as its predecessor.
Digest32 genesis_head(const Digest32& epoch_seal);
// The anchor of a chain with no batches.
TrustedAnchor genesis_anchor(const Digest32& epoch_seal);

struct AppendedBatch {
  BatchHeader header;
  TrustedAnchor anchor;
};
// Builds the next header of the chain `anchor` describes and the anchor after it.
CommitmentResult<AppendedBatch> append_header(const TrustedAnchor& anchor, const Digest32& turn_commitment,
                                              std::span<const CommitmentLeaf> leaves);

CommitmentResult<void> verify_chain(const TrustedAnchor& anchor, std::span<const BatchRef> batches);

// Checks one batch's leaves and proofs against its header. On success the
// header's root is the true root of these leaves under this header.
CommitmentResult<void> verify_all_proofs(const BatchHeader& header, std::span<const CommitmentLeaf> leaves,
                                         std::span<const MerkleProof> proofs);

// `verify_chain` for batches that have each already passed
// `verify_all_proofs`. Gives the same result as `verify_chain` for such
// batches without rebuilding each tree: once the running counters, epoch seal
// and turn match the header (checked here first), the rebuilt tree is over
// exactly the inputs the proofs were checked against, so the rebuilt header
// can only equal the given one.
CommitmentResult<void> verify_chain_of_proven_batches(const TrustedAnchor& anchor, std::span<const BatchRef> batches);

// Writer side: the proof of every leaf of a batch, from its full tree.
std::vector<MerkleProof> proofs_for_tree(const MerkleTree& tree, size_t leaf_count);

}  // namespace vy
