// The authority's error. Its display text (`to_string`) is the variant in
// debug form and is what clients see when the authority refuses.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vy_v2_accounting/ledger.h"

namespace vy {

struct FederatedError {
  enum class Kind : uint8_t {
    Accounting = 0,
    InvalidConfiguration = 1,
    UnknownOrClosedLease = 2,
    InvalidSignature = 3,
    EpochMismatch = 4,
    CapMismatch = 5,
    NodeMismatch = 6,
    Expired = 7,
    Poisoned = 8,
    AttestationRequired = 9,
    NoPendingChallenge = 10,
    AttestationRejected = 11,
    DisallowedMrtd = 12,
    DisallowedRtmr = 13,
    InvalidNodePublicKey = 14,
    AsymmetricSignatureRequired = 15,
    WitnessVerificationFailed = 16,
    WitnessMintCountMismatch = 17,
    JournalBusy = 18,
    JournalIo = 19,
    JournalCorrupted = 20,
  };

  Kind kind = Kind::InvalidConfiguration;
  accounting::Error accounting = accounting::Error::InvalidState;  // Accounting
  std::string text;                                                // AttestationRejected, Witness..., Journal...
  uint64_t a = 0;  // DisallowedRtmr register; WitnessMintCountMismatch reported_spent
  uint64_t b = 0;  // WitnessMintCountMismatch witness_mints

  FederatedError() = default;
  explicit FederatedError(Kind k) : kind(k) {}

  static FederatedError of(Kind k) { return FederatedError(k); }
  static FederatedError with_text(Kind k, std::string t) {
    FederatedError e(k);
    e.text = std::move(t);
    return e;
  }
  static FederatedError Accounting(accounting::Error e) {
    FederatedError f(Kind::Accounting);
    f.accounting = e;
    return f;
  }
  static FederatedError DisallowedRtmr(uint64_t index) {
    FederatedError f(Kind::DisallowedRtmr);
    f.a = index;
    return f;
  }
  static FederatedError WitnessMintCountMismatch(uint64_t reported_spent, uint64_t witness_mints) {
    FederatedError f(Kind::WitnessMintCountMismatch);
    f.a = reported_spent;
    f.b = witness_mints;
    return f;
  }
  static FederatedError JournalIo(std::string t) { return with_text(Kind::JournalIo, std::move(t)); }
  static FederatedError JournalCorrupted(std::string t) { return with_text(Kind::JournalCorrupted, std::move(t)); }

  // Display text, e.g. Accounting(InsufficientAvailable), JournalIo("disk full"),
  // WitnessMintCountMismatch { reported_spent: 5, witness_mints: 4 }.
  std::string to_string() const;

  bool operator==(const FederatedError&) const = default;
};

inline constexpr size_t kFederatedErrorKinds = static_cast<size_t>(FederatedError::Kind::JournalCorrupted) + 1;

// The variant's name alone ("NoPendingChallenge"), for labels.
std::string_view kind_name(FederatedError::Kind k);

// Writes `s` as a double-quoted text with debug-style escapes.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace vy
