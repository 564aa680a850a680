// Deterministic commitment leaves, turns and bundles for tests and
// benchmarks. Every digest is a hash of (tag, index), so values are distinct
// and never all zero.
#pragma once

#include <cstdint>
#include <vector>

#include "vy_zk_witness/commitments/commitment.h"

namespace vy::testing {

Digest32 fixture_digest(uint64_t tag, uint64_t index);
Digest32 fixture_epoch_seal(uint64_t n = 0);
Digest32 fixture_turn(uint64_t n);

// A valid mint leaf (hook "execve") whose capability is unique per `n`.
CommitmentLeaf mint_leaf(uint64_t n);
// A valid held leaf (hook "none", zero capability).
CommitmentLeaf held_leaf(uint64_t n);
// `count` mint leaves numbered from `first`.
std::vector<CommitmentLeaf> mint_leaves(uint64_t first, size_t count);

}  // namespace vy::testing
