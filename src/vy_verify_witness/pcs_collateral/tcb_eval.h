// Judging a quote against Intel PCS collateral: revocation of its PCK
// certificates, the SGX extension of the PCK leaf, platform and TDX module
// TCB levels from the TCB Info, and the Quoting Enclave against the QE
// Identity. The one entry point by which a quote is accepted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "vy_verify_witness/pcs_collateral/pcs_collateral.h"
#include "vy_verify_witness/pcs_collateral/pcs_error.h"
#include "vy_verify_witness/tsm_attest/tdx_quote.h"
#include "vy_verify_witness/x509/x509.h"

namespace vy {

struct PckSgxExtensions {
  ByteArray<16> sgx_tcb_components{};  // component 1 first
  ByteArray<6> fmspc{};
  ByteArray<2> pceid{};
  uint16_t pcesvn = 0;
};

// ExtractedQuoteDetails (tdx_quote.h) is what the quote contributes.

struct TdxPcsVerification {
  std::string tcb_status;
  std::string tdx_module_status;
  std::string qe_identity_status;
  VerifiedTdxQuote quote;
  ByteArray<6> fmspc{};
  ByteArray<2> pceid{};
};

std::expected<TdxPcsVerification, PcsError> verify_tdx_quote_with_pcs_collateral_at(
    ByteView quote, ByteView expected_report_data, std::string_view trusted_root_pem,
    const PcsCollateralBundle& collateral, uint64_t now);

namespace pcs {

std::expected<PckSgxExtensions, PcsError> parse_pck_sgx_extensions(const x509::Certificate& leaf);

// (tcb_status, tdx_module_status). `root_crl` is the root CA CRL, already
// verified against `trusted_root`; the signer the root issued is checked
// against it.
std::expected<std::pair<std::string, std::string>, PcsError> verify_tcb_info(
    std::string_view tcb_info_json, std::string_view issuer_chain_pem, const x509::Certificate& trusted_root,
    const x509::Crl& root_crl, const PckSgxExtensions& pck, const ExtractedQuoteDetails& quote, uint64_t now);

std::expected<std::string, PcsError> verify_qe_identity(std::string_view qe_identity_json,
                                                        std::string_view issuer_chain_pem,
                                                        const x509::Certificate& trusted_root,
                                                        const x509::Crl& root_crl, const ByteArray<384>& qe_report,
                                                        uint64_t now);

std::expected<void, PcsError> check_tdx_module_fields(const ByteArray<48>& mrsignerseam,
                                                      const ByteArray<8>& seam_attributes,
                                                      std::string_view expected_mrsigner_hex,
                                                      std::string_view expected_attributes_hex,
                                                      std::string_view attributes_mask_hex);

bool is_acceptable_tcb_status(std::string_view status);

}  // namespace pcs
}  // namespace vy
