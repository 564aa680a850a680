// Ed25519 signature verification (RFC 8032, pure Ed25519, no prehash) over
// OpenSSL.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/ossl.h"

namespace vy {

class Ed25519PublicKey {
 public:
  // Decodes a 32-byte encoded point as RFC 8032 section 5.1.3 does: y must be
  // below p, x must exist, and "negative zero" is refused. OpenSSL alone
  // accepts any 32 bytes here and only fails later at verification, which
  // would make a broken key look like a bad signature.
  static std::optional<Ed25519PublicKey> from_bytes(ByteView encoded);

  // True when `sig` (64 bytes) is a valid signature of `message`.
  bool verify(ByteView message, ByteView sig) const;

  const ByteArray<32>& bytes() const { return bytes_; }

 private:
  Ed25519PublicKey(ByteArray<32> bytes, ossl::EvpPkey pkey) : bytes_(bytes), pkey_(std::move(pkey)) {}

  ByteArray<32> bytes_;
  ossl::EvpPkey pkey_;
};

// True when `encoded` is 32 bytes that decode to a curve point.
bool ed25519_point_decodes(ByteView encoded);

}  // namespace vy
