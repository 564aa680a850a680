// A simulated node workload for demos, tests and benchmarks: deterministic
// commitment leaves, turns and the proof bundle of a chain of batches. Every
// digest is a hash of (tag, index), so values are distinct and never all
// zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vy_verify_witness/bundle/proof_bundle.h"
#include "vy_zk_witness/commitments/commitment.h"

namespace vy::tdx_sim {

Digest32 fixture_digest(uint64_t tag, uint64_t index);
Digest32 fixture_epoch_seal(uint64_t n = 0);
Digest32 fixture_turn(uint64_t n);

// A valid mint leaf (hook "execve") whose capability is unique per `n`.
CommitmentLeaf mint_leaf(uint64_t n);
// A valid held leaf (hook "none", zero capability).
CommitmentLeaf held_leaf(uint64_t n);
// `count` mint leaves numbered from `first`.
std::vector<CommitmentLeaf> mint_leaves(uint64_t first, size_t count);

// A bundle for `epoch_seal` with one batch per entry of `shape`: a positive
// entry is that many mint leaves, 0 is one held leaf. Leaves are numbered
// from `first`, turns from `first_turn`, so chains built with disjoint ranges
// have unique turns and capabilities.
struct SimChain {
  ProofBundle bundle;
  TrustedAnchor anchor;
};
std::expected<SimChain, std::string> build_sim_chain(const Digest32& epoch_seal, const std::vector<size_t>& shape,
                                                     uint64_t first = 0, uint64_t first_turn = 0);

}  // namespace vy::tdx_sim
