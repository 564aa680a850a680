#include "base/hash.h"

#include <cstring>
#include <stdexcept>

#include "base/secure.h"

namespace vy {
namespace ossl {
namespace {
const EVP_MD* fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error("OpenSSL digest unavailable");
  return md;  // kept for the life of the process
}
}  // namespace
const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetch("SHA256");
  return md;
}
const EVP_MD* sha384_md() {
  static const EVP_MD* md = fetch("SHA384");
  return md;
}
const EVP_MD* sha512_md() {
  static const EVP_MD* md = fetch("SHA512");
  return md;
}
}  // namespace ossl

namespace {
const EVP_MD* md_of(HashAlg alg) {
  switch (alg) {
    case HashAlg::Sha384: return ossl::sha384_md();
    case HashAlg::Sha512: return ossl::sha512_md();
    case HashAlg::Sha256: break;
  }
  return ossl::sha256_md();
}
}  // namespace

Digest::Digest(HashAlg alg) : md_(md_of(alg)), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) throw std::bad_alloc();
}

Digest& Digest::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  return *this;
}

void Digest::finish(uint8_t* out) {
  EVP_DigestFinal_ex(ctx_.get(), out, nullptr);
  EVP_DigestInit_ex2(ctx_.get(), md_, nullptr);
}

namespace {
// One reusable context per thread and digest keeps one-shot hashing cheap.
Digest& thread_digest(HashAlg alg) {
  thread_local Digest d256(HashAlg::Sha256);
  thread_local Digest d384(HashAlg::Sha384);
  thread_local Digest d512(HashAlg::Sha512);
  if (alg == HashAlg::Sha256) return d256;
  if (alg == HashAlg::Sha384) return d384;
  return d512;
}

// A scratch context per thread that keyed MACs copy their states into.
EVP_MD_CTX* thread_scratch() {
  thread_local ossl::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

void copy_state(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
  if (EVP_MD_CTX_copy_ex(to, from) != 1) throw std::bad_alloc();
}

// The HMAC block key: the key zero-padded to 64 bytes, hashed first if
// longer; then XORed with the inner (0x36) or outer (0x5c) pad byte.
void hmac_pad(ByteView key, uint8_t pad_byte, uint8_t out[64]) {
  std::memset(out, 0, 64);
  if (key.size() > 64) {
    ByteArray<32> hk = sha256(key);
    std::memcpy(out, hk.data(), 32);
    secure_wipe(hk.data(), hk.size());
  } else if (!key.empty()) {
    std::memcpy(out, key.data(), key.size());
  }
  for (int i = 0; i < 64; ++i) out[i] ^= pad_byte;
}

// A SHA-256 context that has absorbed the key's pad block.
ossl::EvpMdCtx keyed_state(ByteView key, uint8_t pad_byte) {
  ossl::EvpMdCtx ctx(EVP_MD_CTX_new());
  uint8_t pad[64];
  hmac_pad(key, pad_byte, pad);
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), ossl::sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pad, sizeof pad) != 1) {
    secure_wipe(pad, sizeof pad);
    throw std::bad_alloc();
  }
  secure_wipe(pad, sizeof pad);
  return ctx;
}

// HMAC's outer hash: the outer keyed state, then the inner digest.
ByteArray<32> outer_hash(const EVP_MD_CTX* outer, const ByteArray<32>& inner) {
  EVP_MD_CTX* w = thread_scratch();
  copy_state(w, outer);
  EVP_DigestUpdate(w, inner.data(), inner.size());
  ByteArray<32> out;
  EVP_DigestFinal_ex(w, out.data(), nullptr);
  return out;
}
}  // namespace

ByteArray<32> sha256(ByteView data) { return sha256_parts({data}); }

ByteArray<32> sha256_parts(std::span<const ByteView> parts) {
  Digest& d = thread_digest(HashAlg::Sha256);
  for (ByteView p : parts) d.update(p);
  ByteArray<32> out;
  d.finish(out.data());
  return out;
}

ByteArray<32> sha256_labeled(std::string_view label, std::initializer_list<ByteView> parts) {
  Digest& d = thread_digest(HashAlg::Sha256);
  d.update(as_bytes(label));
  for (ByteView p : parts) d.update(p);
  ByteArray<32> out;
  d.finish(out.data());
  return out;
}

ByteArray<48> sha384(ByteView data) {
  Digest& d = thread_digest(HashAlg::Sha384);
  ByteArray<48> out;
  d.update(data).finish(out.data());
  return out;
}

ByteArray<64> sha512(ByteView data) { return sha512_parts({data}); }

ByteArray<64> sha512_parts(std::initializer_list<ByteView> parts) {
  Digest& d = thread_digest(HashAlg::Sha512);
  for (ByteView p : parts) d.update(p);
  ByteArray<64> out;
  d.finish(out.data());
  return out;
}

// ---- HMAC-SHA256: one construction, keyed once (HmacSha256Key) or per call.

HmacSha256Key::HmacSha256Key(ByteView key) : inner_(keyed_state(key, 0x36)), outer_(keyed_state(key, 0x5c)) {}

ByteArray<32> HmacSha256Key::mac(std::span<const ByteView> parts) const {
  EVP_MD_CTX* w = thread_scratch();
  copy_state(w, inner_.get());
  for (ByteView p : parts)
    if (!p.empty()) EVP_DigestUpdate(w, p.data(), p.size());
  ByteArray<32> inner;
  EVP_DigestFinal_ex(w, inner.data(), nullptr);
  return outer_hash(outer_.get(), inner);
}

HmacSha256::HmacSha256(ByteView key) : key_(key), inner_(EVP_MD_CTX_new()) {
  if (!inner_) throw std::bad_alloc();
  copy_state(inner_.get(), key_.inner_.get());
}

HmacSha256& HmacSha256::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(inner_.get(), data.data(), data.size());
  return *this;
}

ByteArray<32> HmacSha256::finish() {
  ByteArray<32> inner;
  EVP_DigestFinal_ex(inner_.get(), inner.data(), nullptr);
  return outer_hash(key_.outer_.get(), inner);
}

namespace {
// A key used once is not worth two context copies: the pad blocks go
// straight into the per-thread contexts, so a one-shot MAC allocates nothing.
ByteArray<32> hmac_once(ByteView key, std::string_view label, std::span<const ByteView> parts) {
  uint8_t pad[64];
  hmac_pad(key, 0x36, pad);
  Digest& d = thread_digest(HashAlg::Sha256);
  d.update(ByteView(pad, 64)).update(as_bytes(label));
  for (ByteView p : parts) d.update(p);
  ByteArray<32> inner;
  d.finish(inner.data());
  hmac_pad(key, 0x5c, pad);
  ByteArray<32> out = sha256_parts({ByteView(pad, 64), inner});
  secure_wipe(pad, sizeof pad);
  return out;
}
}  // namespace

ByteArray<32> hmac_sha256(ByteView key, std::span<const ByteView> parts) { return hmac_once(key, {}, parts); }

ByteArray<32> hmac_sha256_labeled(ByteView key, std::string_view label, std::initializer_list<ByteView> parts) {
  return hmac_once(key, label, std::span<const ByteView>(parts.begin(), parts.size()));
}

ByteArray<32> hmac_sha256(ByteView key, ByteView message) { return hmac_sha256(key, {message}); }

}  // namespace vy
