// The one certificate-chain walker, shared by the quote's PCK chain and the
// collateral's issuer chains. It reports neutral faults; each caller maps
// them to its own error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "base/bytes.h"
#include "vy_verify_witness/x509/x509.h"

namespace vy::x509 {

enum class ChainFault {
  Expired,                    // now outside [notBefore, notAfter]
  DuplicateBasicConstraints,  // strict rules only
  MalformedBasicConstraints,
  LeafIsCa,                   // leaf rules only
  MissingBasicConstraints,
  NotCa,
  PathLenExceeded,            // strict rules only
  IssuerKeyInvalid,           // issuer SPKI is not a P-256 key
  TbsEncoding,
  SignatureEncoding,          // not a DER ECDSA signature
  SignatureMismatch,
  RootInvalid,                // no trusted root to compare with
  RootMismatch,               // last certificate differs from the trusted root
};

// The two rules in which the PCK chain and the collateral chains differ.
struct ChainRules {
  // The leaf's BasicConstraints are read and it must not be a CA. Otherwise
  // the leaf's extensions are not looked at.
  bool leaf_must_not_be_ca = false;
  // Every BasicConstraints extension is read: a second one is a fault, and
  // pathLenConstraint is enforced. Otherwise only the first one counts.
  bool strict_basic_constraints = false;
};
inline constexpr ChainRules kPckChainRules{true, true};
inline constexpr ChainRules kIssuerChainRules{false, false};

// Validity and BasicConstraints of the certificate at `index` (0 is the leaf).
std::expected<void, ChainFault> check_cert_policy(const Certificate& cert, size_t index, uint64_t now,
                                                  ChainRules rules);
// check_cert_policy on every certificate, leaf first; the first fault.
std::expected<void, ChainFault> check_chain_policy(const std::vector<Certificate>& chain, uint64_t now,
                                                   ChainRules rules);

// ECDSA P-256 / SHA-256 signature of `cert` under `issuer_key` (SEC1 bytes).
// Inside a ParseMemo scope a check that already passed is not repeated: the
// same inputs give the same verdict, so only the cost changes.
std::expected<void, ChainFault> check_signed_by(const Certificate& cert, ByteView issuer_key);

// Each certificate but the last signed by the next; then the last must be
// the trusted root byte for byte (`root` null: RootInvalid), and the root
// validly self-signed.
std::expected<void, ChainFault> check_chain_links(const std::vector<Certificate>& chain, const Certificate* root);

}  // namespace vy::x509
