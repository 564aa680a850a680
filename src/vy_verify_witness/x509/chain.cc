/*
 * Judges a certificate chain, leaf first, in two independent passes. check_chain_policy looks at
 * dates and BasicConstraints, while check_chain_links verifies signatures upwards and ties the
 * last certificate to the trusted root. Neither calls the other, so a caller needs both for a full
 * verdict, and each stops at its first fault.
 */
#include "vy_verify_witness/x509/chain.h"

#include <algorithm>
#include <optional>

#include "base/der.h"
#include "base/p256.h"

namespace vy::x509 {
namespace {
const Bytes kBasicConstraintsOid = der::encode_oid("2.5.29.19");
}

std::expected<void, ChainFault> check_cert_policy(const Certificate& cert, size_t index, uint64_t now,
                                                  ChainRules rules) {
  auto nb = cert.not_before();
  auto na = cert.not_after();
  // A date that could not be parsed counts as Expired.
  if (!nb || !na || !unix_within(now, *nb, *na)) return std::unexpected(ChainFault::Expired);
  if (index == 0 && !rules.leaf_must_not_be_ca) return {};
  std::optional<der::BasicConstraints> bc;
  for (const auto& ext : cert.extensions()) {
    if (!std::ranges::equal(ext.oid, kBasicConstraintsOid)) continue;
    if (bc) return std::unexpected(ChainFault::DuplicateBasicConstraints);
    der::BasicConstraints decoded;
    if (!der::decode_basic_constraints(ext.value, &decoded))
      return std::unexpected(ChainFault::MalformedBasicConstraints);
    bc = decoded;
    // Lenient rules stop at the first BasicConstraints, so later ones are neither decoded nor
    // counted.
    if (!rules.strict_basic_constraints) break;
  }
  if (index == 0) {
    // A leaf without the extension passes; only an explicit CA flag is refused.
    if (bc && bc->ca) return std::unexpected(ChainFault::LeafIsCa);
    return {};
  }
  if (!bc) return std::unexpected(ChainFault::MissingBasicConstraints);
  if (!bc->ca) return std::unexpected(ChainFault::NotCa);
  // index - 1 is the number of certificates between this one and the leaf, and index is at least 1
  // here. With path_len 1, index 2 passes (1 < 1 is false) and index 3 fails (1 < 2).
  if (rules.strict_basic_constraints && bc->path_len && *bc->path_len < index - 1)
    return std::unexpected(ChainFault::PathLenExceeded);
  return {};
}

std::expected<void, ChainFault> check_chain_policy(const std::vector<Certificate>& chain, uint64_t now,
                                                   ChainRules rules) {
  for (size_t i = 0; i < chain.size(); ++i)
    if (auto r = check_cert_policy(chain[i], i, now, rules); !r) return r;
  return {};
}

std::expected<void, ChainFault> check_signed_by(const Certificate& cert, ByteView issuer_key) {
  if (memo_signature_passed(cert, issuer_key)) return {};
  auto key = p256_key_from_sec1(issuer_key);
  if (!key) return std::unexpected(ChainFault::IssuerKeyInvalid);
  auto tbs = cert.tbs_der();
  if (!tbs) return std::unexpected(ChainFault::TbsEncoding);
  auto sig = p256::read_der_signature(cert.signature());
  if (!sig) return std::unexpected(ChainFault::SignatureEncoding);
  if (!key->verify(*tbs, *sig)) return std::unexpected(ChainFault::SignatureMismatch);
  // Only successes are recorded, so a failing signature is verified again each time and reports
  // its precise fault.
  memo_record_signature(cert, issuer_key);
  return {};
}

std::expected<void, ChainFault> check_chain_links(const std::vector<Certificate>& chain, const Certificate* root) {
  // Written as i + 1 < size so that an empty chain does not wrap around. A chain of one skips the
  // loop and depends on the root comparison alone.
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    if (auto r = check_signed_by(chain[i], chain[i + 1].spki_bytes()); !r) return r;
  if (root == nullptr || chain.empty()) return std::unexpected(ChainFault::RootInvalid);
  if (!std::ranges::equal(chain.back().der(), root->der())) return std::unexpected(ChainFault::RootMismatch);
  return check_signed_by(*root, root->spki_bytes());
}

}  // namespace vy::x509
