// Intel PCS collateral: the seven documents kept together, their directory
// form, standalone validation against a trusted root, and the routines for
// PEM chains, issuer chains, CRLs, RFC 3339 times, hex and signed JSON that
// TCB evaluation reuses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "vy_verify_witness/pcs_collateral/pcs_error.h"
#include "vy_verify_witness/x509/x509.h"

namespace vy {

struct PcsCollateralBundle {
  // Kept exactly as fetched; the field order is the file order.
  std::string tcb_info_json;
  std::string tcb_info_issuer_chain;
  std::string qe_identity_json;
  std::string qe_identity_issuer_chain;
  std::string pck_platform_crl;
  std::string pck_crl_issuer_chain;
  std::string root_ca_crl;

  static constexpr std::array<std::string_view, 7> kFileNames = {
      "tdx_tcb_info.json",        "tcb_info_issuer_chain.pem", "tdx_qe_identity.json",
      "qe_identity_issuer_chain.pem", "pck_platform_crl.pem",  "pck_crl_issuer_chain.pem",
      "root_ca_crl.der"};

  std::array<const std::string*, 7> fields() const {
    return {&tcb_info_json, &tcb_info_issuer_chain, &qe_identity_json, &qe_identity_issuer_chain,
            &pck_platform_crl, &pck_crl_issuer_chain, &root_ca_crl};
  }
  std::array<std::string*, 7> fields() {
    return {&tcb_info_json, &tcb_info_issuer_chain, &qe_identity_json, &qe_identity_issuer_chain,
            &pck_platform_crl, &pck_crl_issuer_chain, &root_ca_crl};
  }

  // Reads the seven files; nothing is parsed. `Io` with the first read error,
  // naming the directory ("collateral directory DIR: ...") or the file and
  // its path ("NAME at PATH: ...").
  static std::expected<PcsCollateralBundle, PcsError> load_from_dir(const std::string& dir);
  // Writes each file through "<name>.tmp", fsync and rename. The error is the
  // operating system's text, for the caller to wrap.
  std::expected<void, std::string> save_to_dir_atomic(const std::string& dir) const;
  // Signatures, chains, CRLs and validity windows, against the trusted root.
  std::expected<void, PcsError> validate_standalone(std::string_view trusted_root_pem,
                                                    std::optional<std::string_view> expected_fmspc,
                                                    uint64_t now) const;
  // The TCB Info's `fmspc` text as written in the document.
  std::expected<std::string, PcsError> fmspc_hex() const;

  bool operator==(const PcsCollateralBundle&) const = default;
};

namespace pcs {

// ---- Intel's documents (unknown members are ignored) ----

struct IsvsvnTcbLevel {
  uint16_t isvsvn = 0;
  std::string tcb_status;
};

struct TdxModuleSpec {
  std::string mrsigner;
  std::string attributes;
  std::string attributes_mask;
};

struct TdxModuleIdentity {
  std::string id;
  TdxModuleSpec spec;
  std::vector<IsvsvnTcbLevel> tcb_levels;
};

struct TcbComponents {
  std::vector<uint8_t> sgx;  // svn of each sgxtcbcomponents entry
  std::vector<uint8_t> tdx;  // svn of each tdxtcbcomponents entry
  uint16_t pcesvn = 0;
};

struct TcbLevelEntry {
  TcbComponents tcb;
  std::string tcb_status;
};

struct TcbInfoPayload {
  std::string id;
  uint32_t version = 0;
  std::string issue_date;
  std::string next_update;
  std::string fmspc;
  std::string pce_id;
  TdxModuleSpec tdx_module;
  std::vector<TdxModuleIdentity> tdx_module_identities;
  std::vector<TcbLevelEntry> tcb_levels;
};

struct TcbInfoDoc {
  TcbInfoPayload tcb_info;
  std::string signature;
};

struct QeIdentityPayload {
  std::string id;
  uint32_t version = 0;
  std::string issue_date;
  std::string next_update;
  std::string miscselect;
  std::string miscselect_mask;
  std::string attributes;
  std::string attributes_mask;
  std::string mrsigner;
  uint16_t isvprodid = 0;
  std::vector<IsvsvnTcbLevel> tcb_levels;
};

struct QeIdentityDoc {
  QeIdentityPayload enclave_identity;
  std::string signature;
};

// The reader's own error text on failure (callers map it to their message).
std::expected<TcbInfoDoc, std::string> parse_tcb_info_doc(std::string_view json);
std::expected<TcbInfoPayload, std::string> parse_tcb_info_payload(std::string_view json);
std::expected<QeIdentityDoc, std::string> parse_qe_identity_doc(std::string_view json);
std::expected<QeIdentityPayload, std::string> parse_qe_identity_payload(std::string_view json);

// ---- shared routines ----

std::expected<std::vector<x509::Certificate>, PcsError> parse_pem_cert_chain(std::string_view text);
std::expected<void, PcsError> verify_issuer_chain(const std::vector<x509::Certificate>& chain,
                                                  const x509::Certificate& trusted_root, uint64_t now,
                                                  std::string_view label);
std::expected<void, PcsError> verify_cert_signed_by(const x509::Certificate& cert, ByteView issuer_key);
std::expected<void, PcsError> verify_crl_against_issuer(const x509::Crl& crl, const x509::Certificate& issuer,
                                                        uint64_t now, std::string_view label);
std::expected<void, PcsError> ensure_cert_not_revoked(const x509::Certificate& cert, const x509::Crl& crl,
                                                      std::string_view label);
std::expected<uint64_t, PcsError> parse_rfc3339_utc(std::string_view text);
std::expected<std::string_view, PcsError> extract_raw_json_object_field(std::string_view json,
                                                                        std::string_view key);
std::expected<Bytes, PcsError> decode_hex_vec(std::string_view text);

// ---- pieces shared by standalone validation and TCB evaluation ----

// The root CA CRL from DER ("malformed Root CA CRL DER").
std::expected<x509::Crl, PcsError> decode_root_ca_crl(std::string_view der);
// The PCK Platform CRL from its single "X509 CRL" PEM block.
std::expected<x509::Crl, PcsError> decode_pck_platform_crl(std::string_view pem);
// Parses a chain, verifies it against the root under `label`, then checks
// the certificate the root issued (the one just below it) against the
// already verified root CA CRL: `Revoked` with `label` when it is listed.
std::expected<std::vector<x509::Certificate>, PcsError> load_issuer_chain(std::string_view pem,
                                                                          const x509::Certificate& trusted_root,
                                                                          const x509::Crl& root_crl, uint64_t now,
                                                                          std::string_view label);
// Document, signed bytes, signature, signer, id/version and window of the
// TCB Info; returns the payload as signed.
std::expected<TcbInfoPayload, PcsError> verify_tcb_info_document(std::string_view json,
                                                                 const x509::Certificate& signer, uint64_t now);
// The same for the QE Identity.
std::expected<QeIdentityPayload, PcsError> verify_qe_identity_document(std::string_view json,
                                                                       const x509::Certificate& signer,
                                                                       uint64_t now);

}  // namespace pcs
}  // namespace vy
