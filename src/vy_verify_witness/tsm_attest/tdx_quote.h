// Intel TDX DCAP quotes, versions 4 and 5: the field layout and the
// cryptographic chain (quote signature, QE report, PCK chain to a trusted
// root). TCB evaluation against collateral lives in tcb_eval.h.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/p256.h"
#include "vy_verify_witness/tsm_attest/tsm_error.h"
#include "vy_verify_witness/x509/x509.h"

namespace vy {

inline constexpr size_t kTdxQuoteMinLen = 632;
inline constexpr size_t kTdxQuoteMaxLen = 65536;
inline constexpr ByteArray<16> kIntelQeVendorId = {0x93, 0x9A, 0x72, 0x33, 0xF7, 0x9C, 0x4C, 0xA9,
                                                   0x94, 0x0A, 0x0D, 0xB3, 0x95, 0x7F, 0x06, 0x07};

struct TdxQuote {
  ByteArray<64> report_data{};
  ByteArray<16> qe_vendor_id{};
  ByteArray<48> mrtd{};
  std::array<ByteArray<48>, 4> rtmr{};
  uint64_t td_attributes = 0;
  uint64_t signed_len = 0;  // header + body; also where the signature data starts
  uint32_t tee_type = 0;
  uint16_t version = 0;
  uint16_t attestation_key_type = 0;
};

struct VerifiedTdxQuote {
  std::array<ByteArray<48>, 4> rtmr{};
  ByteArray<48> mrtd{};
  uint64_t pck_chain_len = 0;
  uint64_t td_attributes = 0;
  uint16_t version = 0;
};

std::expected<TdxQuote, TsmError> parse_tdx_quote(ByteView quote);

std::expected<VerifiedTdxQuote, TsmError> verify_tdx_quote_cryptographic_at(ByteView quote,
                                                                            ByteView expected_report_data,
                                                                            std::string_view trusted_root_pem,
                                                                            uint64_t now);

// Certificate policy for position `index` of a PCK chain (0 is the leaf).
std::expected<void, TsmError> check_cert_policy(const x509::Certificate& cert, size_t index, uint64_t now);

// `issuer_key` is the issuer's SubjectPublicKeyInfo bit string content.
std::expected<void, TsmError> verify_cert_signed_by(const x509::Certificate& cert, ByteView issuer_key);

std::expected<p256::PublicKey, TsmError> p256_key_from_raw_xy(ByteView xy);

// Everything the collateral evaluation needs from a quote that passed the
// cryptographic chain, so the quote need not be cut or parsed twice.
struct ExtractedQuoteDetails {
  std::vector<x509::Certificate> pck_chain;  // leaf first
  ByteArray<16> tee_tcb_svn{};
  ByteArray<48> mrsignerseam{};
  ByteArray<8> seam_attributes{};
  ByteArray<384> qe_report{};
};

namespace tdx_detail {
// verify_tdx_quote_cryptographic_at that also fills `details` on success.
std::expected<VerifiedTdxQuote, TsmError> verify_cryptographic(ByteView quote, ByteView expected_report_data,
                                                               std::string_view trusted_root_pem, uint64_t now,
                                                               ExtractedQuoteDetails* details);
}  // namespace tdx_detail

}  // namespace vy
