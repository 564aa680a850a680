/*
 * Builds each batch in dependency order: header from the running anchor, Merkle tree from that
 * header, proofs from the tree.
 */
#include "vy_zk_witness/commitments/chain_writer.h"

namespace vy {

CommitmentResult<BuiltBatch> ChainWriter::append(const Digest32& turn_commitment,
                                                 std::vector<CommitmentLeaf> leaves) {
  auto next = append_header(anchor_, turn_commitment, leaves);
  if (!next) return std::unexpected(next.error());
  auto tree = merkle_tree(next->header, leaves);
  if (!tree) return std::unexpected(tree.error());
  BuiltBatch out;
  out.header = next->header;
  out.proofs = proofs_for_tree(*tree, leaves.size());
  // Moved only now, because the steps above still read the leaves.
  out.leaves = std::move(leaves);
  anchor_ = next->anchor;
  return out;
}

}  // namespace vy
