// Fuzzes the proof bundle JSON reader and bundle verification.
//
// The input is bundle JSON. Whatever parses must write back to an equal
// bundle, and `verify_bundle` must give exactly the result of the reference
// composition (shape checks, then every batch's proofs, then the full chain
// walk that rebuilds each tree). Each bundle is checked twice: as received,
// and after the harness re-proves it (fresh roots, proofs and links for the
// headers as given) so mutated leaves and counters reach the chain checks
// behind the hashes. Anchors tried: the genesis anchor and the anchor the
// node-side writer would produce from the same batches.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vy_verify_witness/bundle/proof_bundle.h"

namespace {

using namespace vy;

std::expected<VerifiedBundle, BundleError> reference(const ProofBundle& b, const TrustedAnchor& anchor) {
  if (b.format_version != 1 || b.batches.size() > 4096) return std::unexpected(BundleError::format(kBundleVersionOrLimit));
  VerifiedBundle out;
  std::vector<BatchRef> refs;
  for (const ProofBatch& pb : b.batches) {
    if (pb.leaves.size() > 64 || pb.proofs.size() != pb.leaves.size()) {
      return std::unexpected(BundleError::format(kBundleCardinality));
    }
    if (auto ok = verify_all_proofs(pb.header, pb.leaves, pb.proofs); !ok) {
      return std::unexpected(BundleError::of(ok.error()));
    }
    if (!pb.leaves.empty() && pb.leaves[0].kind == LeafKind::Held) ++out.held_turns;
    refs.push_back({&pb.header, pb.leaves});
  }
  if (auto ok = verify_chain(anchor, refs); !ok) return std::unexpected(BundleError::of(ok.error()));
  out.batch_count = anchor.batch_count;
  out.leaf_count = anchor.leaf_count;
  out.mint_count = anchor.mint_count;
  return out;
}

void check(const ProofBundle& b, const TrustedAnchor& anchor) {
  auto got = verify_bundle(b, anchor);
  auto want = reference(b, anchor);
  if (got.has_value() != want.has_value()) abort();
  if (got ? !(*got == *want) : !(got.error() == want.error())) abort();
  if (got) {
    uint64_t mints = 0;
    for (const ProofBatch& pb : b.batches) mints += pb.header.mint_count;
    if (got->mint_count != mints) abort();
  }
}

// The anchor a node would hold after writing these batches, as far as the
// writer accepts them.
TrustedAnchor written_anchor(const ProofBundle& b, const Digest32& seal) {
  TrustedAnchor a = genesis_anchor(seal);
  for (const ProofBatch& pb : b.batches) {
    auto next = append_header(a, pb.header.turn_commitment, pb.leaves);
    if (!next) break;
    a = next->anchor;
  }
  return a;
}

// Fresh roots, proofs and previous-batch links for the headers as given.
ProofBundle reproven(ProofBundle b) {
  Digest32 head = b.batches.empty() ? Digest32{} : genesis_head(b.batches[0].header.epoch_seal);
  for (ProofBatch& pb : b.batches) {
    pb.header.previous_batch = head;
    if (pb.leaves.size() <= kBatchSlots) {
      if (auto tree = merkle_tree(pb.header, pb.leaves)) {
        pb.header.merkle_root = tree->root();
        pb.proofs = proofs_for_tree(*tree, pb.leaves.size());
      }
    }
    head = batch_head(pb.header);
  }
  return b;
}

void check_all(const ProofBundle& b) {
  Digest32 seal{};
  seal[0] = 1;
  if (!b.batches.empty() && !is_all_zero(b.batches[0].header.epoch_seal)) seal = b.batches[0].header.epoch_seal;
  check(b, genesis_anchor(seal));
  check(b, written_anchor(b, seal));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_proof_bundle(text);
  if (!parsed) return 0;
  auto again = parse_proof_bundle(proof_bundle_json(*parsed));
  if (!again || !(*again == *parsed)) abort();
  check_all(*parsed);
  check_all(reproven(*parsed));
  return 0;
}
