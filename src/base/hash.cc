#include "base/hash.h"

#include <openssl/core_dispatch.h>
#include <openssl/provider.h>

#include <cstring>
#include <new>
#include <string>

#include "base/secure.h"

namespace vy {
namespace ossl {
namespace {
// Null when OpenSSL cannot provide the digest; every use then fails as an
// OpenSSL call does (a fault where a hash cannot fail, a value where it can).
const EVP_MD* fetch(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);  // kept for the life of the process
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
// One reusable EVP context per thread for one-shot SHA-384 and SHA-512.
Digest& thread_digest(HashAlg alg) {
  thread_local Digest d384(HashAlg::Sha384);
  thread_local Digest d512(HashAlg::Sha512);
  return alg == HashAlg::Sha384 ? d384 : d512;
}

// SHA-256 runs through the functions of the very implementation that
// EVP_MD_fetch chose, obtained from its provider (OpenSSL 3's provider
// interface). Through EVP, OpenSSL 3.0 frees and reallocates that
// implementation's state on every init and every context copy, and looks up
// engines on every init: together about the cost of two block compressions,
// paid on hashes that are mostly one to four blocks long (Merkle nodes,
// journal MACs). Called directly, a state is reinitialised in place, and a
// keyed HMAC state is duplicated without the EVP bookkeeping.
struct Sha256Functions {
  OSSL_FUNC_digest_newctx_fn* newctx = nullptr;
  OSSL_FUNC_digest_init_fn* init = nullptr;
  OSSL_FUNC_digest_update_fn* update = nullptr;
  OSSL_FUNC_digest_final_fn* final = nullptr;
  OSSL_FUNC_digest_dupctx_fn* dupctx = nullptr;
  OSSL_FUNC_digest_freectx_fn* freectx = nullptr;
  void* provctx = nullptr;
};

// Whether one of the colon-separated names of an implementation names `md`.
bool names_digest(const char* names, const EVP_MD* md) {
  std::string_view rest(names);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string name(rest.substr(0, colon));
    if (EVP_MD_is_a(md, name.c_str()) == 1) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The same functions over an EVP context: the slower way, taken when the
// provider does not hand out its own.
void* evp_newctx(void*) { return EVP_MD_CTX_new(); }
int evp_init(void* state, const OSSL_PARAM*) {
  return EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(state), ossl::sha256_md(), nullptr);
}
int evp_update(void* state, const unsigned char* in, size_t len) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), in, len);
}
int evp_final(void* state, unsigned char* out, size_t* out_len, size_t out_size) {
  unsigned int len = 0;
  if (out_size < 32 || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state), out, &len) != 1) return 0;
  *out_len = len;
  return 1;
}
void evp_freectx(void* state) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state)); }
void* evp_dupctx(void* state) {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy != nullptr && EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(state)) != 1) {
    EVP_MD_CTX_free(copy);
    copy = nullptr;
  }
  return copy;
}

Sha256Functions find_sha256_functions() {
  Sha256Functions f;
  const EVP_MD* md = ossl::sha256_md();
  const OSSL_PROVIDER* prov = md != nullptr ? EVP_MD_get0_provider(md) : nullptr;
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = prov ? OSSL_PROVIDER_query_operation(prov, OSSL_OP_DIGEST, &no_cache) : nullptr;
  for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (!names_digest(a->algorithm_names, md)) continue;
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
      switch (d->function_id) {
        case OSSL_FUNC_DIGEST_NEWCTX: f.newctx = OSSL_FUNC_digest_newctx(d); break;
        case OSSL_FUNC_DIGEST_INIT: f.init = OSSL_FUNC_digest_init(d); break;
        case OSSL_FUNC_DIGEST_UPDATE: f.update = OSSL_FUNC_digest_update(d); break;
        case OSSL_FUNC_DIGEST_FINAL: f.final = OSSL_FUNC_digest_final(d); break;
        case OSSL_FUNC_DIGEST_DUPCTX: f.dupctx = OSSL_FUNC_digest_dupctx(d); break;
        case OSSL_FUNC_DIGEST_FREECTX: f.freectx = OSSL_FUNC_digest_freectx(d); break;
        default: break;
      }
    }
    break;
  }
  if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_DIGEST, algs);
  if (prov != nullptr) f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  if (!f.newctx || !f.init || !f.update || !f.final || !f.dupctx || !f.freectx)
    return Sha256Functions{evp_newctx, evp_init, evp_update, evp_final, evp_dupctx, evp_freectx, nullptr};
  return f;  // the fetched digest keeps its provider loaded for the life of the process
}

const Sha256Functions& sha256_functions() {
  static const Sha256Functions f = find_sha256_functions();
  return f;
}

Sha256State new_state() {
  const Sha256Functions& f = sha256_functions();
  Sha256State s(f.newctx(f.provctx));
  if (!s) throw std::bad_alloc();
  return s;
}

Sha256State dup_state(const Sha256State& from) {
  Sha256State s(sha256_functions().dupctx(from.get()));
  if (!s) throw std::bad_alloc();
  return s;
}

void start(void* state) {
  if (sha256_functions().init(state, nullptr) != 1) throw std::bad_alloc();
}

void update(void* state, ByteView data) {
  if (!data.empty()) sha256_functions().update(state, data.data(), data.size());
}

void finish(void* state, uint8_t out[32]) {
  size_t len = 0;
  sha256_functions().final(state, out, &len, 32);
}

// This thread's state for one-shot SHA-256, reinitialised for every hash.
void* thread_state() {
  thread_local Sha256State s = new_state();
  return s.get();
}

// One whole SHA-256 of `heads` then `parts` on this thread's state.
void sha256_once(std::initializer_list<ByteView> heads, std::span<const ByteView> parts, uint8_t out[32]) {
  void* s = thread_state();
  start(s);
  for (ByteView h : heads) update(s, h);
  for (ByteView p : parts) update(s, p);
  finish(s, out);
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

// A SHA-256 state that has absorbed the key's pad block.
Sha256State keyed_state(ByteView key, uint8_t pad_byte) {
  uint8_t pad[64];
  hmac_pad(key, pad_byte, pad);
  Sha256State s = new_state();
  start(s.get());
  update(s.get(), ByteView(pad, sizeof pad));
  secure_wipe(pad, sizeof pad);
  return s;
}

// HMAC's outer hash: a copy of the outer keyed state, then the inner digest.
ByteArray<32> outer_hash(const Sha256State& outer, const ByteArray<32>& inner) {
  Sha256State s = dup_state(outer);
  update(s.get(), inner);
  ByteArray<32> out;
  finish(s.get(), out.data());
  return out;
}
}  // namespace

void Sha256StateFree::operator()(void* state) const { sha256_functions().freectx(state); }

ByteArray<32> sha256(ByteView data) {
  ByteArray<32> out;
  sha256_once({data}, {}, out.data());
  return out;
}

ByteArray<32> sha256_parts(std::span<const ByteView> parts) {
  ByteArray<32> out;
  sha256_once({}, parts, out.data());
  return out;
}

ByteArray<32> sha256_labeled(std::string_view label, std::initializer_list<ByteView> parts) {
  ByteArray<32> out;
  sha256_once({as_bytes(label)}, std::span<const ByteView>(parts.begin(), parts.size()), out.data());
  return out;
}

ByteArray<48> sha384(ByteView data) {
  ByteArray<48> out;
  thread_digest(HashAlg::Sha384).update(data).finish(out.data());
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
  ByteArray<32> inner;
  {
    Sha256State s = dup_state(inner_);
    // Short messages in several parts (journal entries, transcripts) are
    // gathered first: each update call costs about a tenth of a block.
    alignas(16) uint8_t gathered[512];
    size_t total = 0;
    for (ByteView p : parts) total += p.size();
    if (parts.size() > 1 && total <= sizeof gathered) {
      size_t at = 0;
      for (ByteView p : parts) {
        if (!p.empty()) std::memcpy(gathered + at, p.data(), p.size());
        at += p.size();
      }
      update(s.get(), ByteView(gathered, total));
    } else {
      for (ByteView p : parts) update(s.get(), p);
    }
    finish(s.get(), inner.data());
  }
  ByteArray<32> out = outer_hash(outer_, inner);
  secure_wipe(inner.data(), inner.size());
  return out;
}

HmacSha256::HmacSha256(ByteView key) : key_(key), inner_(dup_state(key_.inner_)) {}

HmacSha256& HmacSha256::update(ByteView data) {
  vy::update(inner_.get(), data);
  return *this;
}

ByteArray<32> HmacSha256::finish() {
  ByteArray<32> inner;
  vy::finish(inner_.get(), inner.data());
  ByteArray<32> out = outer_hash(key_.outer_, inner);
  secure_wipe(inner.data(), inner.size());
  return out;
}

namespace {
// A key used once is not worth keyed states: the pad blocks are hashed with
// the message on this thread's state, so a one-shot MAC allocates nothing.
ByteArray<32> hmac_once(ByteView key, std::string_view label, std::span<const ByteView> parts) {
  uint8_t pad[64];
  hmac_pad(key, 0x36, pad);
  ByteArray<32> inner;
  sha256_once({ByteView(pad, 64), as_bytes(label)}, parts, inner.data());
  hmac_pad(key, 0x5c, pad);
  ByteArray<32> out;
  sha256_once({ByteView(pad, 64), inner}, {}, out.data());
  secure_wipe(pad, sizeof pad);
  secure_wipe(inner.data(), inner.size());
  return out;
}
}  // namespace

ByteArray<32> hmac_sha256(ByteView key, std::span<const ByteView> parts) { return hmac_once(key, {}, parts); }

ByteArray<32> hmac_sha256_labeled(ByteView key, std::string_view label, std::initializer_list<ByteView> parts) {
  return hmac_once(key, label, std::span<const ByteView>(parts.begin(), parts.size()));
}

ByteArray<32> hmac_sha256(ByteView key, ByteView message) { return hmac_sha256(key, {message}); }

}  // namespace vy
