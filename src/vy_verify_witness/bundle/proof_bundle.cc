/*
 * Reads, writes and checks bundles of commitment batches held as JSON. Parsing descends from the
 * bundle object to its batch list and then to each batch's leaves and proofs, without enforcing
 * the batch and slot limits; verify_bundle does that, so a parsed bundle proves nothing until it
 * has been through there. verify_bundle checks each batch on its own and then walks the whole
 * chain against the anchor. BundleWriter builds the same structure from the producing side.
 */
#include "vy_verify_witness/bundle/proof_bundle.h"

#include <algorithm>

#include "base/str.h"
#include "vy_zk_witness/commitments/commitment_json.h"

namespace vy {
namespace {

// A field's position is both the index the read callbacks branch on and its bit in the required
// mask, so reordering or extending a list means changing the callback and the mask with it.
constexpr std::string_view kBundleFields[] = {"format_version", "batches"};
constexpr std::string_view kBatchFields[] = {"header", "leaves", "proofs"};

// The shortest a batch can be as JSON (a header of zero digests and two
// empty lists); bounds the up-front reservation by the text actually left.
constexpr size_t kMinBatchJson = 450;

// Leaves and proofs are read into reused buffers and then copied once into
// exactly sized vectors, so a bundle costs its content and no growth slack.
template <typename T, typename F>
bool read_list(json::Reader& r, std::vector<T>& scratch, std::vector<T>* out, F&& read_one) {
  scratch.clear();
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    // The element is filled in place, so a failed read leaves a partial entry in scratch. It never
    // reaches out, and the clear above drops it on the next use.
    scratch.emplace_back();
    if (!read_one(r, &scratch.back())) return false;
  }
  // next_element also returns false on a fault, so the end of the list has to be told apart from
  // an error here.
  if (!r.ok()) return false;
  out->assign(scratch.begin(), scratch.end());
  return true;
}

struct Scratch {
  std::vector<CommitmentLeaf> leaves;
  std::vector<MerkleProof> proofs;
};

bool read_proof_batch(json::Reader& r, ProofBatch* out, Scratch& s) {
  return json::read_object(
      r, kBatchFields, 0b111, true,
      [&](size_t i) {
        switch (i) {
          case 0: return read_batch_header(r, &out->header);
          case 1: return read_list(r, s.leaves, &out->leaves, read_commitment_leaf);
          default: return read_list(r, s.proofs, &out->proofs, read_merkle_proof);
        }
      },
      "struct ProofBatch");
}

bool read_batches(json::Reader& r, std::vector<ProofBatch>* out) {
  if (!r.begin_array()) return false;
  // The min keeps the subtraction from wrapping if the offset lies past the end of the text; left
  // is then 0.
  const size_t left = r.text().size() - std::min(r.offset(), r.text().size());
  out->clear();
  // With 4500 bytes left this reserves 4500 / 450 + 1 = 11 batches, and a very long text is held
  // to 4096. It is a reservation, not a limit: a longer list still grows the vector.
  out->reserve(std::min(kMaxBundleBatches, left / kMinBatchJson + 1));
  Scratch s;
  s.leaves.reserve(kBatchSlots);
  s.proofs.reserve(kBatchSlots);
  while (r.next_element()) {
    out->emplace_back();
    if (!read_proof_batch(r, &out->back(), s)) return false;
  }
  return r.ok();
}

}  // namespace

std::string BundleError::to_string() const {
  if (kind == Kind::Commitment) return str_cat("witness rejected: ", commitment_error_name(commitment));
  return str_cat("witness format: ", message);
}

std::expected<VerifiedBundle, BundleError> verify_bundle(const ProofBundle& bundle, const TrustedAnchor& anchor) {
  if (bundle.format_version != kProofBundleVersion || bundle.batches.size() > kMaxBundleBatches) {
    return std::unexpected(BundleError::format(kBundleVersionOrLimit));
  }
  VerifiedBundle out;
  std::vector<BatchRef> refs;
  refs.reserve(bundle.batches.size());
  for (const ProofBatch& b : bundle.batches) {
    // A batch with no leaves and no proofs passes this test, which is why front() is guarded
    // below.
    if (b.leaves.size() > kBatchSlots || b.proofs.size() != b.leaves.size()) {
      return std::unexpected(BundleError::format(kBundleCardinality));
    }
    if (auto ok = verify_all_proofs(b.header, b.leaves, b.proofs); !ok) {
      return std::unexpected(BundleError::of(ok.error()));
    }
    // Looks at the first leaf alone, so a batch adds at most one held turn whatever its later
    // leaves are.
    if (!b.leaves.empty() && b.leaves.front().kind == LeafKind::Held) ++out.held_turns;
    // Keeps a pointer to the header inside the caller's bundle, so refs must not outlive this
    // call.
    refs.push_back(BatchRef{&b.header, b.leaves});
  }
  // Every batch has passed its proofs, so the chain walk need not rebuild
  // the trees it has just checked.
  if (auto ok = verify_chain_of_proven_batches(anchor, refs); !ok) {
    return std::unexpected(BundleError::of(ok.error()));
  }
  // These three counts are copied from the anchor, not tallied here. They may be reported because
  // the chain walk has just accepted the batches against that same anchor.
  out.batch_count = anchor.batch_count;
  out.leaf_count = anchor.leaf_count;
  out.mint_count = anchor.mint_count;
  return out;
}

bool read_proof_bundle(json::Reader& r, ProofBundle* out) {
  return json::read_object(
      r, kBundleFields, 0b11, true,
      [&](size_t i) {
        if (i == 0) return r.read_u64(&out->format_version);
        return read_batches(r, &out->batches);
      },
      "struct ProofBundle");
}

std::expected<ProofBundle, std::string> parse_proof_bundle(std::string_view text) {
  json::Reader r(text);
  ProofBundle out;
  if (!read_proof_bundle(r, &out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

void write_proof_bundle(json::Writer& w, const ProofBundle& bundle) {
  w.begin_object();
  w.key("format_version").u64(bundle.format_version);
  w.key("batches").begin_array();
  for (const ProofBatch& b : bundle.batches) {
    w.begin_object();
    w.key("header");
    write_batch_header(w, b.header);
    w.key("leaves").begin_array();
    for (const CommitmentLeaf& leaf : b.leaves) write_commitment_leaf(w, leaf);
    w.end_array();
    w.key("proofs").begin_array();
    for (const MerkleProof& p : b.proofs) write_merkle_proof(w, p);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string proof_bundle_json(const ProofBundle& bundle) {
  std::string out;
  json::Writer w(&out);
  write_proof_bundle(w, bundle);
  return out;
}

// The chain takes the batch first, and the bundle grows only if it was accepted. Call take_bundle
// after the last append: chain_ carries on from where it stands, while batches added later would
// land in a bundle that lacks the earlier ones.
CommitmentResult<void> BundleWriter::append(const Digest32& turn_commitment, std::vector<CommitmentLeaf> leaves) {
  auto built = chain_.append(turn_commitment, std::move(leaves));
  if (!built) return std::unexpected(built.error());
  bundle_.batches.push_back(ProofBatch{built->header, std::move(built->leaves), std::move(built->proofs)});
  return {};
}

}  // namespace vy
