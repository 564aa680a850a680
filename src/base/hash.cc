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

Digest::Digest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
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
Digest& thread_digest(const EVP_MD* md) {
  thread_local Digest d256(ossl::sha256_md());
  thread_local Digest d384(ossl::sha384_md());
  thread_local Digest d512(ossl::sha512_md());
  if (md == ossl::sha256_md()) return d256;
  if (md == ossl::sha384_md()) return d384;
  return d512;
}
}  // namespace

ByteArray<32> sha256(ByteView data) { return sha256_parts({data}); }

ByteArray<32> sha256_parts(std::initializer_list<ByteView> parts) {
  Digest& d = thread_digest(ossl::sha256_md());
  for (ByteView p : parts) d.update(p);
  ByteArray<32> out;
  d.finish(out.data());
  return out;
}

ByteArray<48> sha384(ByteView data) {
  Digest& d = thread_digest(ossl::sha384_md());
  ByteArray<48> out;
  d.update(data).finish(out.data());
  return out;
}

ByteArray<64> sha512(ByteView data) { return sha512_parts({data}); }

ByteArray<64> sha512_parts(std::initializer_list<ByteView> parts) {
  Digest& d = thread_digest(ossl::sha512_md());
  for (ByteView p : parts) d.update(p);
  ByteArray<64> out;
  d.finish(out.data());
  return out;
}

namespace {
// The HMAC block key: the key zero-padded to 64 bytes, hashed first if longer.
void load_hmac_key(ByteView key, uint8_t k0[64]) {
  std::memset(k0, 0, 64);
  if (key.size() > 64) {
    ByteArray<32> hk = sha256(key);
    std::memcpy(k0, hk.data(), 32);
    secure_wipe(hk.data(), hk.size());
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
}
}  // namespace

HmacSha256::HmacSha256(ByteView key) : inner_(ossl::sha256_md()) {
  uint8_t k0[64];
  load_hmac_key(key, k0);
  uint8_t ipad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k0[i] ^ 0x36;
    opad_key_[i] = k0[i] ^ 0x5c;
  }
  inner_.update(ByteView(ipad, 64));
  secure_wipe(ipad, sizeof ipad);
  secure_wipe(k0, sizeof k0);
}

HmacSha256::~HmacSha256() { secure_wipe(opad_key_, sizeof opad_key_); }

HmacSha256& HmacSha256::update(ByteView data) {
  inner_.update(data);
  return *this;
}

ByteArray<32> HmacSha256::finish() {
  ByteArray<32> inner;
  inner_.finish(inner.data());
  ByteArray<32> out = sha256_parts({ByteView(opad_key_, 64), inner});
  return out;
}

ByteArray<32> hmac_sha256(ByteView key, std::span<const ByteView> parts) {
  // Same construction as HmacSha256 on the per-thread contexts, so a one-shot
  // MAC allocates nothing.
  uint8_t k0[64];
  load_hmac_key(key, k0);
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k0[i] ^ 0x36;
  Digest& d = thread_digest(ossl::sha256_md());
  d.update(ByteView(pad, 64));
  for (ByteView p : parts) d.update(p);
  ByteArray<32> inner;
  d.finish(inner.data());
  for (int i = 0; i < 64; ++i) pad[i] = k0[i] ^ 0x5c;
  ByteArray<32> out = sha256_parts({ByteView(pad, 64), inner});
  secure_wipe(pad, sizeof pad);
  secure_wipe(k0, sizeof k0);
  return out;
}

ByteArray<32> hmac_sha256(ByteView key, ByteView message) { return hmac_sha256(key, {message}); }

}  // namespace vy
