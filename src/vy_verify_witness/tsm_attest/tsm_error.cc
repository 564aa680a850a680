/*
 * Turns a TsmError into one line of text, chosen by its kind. Only the kinds built with a path,
 * I/O text or message append detail; the generation race prints its two counters instead, and the
 * remaining kinds have constant text.
 */
#include "vy_verify_witness/tsm_attest/tsm_error.h"

#include "base/str.h"

namespace vy {

std::string TsmError::to_string() const {
  switch (kind) {
    case Kind::Unavailable:
      return str_cat("hardware configfs-tsm unavailable at ", detail);
    case Kind::Io:
      return str_cat("configfs-tsm I/O error: ", detail);
    case Kind::GenerationRace:
      return str_cat("configfs-tsm generation race: expected ", expected, ", got ", got);
    case Kind::InvalidQuote:
      return str_cat("invalid TDX quote: ", detail);
    case Kind::ReportDataMismatch:
      return "TDX REPORTDATA does not match expected anchor binding";
    case Kind::Signature:
      return str_cat("TDX ECDSA-P256 signature failed: ", detail);
    case Kind::PckChain:
      return str_cat("TDX PCK certificate chain failed: ", detail);
    case Kind::PckExpired:
      return "TDX PCK certificate is expired or not yet valid";
    case Kind::RootMismatch:
      return "TDX PCK chain root does not match trusted root CA";
    case Kind::DebugEnabled:
      return "TDX quote has TDATTRIBUTES.DEBUG bit set (rejected fail-closed)";
  }
  // Reached only when kind holds a value outside the enumerators, since each of them returns
  // above.
  return "TDX error";
}

}  // namespace vy
