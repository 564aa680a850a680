// The node's side of a commitment chain: appends batches to a running anchor
// and produces each batch's header with one inclusion proof per leaf, ready to
// ship in a proof bundle.
#pragma once

#include <vector>

#include "vy_zk_witness/commitments/commitment.h"

namespace vy {

struct BuiltBatch {
  BatchHeader header;
  std::vector<CommitmentLeaf> leaves;
  std::vector<MerkleProof> proofs;
};

class ChainWriter {
 public:
  // An empty chain: the genesis anchor of the epoch.
  explicit ChainWriter(const Digest32& epoch_seal) : anchor_(genesis_anchor(epoch_seal)) {}
  // Continues the chain an existing anchor describes.
  static ChainWriter resume(const TrustedAnchor& anchor) { return ChainWriter(anchor); }

  const TrustedAnchor& anchor() const { return anchor_; }

  // Appends one batch (1..64 mint leaves, or one held leaf). The anchor only
  // advances on success.
  CommitmentResult<BuiltBatch> append(const Digest32& turn_commitment, std::vector<CommitmentLeaf> leaves);

 private:
  explicit ChainWriter(const TrustedAnchor& anchor) : anchor_(anchor) {}
  TrustedAnchor anchor_;
};

}  // namespace vy
