// Proof-bundle fixtures built from the commitment fixtures.
#pragma once

#include <cstddef>
#include <vector>

#include "support/commitment_fixtures.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy::testing {

// A bundle for `epoch_seal` with one batch per entry of `shape`: a positive
// entry is that many mint leaves, 0 is one held leaf. Turns and capabilities
// are unique across the chain.
struct FixtureChain {
  ProofBundle bundle;
  TrustedAnchor anchor;
};
FixtureChain build_fixture_chain(const Digest32& epoch_seal, const std::vector<size_t>& shape);

}  // namespace vy::testing
