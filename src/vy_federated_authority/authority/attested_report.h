// Attested reports: a node enrolled with a P-256 key closes a lease with an
// ECDSA-signed report that carries the tip of its commitment chain. The
// message layout below is what the node signs, byte for byte.
#pragma once

#include <cstdint>
#include <expected>

#include "base/bytes.h"
#include "base/p256.h"
#include "vy_federated_authority/types/federated_error.h"
#include "vy_v2_accounting/ledger.h"
#include "vy_zk_witness/commitments/commitment.h"

namespace vy {

struct AttestedReport {
  ByteArray<64> report_ecdsa_sig{};  // r || s over the attested report message
  ByteArray<32> epoch_seal{};
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  accounting::NodeBalances balances;
  TrustedAnchor witness_anchor;
  bool operator==(const AttestedReport&) const = default;
};

// "vy-fed/attested-report/v2" with its terminating zero byte.
inline constexpr std::string_view kAttestedReportLabel{"vy-fed/attested-report/v2\0", 26};
// Bytes before the anchor's JSON text.
inline constexpr size_t kAttestedReportFixedBytes = 122;

// label (26) || epoch seal (32) || lease id || node id || lease cap ||
// available || reserved || armed || spent || retained_indeterminate (u64 LE
// each) || the anchor's compact JSON. The error is WitnessVerificationFailed
// with the writer's message should the anchor not be writable.
std::expected<Bytes, FederatedError> encode_attested_report_message(const ByteArray<32>& epoch_seal,
                                                                    uint64_t lease_id, uint64_t node_id,
                                                                    uint64_t lease_cap,
                                                                    const accounting::NodeBalances& balances,
                                                                    const TrustedAnchor& anchor);

// The message for a report's own fields.
std::expected<Bytes, FederatedError> attested_report_message(const AttestedReport& report);

// Checks the report's signature with a node's stored 33-byte key, in order:
// the key must parse (else InvalidNodePublicKey), r and s must be in range
// (else InvalidSignature), the message must build (else
// WitnessVerificationFailed), and the signature over SHA-256 of the message
// must verify (else InvalidSignature).
std::expected<void, FederatedError> verify_attested_report_signature(ByteView node_key33,
                                                                     const AttestedReport& report);

// Node side: fills `report.report_ecdsa_sig` by signing its message; a
// signing failure (OpenSSL) is `InvalidSignature`.
std::expected<void, FederatedError> sign_attested_report(const p256::SigningKey& key, AttestedReport& report);

}  // namespace vy
