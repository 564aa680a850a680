// SHA-2 and HMAC-SHA256 over OpenSSL.
#pragma once

#include <initializer_list>

#include "base/bytes.h"
#include "base/ossl.h"

namespace vy {

ByteArray<32> sha256(ByteView data);
ByteArray<48> sha384(ByteView data);
ByteArray<64> sha512(ByteView data);
ByteArray<32> sha256_parts(std::initializer_list<ByteView> parts);
ByteArray<64> sha512_parts(std::initializer_list<ByteView> parts);

// Incremental SHA-256 / SHA-384 / SHA-512.
class Digest {
 public:
  explicit Digest(const EVP_MD* md);
  Digest& update(ByteView data);
  // Writes the digest (32, 48 or 64 bytes) and resets for reuse.
  void finish(uint8_t* out);

 private:
  const EVP_MD* md_;
  ossl::EvpMdCtx ctx_;
};

// HMAC-SHA256 over the concatenation of `parts`.
ByteArray<32> hmac_sha256(ByteView key, std::span<const ByteView> parts);
inline ByteArray<32> hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  return hmac_sha256(key, std::span<const ByteView>(parts.begin(), parts.size()));
}
ByteArray<32> hmac_sha256(ByteView key, ByteView message);

// Incremental HMAC-SHA256; the padded key is wiped on destruction.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256& update(ByteView data);
  ByteArray<32> finish();

 private:
  uint8_t opad_key_[64];
  Digest inner_;
};

}  // namespace vy
