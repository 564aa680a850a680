/*
 * Accepts a public key only if its 32 bytes decode to a curve point, checked with big-number
 * arithmetic before OpenSSL builds the key object. The check shows that a matching x exists
 * without computing it. A key made this way holds both its bytes and the OpenSSL object, which
 * verify then uses for each signature.
 */
#include "base/ed25519.h"

#include <openssl/bn.h>

namespace vy {

namespace {

// Edwards curve constant d = -121665/121666 mod p, in decimal.
constexpr const char* kCurveD = "37095705934669439343138083508754565189542113879843219016388785533085940283555";

}  // namespace

bool ed25519_point_decodes(ByteView encoded) {
  if (encoded.size() != 32) return false;
  ByteArray<32> ybytes;
  std::copy(encoded.begin(), encoded.end(), ybytes.begin());
  // The top bit of the last byte is the sign of x; it is cleared so that the other 255 bits read
  // as y, little-endian.
  const bool x_negative = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7f;

  ossl::BnCtx ctx(BN_CTX_new());
  ossl::Bn p(BN_new()), d(nullptr), y(BN_lebin2bn(ybytes.data(), 32, nullptr));
  ossl::Bn yy(BN_new()), u(BN_new()), v(BN_new()), xx(BN_new()), e(BN_new()), t(BN_new());
  {
    // With a null pointer BN_dec2bn allocates the number itself, and `d` then takes ownership.
    BIGNUM* raw = nullptr;
    if (BN_dec2bn(&raw, kCurveD) == 0) return false;
    d.reset(raw);
  }
  if (!ctx || !p || !y || !yy || !u || !v || !xx || !e || !t) return false;

  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  // Refuses a second spelling of the same y: p would otherwise pass as 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  if (!BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get())) return false;
  // For y = 0 the subtraction gives -1, which BN_nnmod brings back into range as p - 1.
  if (!BN_copy(u.get(), yy.get()) || !BN_sub_word(u.get(), 1) || !BN_nnmod(u.get(), u.get(), p.get(), ctx.get()))
    return false;
  if (!BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get()) || !BN_add_word(v.get(), 1) ||
      !BN_nnmod(v.get(), v.get(), p.get(), ctx.get()))
    return false;
  // Zero has no inverse, so the division below could not be done.
  if (BN_is_zero(v.get())) return false;
  if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  if (!BN_mod_mul(xx.get(), u.get(), t.get(), p.get(), ctx.get())) return false;

  // Zero has no negative counterpart, so x = 0, reached at y = 1 and y = p - 1, is valid only with
  // the sign bit clear.
  if (BN_is_zero(xx.get())) return !x_negative;
  // Euler's criterion: xx is a square mod p iff xx^((p-1)/2) == 1.
  if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(t.get(), xx.get(), e.get(), p.get(), ctx.get())) return false;
  return BN_is_one(t.get());
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::from_bytes(ByteView encoded) {
  if (!ed25519_point_decodes(encoded)) return std::nullopt;
  ossl::EvpPkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, encoded.data(), encoded.size()));
  if (!pkey) return std::nullopt;
  ByteArray<32> bytes;
  std::copy(encoded.begin(), encoded.end(), bytes.begin());
  return Ed25519PublicKey(bytes, std::move(pkey));
}

bool Ed25519PublicKey::verify(ByteView message, ByteView sig) const {
  if (sig.size() != 64) return false;
  ossl::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // No digest is named because Ed25519 does its own hashing; the message therefore goes in whole,
  // in one call.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey_.get(), nullptr) != 1) return false;
  // Only 1 means a valid signature; a mismatch and an internal error both come back as false.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace vy
