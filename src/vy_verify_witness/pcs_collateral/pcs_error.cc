/*
 * Turns a PcsError into its one-line message: a fixed prefix chosen by kind, then the detail text,
 * while a wrapped TsmError supplies the whole text itself.
 */
#include "vy_verify_witness/pcs_collateral/pcs_error.h"

#include "base/str.h"

namespace vy {

std::string PcsError::to_string() const {
  switch (kind) {
    case Kind::Tsm:
      return tsm.to_string();
    case Kind::Io:
      return str_cat("PCS collateral I/O: ", detail);
    case Kind::Invalid:
      return str_cat("invalid Intel PCS collateral: ", detail);
    case Kind::Expired:
      return str_cat("Intel PCS collateral expired or not yet valid: ", detail);
    case Kind::SignatureFailed:
      return str_cat("Intel PCS collateral signature failed: ", detail);
    case Kind::Revoked:
      return str_cat("certificate revoked by Intel CRL: ", detail);
    case Kind::TcbStatusRejected:
      return str_cat("Intel TDX TCB status rejected by policy: ", detail);
    case Kind::QeIdentityMismatch:
      return str_cat("Intel TDX QE identity mismatch: ", detail);
  }
  // Each enumerator returns above, so this is reached only when kind holds a value outside the
  // enum.
  return "Intel PCS error";
}

}  // namespace vy
