// NIST P-256 with SHA-256: SEC1 points, 64-byte r||s signatures, DER
// signatures, verification, deterministic (RFC 6979) signing and key
// generation. The one place the system touches P-256.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/secure.h"

namespace vy::p256 {

// A validated public key (on the curve, not the point at infinity).
class PublicKey {
 public:
  // An empty key verifies nothing; real keys come from the factories below.
  PublicKey() = default;
  // Copies share the underlying (immutable, reference-counted) OpenSSL key.
  PublicKey(const PublicKey& o);
  PublicKey& operator=(const PublicKey& o);
  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;

  // 33-byte SEC1 compressed form, prefix 0x02 or 0x03 only.
  static std::expected<PublicKey, std::string> from_compressed(ByteView sec1);
  // 64 bytes x || y, big-endian (the raw form inside TDX quotes).
  static std::expected<PublicKey, std::string> from_raw_xy(ByteView xy);
  // Takes ownership of an EC key read from a certificate.
  static std::expected<PublicKey, std::string> from_evp(ossl::EvpPkey key);

  const ByteArray<33>& compressed() const { return compressed_; }
  // 65-byte SEC1 uncompressed form (0x04 || x || y).
  ByteArray<65> uncompressed() const;

  // ECDSA over SHA-256(message) with a 64-byte r||s signature; r and s must
  // be in 1..n-1. False for any malformed input.
  bool verify(ByteView message, ByteView sig64) const;
  // The same over a precomputed 32-byte digest.
  bool verify_digest(ByteView digest32, ByteView sig64) const;
  // ECDSA over SHA-256(message) with a DER signature.
  bool verify_der(ByteView message, ByteView der) const;

 private:
  static std::expected<PublicKey, std::string> from_encoded_point(ByteView sec1);

  ossl::EvpPkey key_;
  ByteArray<33> compressed_{};
};

// Parsed public keys by their compressed form, for a verifier that sees the
// same few keys again and again: parsing decompresses a point, about half
// the cost of checking a signature. Keeps the `capacity` most recently used
// keys; safe to share between threads.
class PublicKeyCache {
 public:
  explicit PublicKeyCache(size_t capacity) : capacity_(capacity) {}
  // from_compressed(sec1), from the cache when it was parsed before.
  std::expected<PublicKey, std::string> get(const ByteArray<33>& sec1);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::vector<PublicKey> keys_;  // most recently used last
};

// A signing key; the scalar is wiped on destruction.
class SigningKey {
 public:
  // 32-byte big-endian scalar in 1..n-1.
  static std::expected<SigningKey, std::string> from_scalar(ByteView scalar32);

  const PublicKey& public_key() const { return public_; }
  const ByteArray<32>& scalar() const { return scalar_.get(); }

  // Deterministic ECDSA (RFC 6979, HMAC-SHA256 nonces) over SHA-256(message);
  // 64 bytes r||s. The error is OpenSSL failing ("P-256 signing failed" or an
  // allocation failure); nothing here throws.
  std::expected<ByteArray<64>, std::string> sign(ByteView message) const;
  // The same over a precomputed digest; its width is part of the type.
  std::expected<ByteArray<64>, std::string> sign_digest(const ByteArray<32>& digest) const;

 private:
  Secret<32> scalar_;
  PublicKey public_;
};

// Whether 32 bytes, read big-endian, are in 1..n-1: a valid secret scalar
// (compared in constant time).
bool scalar_in_range(ByteView scalar32);

// A fresh key from /dev/urandom, rejection-sampled (up to 16 candidates).
// Errors: the random source's text, "failed to sample valid P-256 signing
// scalar", "unexpected SEC1 compressed key length".
std::expected<SigningKey, std::string> generate_p256_signing_key();

// Up to `max_attempts` candidates from /dev/urandom, each read as a
// big-endian integer and accepted when in 1..n-1 (compared in constant time;
// rejected candidates are wiped). An empty optional when every candidate was
// rejected; the random source's error text when it fails.
std::expected<std::optional<Secret<32>>, std::string> sample_p256_scalar(int max_attempts);

// An ECDH secret scalar with its compressed public key; the scalar is wiped
// on destruction.
class EcdhKey {
 public:
  // 32-byte big-endian scalar in 1..n-1.
  static std::expected<EcdhKey, std::string> from_scalar(ByteView scalar32);

  const ByteArray<33>& public_key() const { return public_; }
  // The shared secret with a validated peer key: the 32-byte big-endian
  // x-coordinate of scalar * peer. The error is OpenSSL failing.
  std::expected<Secret<32>, std::string> shared_secret(const PublicKey& peer) const;

 private:
  Secret<32> scalar_;
  ByteArray<33> public_{};
};

// A fresh ephemeral ECDH key (up to 16 candidates). Errors: the random
// source's text, "failed to sample valid P-256 ECDH scalar", "unexpected SEC1
// compressed ECDH pubkey length".
std::expected<EcdhKey, std::string> generate_ephemeral_ecdh_key();

// Whether a 64-byte r||s signature has r and s in 1..n-1: the one
// group-order check for signature values, in constant time (protocols answer
// such a signature with their own text before verifying).
bool signature_in_range(ByteView sig64);

// The one DER ECDSA-Sig-Value reader: a SEQUENCE of exactly two minimally
// encoded non-negative INTEGERs of at most 32 bytes of magnitude, nothing
// after it. r || s out; the values are not range-checked here.
std::optional<ByteArray<64>> read_der_signature(ByteView der);

// Converts between 64-byte r||s and DER ECDSA-Sig-Value; both directions
// require r and s in range.
std::expected<Bytes, std::string> sig_to_der(ByteView sig64);
std::expected<ByteArray<64>, std::string> sig_from_der(ByteView der);

// Test seam: the next `n` signing or ECDH operations on the calling thread
// fail as an OpenSSL failure would. Other threads are unaffected.
void inject_failures_on_this_thread(int n);

// Test seam: the process-wide curve setup reads as failed on the calling
// thread (as when OpenSSL cannot build the group), so every operation here
// answers with its error ("P-256 group unavailable") or false.
void make_curve_unavailable_on_this_thread(bool unavailable);

// Signature verifications that reached OpenSSL on the calling thread since
// it started: lets tests and benchmarks count the checks a call makes.
uint64_t verifications_on_this_thread();

}  // namespace vy::p256
