// The error of collateral operations. Quote-chain failures pass through as
// `Tsm` with their own text unchanged.
#pragma once

#include <string>
#include <string_view>

#include "vy_verify_witness/tsm_attest/tsm_error.h"

namespace vy {

struct PcsError {
  enum class Kind {
    Tsm,                 // wraps `tsm`
    Io,                  // carries an I/O error text
    Invalid,             // fixed message or label
    Expired,             // fixed message or label
    SignatureFailed,     // fixed message or label
    Revoked,             // label
    TcbStatusRejected,   // status text built at run time
    QeIdentityMismatch,  // fixed message
  };

  Kind kind = Kind::Invalid;
  std::string detail;
  TsmError tsm;  // meaningful only for Kind::Tsm

  static PcsError from_tsm(TsmError e) { return {Kind::Tsm, {}, std::move(e)}; }
  static PcsError io(std::string_view text) { return {Kind::Io, std::string(text), {}}; }
  static PcsError invalid(std::string_view msg) { return {Kind::Invalid, std::string(msg), {}}; }
  static PcsError expired(std::string_view msg) { return {Kind::Expired, std::string(msg), {}}; }
  static PcsError signature_failed(std::string_view msg) { return {Kind::SignatureFailed, std::string(msg), {}}; }
  static PcsError revoked(std::string_view msg) { return {Kind::Revoked, std::string(msg), {}}; }
  static PcsError tcb_status_rejected(std::string_view text) {
    return {Kind::TcbStatusRejected, std::string(text), {}};
  }
  static PcsError qe_identity_mismatch(std::string_view msg) {
    return {Kind::QeIdentityMismatch, std::string(msg), {}};
  }

  std::string to_string() const;
  bool operator==(const PcsError&) const = default;
};

// Labels naming the document under test in chain, CRL and revocation errors.
namespace pcs_label {
inline constexpr std::string_view kRootCaCrl = "Root CA CRL";
inline constexpr std::string_view kPckCrlIssuerChain = "PCK CRL issuer chain";
inline constexpr std::string_view kPckPlatformCrl = "PCK Platform CRL";
inline constexpr std::string_view kTcbInfoIssuerChain = "TCB Info issuer chain";
inline constexpr std::string_view kQeIdentityIssuerChain = "QE Identity issuer chain";
inline constexpr std::string_view kPckIntermediateCa = "PCK Intermediate CA";
inline constexpr std::string_view kPckLeafCertificate = "PCK Leaf certificate";
}  // namespace pcs_label

}  // namespace vy
