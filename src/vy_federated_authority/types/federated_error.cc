/*
 * Renders a FederatedError as one line of text: the kind's name, followed for some kinds by a
 * payload. to_string starts from kind_name and picks the payload fields by kind, sending free text
 * through append_debug_quoted so that line breaks and quotes in it cannot break up the line.
 */
#include "vy_federated_authority/types/federated_error.h"

#include "base/hex.h"
#include "base/str.h"

namespace vy {

// There is no default label, so a compiler that warns about unhandled enumerators can point at a
// kind without a name; such a value would print as "InvalidConfiguration".
std::string_view kind_name(FederatedError::Kind k) {
  using K = FederatedError::Kind;
  switch (k) {
    case K::Accounting: return "Accounting";
    case K::InvalidConfiguration: return "InvalidConfiguration";
    case K::UnknownOrClosedLease: return "UnknownOrClosedLease";
    case K::InvalidSignature: return "InvalidSignature";
    case K::EpochMismatch: return "EpochMismatch";
    case K::CapMismatch: return "CapMismatch";
    case K::NodeMismatch: return "NodeMismatch";
    case K::Expired: return "Expired";
    case K::Poisoned: return "Poisoned";
    case K::AttestationRequired: return "AttestationRequired";
    case K::NoPendingChallenge: return "NoPendingChallenge";
    case K::AttestationRejected: return "AttestationRejected";
    case K::DisallowedMrtd: return "DisallowedMrtd";
    case K::DisallowedRtmr: return "DisallowedRtmr";
    case K::InvalidNodePublicKey: return "InvalidNodePublicKey";
    case K::AsymmetricSignatureRequired: return "AsymmetricSignatureRequired";
    case K::WitnessVerificationFailed: return "WitnessVerificationFailed";
    case K::WitnessMintCountMismatch: return "WitnessMintCountMismatch";
    case K::JournalBusy: return "JournalBusy";
    case K::JournalIo: return "JournalIo";
    case K::JournalCorrupted: return "JournalCorrupted";
  }
  return "InvalidConfiguration";
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because bytes from 0x80 up could be negative as plain char and pass the c < 0x20
    // test; as it is, UTF-8 sequences are copied unchanged.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Other control characters in the \u{..} form.
          out += "\\u{";
          if (c >= 16) out.push_back(kHexDigitsLower[c >> 4]);
          out.push_back(kHexDigitsLower[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string FederatedError::to_string() const {
  using K = Kind;
  std::string out(kind_name(kind));
  switch (kind) {
    case K::Accounting:
      str_append(out, "(", accounting::error_name(accounting), ")");
      break;
    case K::DisallowedRtmr:
      str_append(out, "(", a, ")");
      break;
    case K::WitnessMintCountMismatch:
      // With a = 5 and b = 3 the result is "WitnessMintCountMismatch { reported_spent: 5,
      // witness_mints: 3 }".
      str_append(out, " { reported_spent: ", a, ", witness_mints: ", b, " }");
      break;
    case K::AttestationRejected:
    case K::WitnessVerificationFailed:
    case K::JournalIo:
    case K::JournalCorrupted:
      out.push_back('(');
      append_debug_quoted(out, text);
      out.push_back(')');
      break;
    // The remaining kinds print the bare name, even if text, a or b has been set.
    default: break;
  }
  return out;
}

}  // namespace vy
