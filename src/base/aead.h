// ChaCha20-Poly1305 (RFC 8439) over OpenSSL EVP: a 32-byte key, a 12-byte
// nonce that must never repeat under one key, optional associated data (AAD,
// authenticated but not encrypted). seal() returns the ciphertext with the
// 16-byte tag appended; open() takes that same layout and returns the
// plaintext only when the tag verifies: on any failure it returns an error
// and no plaintext at all (the working buffer is wiped). The functions hold
// no state; OpenSSL's copy of the key is cleansed when each call ends.
// Callers turn AeadError into their protocol's own text ("AEAD_DECRYPT_FAILED",
// "WITNESS_AEAD_DECRYPT_FAILED", ...).
//
//   auto sealed = aead_seal(key, nonce, aad, as_bytes(plaintext));
//   auto plain = aead_open(key, nonce, aad, *sealed);   // fails closed
#pragma once

#include <expected>

#include "base/bytes.h"

namespace vy {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadNonceBytes = 12;
inline constexpr size_t kAeadTagBytes = 16;

enum class AeadError {
  kSealFailed,  // the cipher failed (not expected in practice)
  kOpenFailed,  // wrong key, nonce, AAD or tag, altered or short input
};

std::expected<Bytes, AeadError> aead_seal(const ByteArray<kAeadKeyBytes>& key, const ByteArray<kAeadNonceBytes>& nonce,
                                          ByteView aad, ByteView plaintext);

std::expected<Bytes, AeadError> aead_open(const ByteArray<kAeadKeyBytes>& key, const ByteArray<kAeadNonceBytes>& nonce,
                                          ByteView aad, ByteView sealed);

}  // namespace vy
