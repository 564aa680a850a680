/*
 * Encrypts and authenticates one message per call with ChaCha20-Poly1305 through OpenSSL's EVP
 * interface. Sealing and opening run the same sequence on a fresh context: initialise with key and
 * nonce, feed the associated data, feed the body, then finalise. Sealing reads the tag out after
 * the final step, while opening must supply it before that step, because that is where it is
 * checked. The only state shared between calls is the fetched cipher.
 */
#include "base/aead.h"

#include <climits>

#include "base/ossl.h"
#include "base/secure.h"

namespace vy {
namespace {

// Fetched once per process, like the digests.
const EVP_CIPHER* chacha20_poly1305() {
  // The static is initialised once, even with concurrent first callers. A failed fetch is kept as
  // well, so later calls also see null and return their error.
  static const ossl::EvpCipher cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return cipher.get();
}

// EVP update calls take int lengths, so a larger size would be changed by the casts below.
bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

std::expected<Bytes, AeadError> aead_seal(const ByteArray<kAeadKeyBytes>& key, const ByteArray<kAeadNonceBytes>& nonce,
                                          ByteView aad, ByteView plaintext) {
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr || !fits_int(aad.size()) || !fits_int(plaintext.size()))
    return std::unexpected(AeadError::kSealFailed);
  ossl::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1)
    return std::unexpected(AeadError::kSealFailed);
  int len = 0;
  // A null output pointer marks the input as associated data, which has to go in before any of the
  // body.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(AeadError::kSealFailed);
  // The ciphertext is as long as the plaintext: 5 bytes give a 21-byte result with the tag at
  // offset 5.
  Bytes out(plaintext.size() + kAeadTagBytes);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return std::unexpected(AeadError::kSealFailed);
    written = len;
  }
  // A stream cipher's final step writes nothing; it gets a scratch buffer
  // so that an empty plaintext needs no special pointer.
  uint8_t scratch[kAeadTagBytes];
  if (EVP_EncryptFinal_ex(ctx.get(), scratch, &len) != 1 || len != 0) return std::unexpected(AeadError::kSealFailed);
  if (static_cast<size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes),
                          out.data() + plaintext.size()) != 1)
    return std::unexpected(AeadError::kSealFailed);
  return out;
}

std::expected<Bytes, AeadError> aead_open(const ByteArray<kAeadKeyBytes>& key, const ByteArray<kAeadNonceBytes>& nonce,
                                          ByteView aad, ByteView sealed) {
  // Checked first because the subtraction below would wrap around. Exactly 16 bytes is valid
  // input: a tag over an empty plaintext.
  if (sealed.size() < kAeadTagBytes) return std::unexpected(AeadError::kOpenFailed);
  const size_t body = sealed.size() - kAeadTagBytes;
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr || !fits_int(aad.size()) || !fits_int(body)) return std::unexpected(AeadError::kOpenFailed);
  ossl::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1)
    return std::unexpected(AeadError::kOpenFailed);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(AeadError::kOpenFailed);
  Bytes out(body);
  // Whatever was decrypted before the tag is known bad is wiped, never returned.
  auto fail = [&out] {
    secure_wipe(out.data(), out.size());
    return std::unexpected(AeadError::kOpenFailed);
  };
  int written = 0;
  if (body != 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) return fail();
    written = len;
  }
  // The tag is copied: OpenSSL's ctrl takes a non-const pointer.
  ByteArray<kAeadTagBytes> tag;
  std::copy(sealed.end() - kAeadTagBytes, sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes), tag.data()) != 1)
    return fail();
  uint8_t scratch[kAeadTagBytes];
  // The tag comparison happens here, so the bytes in the output buffer are unauthenticated until
  // this succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1 || len != 0) return fail();
  if (static_cast<size_t>(written) != body) return fail();
  return out;
}

}  // namespace vy
