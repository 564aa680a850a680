// Proof bundles: every batch of a node's commitment chain with its leaves and
// one inclusion proof per leaf, checked against the anchor the node signed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vy_zk_witness/commitments/chain_writer.h"
#include "vy_zk_witness/commitments/commitment.h"

namespace vy {

inline constexpr uint64_t kProofBundleVersion = 1;
inline constexpr size_t kMaxBundleBatches = 4096;

struct ProofBatch {
  BatchHeader header;
  std::vector<CommitmentLeaf> leaves;
  std::vector<MerkleProof> proofs;
  bool operator==(const ProofBatch&) const = default;
};

struct ProofBundle {
  uint64_t format_version = kProofBundleVersion;
  std::vector<ProofBatch> batches;
  bool operator==(const ProofBundle&) const = default;
};

struct VerifiedBundle {
  uint64_t batch_count = 0;
  uint64_t leaf_count = 0;
  uint64_t mint_count = 0;
  uint64_t held_turns = 0;
  bool operator==(const VerifiedBundle&) const = default;
};

// Why a bundle was refused: a commitment check, or its shape.
struct BundleError {
  enum class Kind : uint8_t { Commitment, Format };
  Kind kind = Kind::Format;
  CommitmentError commitment = CommitmentError::InvalidEpoch;  // Commitment only
  std::string_view message;                                    // Format only

  static BundleError of(CommitmentError e) { return {Kind::Commitment, e, {}}; }
  static BundleError format(std::string_view m) { return {Kind::Format, CommitmentError::InvalidEpoch, m}; }

  // "witness rejected: {CommitmentError}" or "witness format: {message}".
  std::string to_string() const;
  bool operator==(const BundleError& o) const {
    return kind == o.kind && (kind == Kind::Commitment ? commitment == o.commitment : message == o.message);
  }
};

inline constexpr std::string_view kBundleVersionOrLimit = "version or batch limit";
inline constexpr std::string_view kBundleCardinality = "leaf/proof cardinality";

// Whether `bundle` proves `anchor`. Reads both, changes neither.
std::expected<VerifiedBundle, BundleError> verify_bundle(const ProofBundle& bundle, const TrustedAnchor& anchor);

// JSON: {"format_version":1,"batches":[{"header":...,"leaves":[...],"proofs":[...]},...]}.
// Decodes straight from the reader (a bundle may be hundreds of megabytes
// inside a request line). Shape limits are left to `verify_bundle`.
bool read_proof_bundle(json::Reader& r, ProofBundle* out);
std::expected<ProofBundle, std::string> parse_proof_bundle(std::string_view text);
void write_proof_bundle(json::Writer& w, const ProofBundle& bundle);
std::string proof_bundle_json(const ProofBundle& bundle);

// Node side: a chain being built together with its bundle.
class BundleWriter {
 public:
  explicit BundleWriter(const Digest32& epoch_seal) : chain_(epoch_seal) {}

  const TrustedAnchor& anchor() const { return chain_.anchor(); }
  const ProofBundle& bundle() const { return bundle_; }
  ProofBundle take_bundle() { return std::move(bundle_); }

  CommitmentResult<void> append(const Digest32& turn_commitment, std::vector<CommitmentLeaf> leaves);

 private:
  ChainWriter chain_;
  ProofBundle bundle_;
};

}  // namespace vy
