/*
 * Builds the byte message of an attested report, and signs it or checks its signature with P-256.
 * Signing and checking both get their bytes from attested_report_message, so they agree on the
 * layout; changing a field's order or width here makes earlier signatures fail. The signature is
 * not among the encoded fields, so it can be filled in afterwards.
 */
#include "vy_federated_authority/authority/attested_report.h"

#include "base/byte_writer.h"
#include "base/hash.h"
#include "vy_zk_witness/commitments/commitment_json.h"

namespace vy {
std::expected<Bytes, FederatedError> encode_attested_report_message(const ByteArray<32>& epoch_seal,
                                                                    uint64_t lease_id, uint64_t node_id,
                                                                    uint64_t lease_cap,
                                                                    const accounting::NodeBalances& balances,
                                                                    const TrustedAnchor& anchor) {
  // The anchor text is produced by a fixed formatter that cannot fail, so
  // the error branch of the interface is never taken here.
  const std::string anchor_json = trusted_anchor_json(anchor);
  Bytes out;
  // Label 26, seal 32 and eight 8-byte integers make 26 + 32 + 64 = 122 fixed bytes, so the buffer
  // is allocated once. A new field must be counted in the constant too.
  out.reserve(kAttestedReportFixedBytes + anchor_json.size());
  ByteWriter(&out)
      .bytes(as_bytes(kAttestedReportLabel))
      .array(epoch_seal)
      .u64_le(lease_id)
      .u64_le(node_id)
      .u64_le(lease_cap)
      .u64_le(balances.available)
      .u64_le(balances.reserved)
      .u64_le(balances.armed)
      .u64_le(balances.spent)
      .u64_le(balances.retained_indeterminate)
      .bytes(as_bytes(anchor_json));
  return out;
}

std::expected<Bytes, FederatedError> attested_report_message(const AttestedReport& r) {
  return encode_attested_report_message(r.epoch_seal, r.lease_id, r.node_id, r.lease_cap, r.balances,
                                        r.witness_anchor);
}

std::expected<void, FederatedError> verify_attested_report_signature(ByteView node_key33,
                                                                     const AttestedReport& report) {
  using Kind = FederatedError::Kind;
  auto key = p256::PublicKey::from_compressed(node_key33);
  if (!key) return std::unexpected(FederatedError::of(Kind::InvalidNodePublicKey));
  // Checked before the message is built, so an out-of-range signature costs no encoding or
  // hashing.
  if (!p256::signature_in_range(report.report_ecdsa_sig)) return std::unexpected(FederatedError::of(Kind::InvalidSignature));
  auto message = attested_report_message(report);
  if (!message) return std::unexpected(std::move(message.error()));
  if (!key->verify_digest(sha256(*message), report.report_ecdsa_sig)) {
    return std::unexpected(FederatedError::of(Kind::InvalidSignature));
  }
  return {};
}

// The other fields must be final before this call, since a later change to them invalidates the
// signature. On failure the old signature stays in place.
std::expected<void, FederatedError> sign_attested_report(const p256::SigningKey& key, AttestedReport& report) {
  auto message = attested_report_message(report);
  if (!message) return std::unexpected(std::move(message.error()));
  auto sig = key.sign(*message);
  if (!sig) return std::unexpected(FederatedError::of(FederatedError::Kind::InvalidSignature));
  report.report_ecdsa_sig = *sig;
  return {};
}

}  // namespace vy
