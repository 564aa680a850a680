// SHA-2 and HMAC-SHA256 over OpenSSL 3 (EVP, and for SHA-256 the functions of
// the implementation EVP fetched): every hash and MAC in the system goes
// through here.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/ossl.h"

namespace vy {

ByteArray<32> sha256(ByteView data);
ByteArray<48> sha384(ByteView data);
ByteArray<64> sha512(ByteView data);
ByteArray<32> sha256_parts(std::span<const ByteView> parts);
inline ByteArray<32> sha256_parts(std::initializer_list<ByteView> parts) {
  return sha256_parts(std::span<const ByteView>(parts.begin(), parts.size()));
}
ByteArray<64> sha512_parts(std::initializer_list<ByteView> parts);
// SHA-256 of a domain-separation label followed by `parts`.
ByteArray<32> sha256_labeled(std::string_view label, std::initializer_list<ByteView> parts);

enum class HashAlg { Sha256, Sha384, Sha512 };

// Incremental SHA-256 / SHA-384 / SHA-512.
class Digest {
 public:
  explicit Digest(HashAlg alg);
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
// HMAC-SHA256 of a domain-separation label followed by `parts`.
ByteArray<32> hmac_sha256_labeled(ByteView key, std::string_view label, std::initializer_list<ByteView> parts);

// A SHA-256 state of OpenSSL's implementation, freed (and wiped) with it.
struct Sha256StateFree {
  void operator()(void* state) const;
};
using Sha256State = std::unique_ptr<void, Sha256StateFree>;

// HMAC-SHA256 under one fixed key, with the key's two pad blocks hashed once:
// each MAC starts from copies of the two keyed hash states. For hot paths
// that MAC many short messages under one key (the journal's entry chain).
// The key is secret and its states are wiped; the message is not treated as
// secret (a short message may be copied to the stack unwiped).
class HmacSha256Key {
 public:
  explicit HmacSha256Key(ByteView key);
  ByteArray<32> mac(std::span<const ByteView> parts) const;
  ByteArray<32> mac(std::initializer_list<ByteView> parts) const {
    return mac(std::span<const ByteView>(parts.begin(), parts.size()));
  }

 private:
  friend class HmacSha256;
  Sha256State inner_;  // after the inner pad block
  Sha256State outer_;  // after the outer pad block
};

// Incremental HMAC-SHA256.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256& update(ByteView data);
  ByteArray<32> finish();

 private:
  HmacSha256Key key_;
  Sha256State inner_;
};

}  // namespace vy
