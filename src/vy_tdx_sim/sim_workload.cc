/*
 * Makes repeatable commitment leaves and chains by hashing small integers, with no randomness or
 * clock. build_sim_chain turns a shape into batches, numbers leaves and turns with two separate
 * counters, and feeds each batch to one BundleWriter, whose anchor and bundle form the result.
 */
#include "vy_tdx_sim/sim_workload.h"

#include "base/hash.h"

namespace vy::tdx_sim {

// The tag keeps families apart: 1 is epoch seals, 2 turns, 10 to 15 the leaf fields. Both numbers
// are hashed as eight bytes, so (1, 23) and (12, 3) cannot run together into the same input.
Digest32 fixture_digest(uint64_t tag, uint64_t index) {
  ByteArray<8> t = u64_le(tag), i = u64_le(index);
  return sha256_parts({as_bytes("vy-test-fixture"), t, i});
}

Digest32 fixture_epoch_seal(uint64_t n) { return fixture_digest(1, n); }
Digest32 fixture_turn(uint64_t n) { return fixture_digest(2, n); }

namespace {
// Tag 13, the capability, is left out here: mint_leaf fills it in, while held_leaf keeps the
// field's default.
CommitmentLeaf base_leaf(uint64_t n) {
  CommitmentLeaf leaf;
  leaf.scope_footprint = fixture_digest(10, n);
  leaf.prestate = fixture_digest(11, n);
  leaf.prepared_effect = fixture_digest(12, n);
  leaf.poststate_reconcile = fixture_digest(14, n);
  leaf.accounting_digest = fixture_digest(15, n);
  return leaf;
}
}  // namespace

CommitmentLeaf mint_leaf(uint64_t n) {
  CommitmentLeaf leaf = base_leaf(n);
  leaf.kind = LeafKind::Mint;
  leaf.hook_kind = HookKind::Execve;
  leaf.capability_commitment = fixture_digest(13, n);
  return leaf;
}

CommitmentLeaf held_leaf(uint64_t n) {
  CommitmentLeaf leaf = base_leaf(n);
  leaf.kind = LeafKind::Held;
  leaf.hook_kind = HookKind::None;
  return leaf;
}

std::vector<CommitmentLeaf> mint_leaves(uint64_t first, size_t count) {
  std::vector<CommitmentLeaf> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(mint_leaf(first + i));
  return out;
}

std::expected<SimChain, std::string> build_sim_chain(const Digest32& epoch_seal, const std::vector<size_t>& shape,
                                                     uint64_t first, uint64_t first_turn) {
  BundleWriter w(epoch_seal);
  uint64_t next_leaf = first;
  for (size_t k = 0; k < shape.size(); ++k) {
    // With shape {2, 0, 1} and first 0, the batches hold mint leaves 0 and 1, held leaf 2, then
    // mint leaf 3.
    std::vector<CommitmentLeaf> leaves =
        shape[k] == 0 ? std::vector<CommitmentLeaf>{held_leaf(next_leaf)} : mint_leaves(next_leaf, shape[k]);
    // Counted before the append below, which moves the vector away.
    next_leaf += leaves.size();
    if (auto appended = w.append(fixture_turn(first_turn + k), std::move(leaves)); !appended)
      return std::unexpected(std::string(commitment_error_name(appended.error())));
  }
  SimChain out;
  out.anchor = w.anchor();
  out.bundle = w.take_bundle();
  return out;
}

}  // namespace vy::tdx_sim
