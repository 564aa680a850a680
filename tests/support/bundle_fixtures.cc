/*
 * Appends one turn to a proof bundle per element of `shape`, numbering leaves consecutively across
 * turns, and throws if the writer rejects a turn.
 */
#include "support/bundle_fixtures.h"

#include <stdexcept>

namespace vy::testing {

FixtureChain build_fixture_chain(const Digest32& epoch_seal, const std::vector<size_t>& shape) {
  BundleWriter w(epoch_seal);
  uint64_t next_leaf = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    // A zero still takes one held leaf, so next_leaf advances by one.
    std::vector<CommitmentLeaf> leaves =
        shape[k] == 0 ? std::vector<CommitmentLeaf>{held_leaf(next_leaf)} : mint_leaves(next_leaf, shape[k]);
    next_leaf += leaves.size();
    if (!w.append(fixture_turn(k), std::move(leaves))) throw std::logic_error("fixture chain rejected");
  }
  FixtureChain out;
  out.anchor = w.anchor();
  out.bundle = w.take_bundle();
  return out;
}

}  // namespace vy::testing
