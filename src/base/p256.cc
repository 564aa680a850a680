/*
 * Implements P-256 signing, verification, ECDH and signature conversion on top of OpenSSL.
 * Imported public points pass decode_point and validated_compressed before a PublicKey holds them,
 * and secret scalars pass ct_in_scalar_range before a key is built from them. curve() supplies the
 * shared group and Montgomery data and may return nullptr, so its users test it first. Signatures
 * travel as 64-byte r||s and are turned into DER for OpenSSL's verifier or for sig_to_der.
 * Injected failures, the simulated missing curve and the verification count are thread-local, so
 * they touch the calling thread alone.
 */
#include "base/p256.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/cursor.h"
#include "base/der.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/os.h"

namespace vy::p256 {
namespace {

// The group order n, big-endian.
constexpr ByteArray<32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Process-wide read-only curve data: the group, n, n-2 and the Montgomery
// context for arithmetic modulo n. OpenSSL treats these as immutable once
// built, so every thread may share them.
struct Curve {
  ossl::EcGroup group;
  ossl::Bn order;
  // The exponent for inverting a nonce: k^(n-2) mod n equals k^-1 because n is prime.
  ossl::Bn order_minus_2;
  ossl::BnMontCtx mont;
  // An EVP key holding only the curve's parameters: public keys are imported
  // as copies of it, which costs a quarter of building the group by name.
  ossl::EvpPkey params_key;
};

// Builds a key from the group name alone; EVP_PKEY_KEY_PARAMETERS selects the domain parameters,
// so no point or scalar is expected. The result is empty on any failure, which makes curve()
// discard the whole set.
ossl::EvpPkey make_params_key() {
  ossl::EvpPkey out;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_end()};
  ossl::EvpPkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) == 1) {
    out.reset(raw);
  }
  return out;
}

// Read on each curve() call after the shared build, so setting it hides the curve from this thread
// while other threads keep using it.
thread_local bool t_curve_unavailable = false;

// Built once; nullptr when OpenSSL cannot set the group up (out of memory at
// first use, or a library without P-256): every operation then fails with its
// own error instead of throwing.
const Curve* curve() {
  // Initialization of a function-local static is thread-safe, so concurrent first callers wait for
  // one build. A failed build is kept too: later calls return nullptr and do not try again.
  static const std::unique_ptr<const Curve> built = [] {
    auto c = std::make_unique<Curve>();
    c->group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    c->order.reset(BN_bin2bn(kOrder.data(), 32, nullptr));
    c->order_minus_2.reset(c->order ? BN_dup(c->order.get()) : nullptr);
    ossl::BnCtx ctx(BN_CTX_new());
    c->mont.reset(BN_MONT_CTX_new());
    c->params_key = make_params_key();
    // The null tests come first in the chain, so the two arithmetic calls at its end run only when
    // their operands exist.
    if (!c->group || !c->order || !c->order_minus_2 || !ctx || !c->mont || !c->params_key ||
        BN_sub_word(c->order_minus_2.get(), 2) != 1 || BN_MONT_CTX_set(c->mont.get(), c->order.get(), ctx.get()) != 1) {
      c.reset();
    }
    return std::unique_ptr<const Curve>(std::move(c));
  }();
  return t_curve_unavailable ? nullptr : built.get();
}

constexpr const char* kCurveUnavailable = "P-256 group unavailable";

// 1 when a (32 bytes big-endian) is in 1..n-1, else 0, without branching on
// the bytes.
uint32_t ct_in_scalar_range(const uint8_t* a) {
  // Borrow of a - n: set exactly when a < n.
  uint32_t borrow = 0;
  uint32_t nonzero = 0;
  for (int i = 31; i >= 0; --i) {
    // Unsigned wraparound carries the borrow. With a[31] = 0x00 and kOrder[31] = 0x51, d is
    // 0xFFFFFFAF and bit 8 is 1; a difference of 0 to 255 leaves bit 8 clear.
    uint32_t d = uint32_t(a[i]) - uint32_t(kOrder[i]) - borrow;
    borrow = (d >> 8) & 1;
    nonzero |= a[i];
  }
  // For a nonzero value, either it or its negation has the top bit set; for 0 both are 0. The test
  // therefore needs no branch.
  uint32_t is_nonzero = ((nonzero | (0u - nonzero)) >> 31) & 1;
  return borrow & is_nonzero;
}

// Subtracts n once when a >= n (a < 2^256 < 2n), in constant time.
void reduce_once(uint8_t* a) {
  // Holds a - n modulo 2^256. For a = n the difference is 0 with no final borrow, so a becomes 0;
  // for a = n - 1 the borrow is 1 and a stays unchanged.
  uint8_t diff[32];
  uint32_t borrow = 0;
  for (int i = 31; i >= 0; --i) {
    uint32_t d = uint32_t(a[i]) - uint32_t(kOrder[i]) - borrow;
    diff[i] = static_cast<uint8_t>(d);
    borrow = (d >> 8) & 1;
  }
  // borrow == 1: a < n, keep a; borrow == 0: take the difference.
  uint8_t keep = static_cast<uint8_t>(0u - borrow);
  // Both candidates are read for every byte and the mask picks one, so timing does not show which
  // was kept. `keep` is 0xFF or 0x00.
  for (int i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>((a[i] & keep) | (diff[i] & ~keep));
  secure_wipe(diff, sizeof diff);
}

// SEC1 encoding of a point in the given form.
bool encode_point(const EC_POINT* p, point_conversion_form_t form, uint8_t* out, size_t len) {
  const Curve* c = curve();
  ossl::BnCtx ctx(BN_CTX_new());
  if (c == nullptr || !ctx) return false;
  // EC_POINT_point2oct returns 0 on failure, so comparing with `len` catches errors as well as an
  // encoding of another size. `len` must match the form: 33 compressed, 65 uncompressed.
  return EC_POINT_point2oct(c->group.get(), p, form, out, len, ctx.get()) == len;
}

// An EVP public key for a validated point, from its uncompressed form: the
// compressed one would make OpenSSL recover y with a modular square root on
// every import, about a sixth of a verification.
ossl::EvpPkey make_evp(const ByteArray<65>& uncompressed) {
  const Curve* c = curve();
  if (c == nullptr) return {};
  // Works on a duplicate because setting the public key modifies the object, and params_key is
  // shared by all threads.
  ossl::EvpPkey out(EVP_PKEY_dup(c->params_key.get()));
  if (!out || EVP_PKEY_set1_encoded_public_key(out.get(), uncompressed.data(), uncompressed.size()) != 1) return {};
  return out;
}

// Validates a decoded point and produces its compressed form.
std::expected<ByteArray<33>, std::string> validated_compressed(const EC_POINT* p) {
  const Curve* c = curve();
  if (c == nullptr) return fail(kCurveUnavailable);
  ossl::BnCtx ctx(BN_CTX_new());
  if (!ctx) return fail("P-256 context allocation failed");
  // Tested separately because OpenSSL's on-curve test accepts the point at infinity, which SEC1
  // encodes as a single zero byte and decode_point can therefore yield.
  if (EC_POINT_is_at_infinity(c->group.get(), p) == 1) return fail("P-256 point at infinity");
  if (EC_POINT_is_on_curve(c->group.get(), p, ctx.get()) != 1) return fail("P-256 point not on curve");
  ByteArray<33> out;
  if (!encode_point(p, POINT_CONVERSION_COMPRESSED, out.data(), out.size())) {
    return fail("unexpected SEC1 compressed key length");
  }
  return out;
}

// Parses any SEC1 form OpenSSL accepts, picked by the leading byte. The length and the prefix are
// not restricted here, and infinity can come out, so importers follow up with
// validated_compressed.
std::expected<ossl::EcPoint, std::string> decode_point(ByteView sec1) {
  const Curve* c = curve();
  if (c == nullptr) return fail(kCurveUnavailable);
  ossl::EcPoint p(EC_POINT_new(c->group.get()));
  ossl::BnCtx ctx(BN_CTX_new());
  if (!p || !ctx) return fail("P-256 context allocation failed");
  if (EC_POINT_oct2point(c->group.get(), p.get(), sec1.data(), sec1.size(), ctx.get()) != 1) {
    return fail("invalid P-256 point");
  }
  return p;
}

// DER ECDSA-Sig-Value for a 64-byte r||s already range-checked (so neither
// value is zero and every length fits the short form).
Bytes der_from_rs(const uint8_t* sig64) {
  Bytes out;
  // The largest result: a 2-byte header plus two INTEGERs of 2 + 33 bytes each, 72 in total.
  out.reserve(72);
  out.push_back(der::kSequence);
  out.push_back(0);
  for (int half = 0; half < 2; ++half) {
    const uint8_t* v = sig64 + 32 * half;
    // Leading zeros are dropped because DER wants the shortest form, but the last byte is always
    // kept.
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    // A set top bit would read as a negative INTEGER, so a zero byte goes in front. A value of
    // 0x80 has skip 31 and is written as 02 02 00 80.
    const bool pad = (v[skip] & 0x80) != 0;
    out.push_back(der::kInteger);
    out.push_back(static_cast<uint8_t>(32 - skip + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), v + skip, v + 32);
  }
  // The sequence length is known only now. It is at most 70, below the 128 where DER needs a
  // long-form length.
  out[1] = static_cast<uint8_t>(out.size() - 2);
  return out;
}

// One INTEGER of a signature: minimally encoded, non-negative, at most 32
// bytes of magnitude; written right-aligned into out32.
bool read_sig_int(ByteCursor& c, uint8_t* out32) {
  ByteView content;
  if (!der::read_expect(c, der::kInteger, &content) || content.empty()) return false;
  if (content[0] & 0x80) return false;                                           // negative
  if (content.size() > 1 && content[0] == 0 && !(content[1] & 0x80)) return false;  // not minimal
  // Strips the sign byte: content 00 80 gives the magnitude 80, which lands in out32[31] after 31
  // zeros.
  ByteView mag = content[0] == 0 && content.size() > 1 ? content.subspan(1) : content;
  // Must precede the copy, since 32 - mag.size() would wrap around for a longer value.
  if (mag.size() > 32) return false;
  std::memset(out32, 0, 32);
  std::memcpy(out32 + (32 - mag.size()), mag.data(), mag.size());
  return true;
}

thread_local int t_injected_failures = 0;
thread_local uint64_t t_verifications = 0;

// True when a failure was injected for this operation (and consumes it).
bool injected_failure() {
  // sign_digest and shared_secret each call this first. After an injection of 2, the next two such
  // calls on this thread fail and the third runs normally.
  if (t_injected_failures <= 0) return false;
  --t_injected_failures;
  return true;
}

}  // namespace

void inject_failures_on_this_thread(int n) { t_injected_failures = n; }

void make_curve_unavailable_on_this_thread(bool unavailable) { t_curve_unavailable = unavailable; }

uint64_t verifications_on_this_thread() { return t_verifications; }

namespace {

// Verifies a DER signature over a 32-byte digest.
bool verify_der_digest(EVP_PKEY* key, ByteView digest32, ByteView der) {
  // A null key occurs when a PublicKey holds no EVP handle, for example after a copy whose
  // reference count could not be raised; verification then fails.
  if (key == nullptr || digest32.size() != 32 || der.empty()) return false;
  // Counted after the argument checks, so malformed input is not included, while signatures that
  // turn out invalid are.
  ++t_verifications;
  ossl::EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
  // only exactly 1 is success.
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest32.data(), digest32.size()) == 1;
}

// Montgomery product a*b mod n where `a_mont` is already in Montgomery form;
// the result is in normal form.
bool mont_mul(const Curve& c, BIGNUM* out, const BIGNUM* a_mont, const BIGNUM* b, BN_CTX* ctx) {
  // The operation computes a_mont * b * R^-1. With a_mont = a*R the factor R cancels and a*b mod n
  // remains, so `b` must be in normal form.
  return BN_mod_mul_montgomery(out, a_mont, b, c.mont.get(), ctx) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// PublicKey

PublicKey::PublicKey(const PublicKey& o) : compressed_(o.compressed_) {
  // The copy shares the EVP key by reference count instead of importing it again. If the count
  // cannot be raised, key_ stays empty and the copy fails every verification, though its
  // compressed form is intact.
  if (o.key_ && EVP_PKEY_up_ref(o.key_.get()) == 1) key_.reset(o.key_.get());
}

PublicKey& PublicKey::operator=(const PublicKey& o) {
  if (this != &o) {
    // Copies first and then moves, so the old key is released through the move assignment and the
    // reference logic stays in the copy constructor.
    PublicKey copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Decodes, validates and imports a SEC1 point (either form).
std::expected<PublicKey, std::string> PublicKey::from_encoded_point(ByteView sec1) {
  // The order matters: the point is decoded, then checked for infinity and curve membership, and
  // only then re-encoded for the EVP import. Either input form therefore ends in the same
  // compressed_ bytes, which PublicKeyCache compares.
  auto p = decode_point(sec1);
  if (!p) return std::unexpected(std::move(p.error()));
  auto comp = validated_compressed(p->get());
  if (!comp) return std::unexpected(std::move(comp.error()));
  PublicKey out;
  out.compressed_ = *comp;
  ByteArray<65> full;
  if (encode_point(p->get(), POINT_CONVERSION_UNCOMPRESSED, full.data(), full.size())) out.key_ = make_evp(full);
  if (!out.key_) return fail("P-256 key import failed");
  return out;
}

// Narrows the accepted input to the 33-byte form with prefix 02 or 03 before the shared import
// path does the curve checks.
std::expected<PublicKey, std::string> PublicKey::from_compressed(ByteView sec1) {
  if (sec1.size() != 33) return fail("invalid P-256 compressed point length");
  if (sec1[0] != 0x02 && sec1[0] != 0x03) return fail("invalid P-256 compressed point prefix");
  return from_encoded_point(sec1);
}

std::expected<PublicKey, std::string> PublicKey::from_raw_xy(ByteView xy) {
  if (xy.size() != 64) return fail("invalid P-256 raw public key length");
  ByteArray<65> uncompressed;
  // 0x04 marks the uncompressed SEC1 form, followed by x and y of 32 bytes each. Coordinates that
  // are not on the curve are refused in from_encoded_point.
  uncompressed[0] = 0x04;
  std::memcpy(uncompressed.data() + 1, xy.data(), 64);
  return from_encoded_point(uncompressed);
}

// Takes ownership of the caller's key and keeps that same handle for verification. The point is
// still read out and validated, both to reject bad keys and to fill compressed_.
std::expected<PublicKey, std::string> PublicKey::from_evp(ossl::EvpPkey key) {
  if (!key || EVP_PKEY_is_a(key.get(), "EC") != 1) return fail("not an EC public key");
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) {
    return fail("EC key is not on P-256");
  }
  // The group may be reported by its SEC or its NIST name.
  int nid = OBJ_sn2nid(group);
  // A name such as "prime256v1" resolves in the first lookup; "P-256" gives NID_undef there and is
  // found in this second one.
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  if (nid != NID_X9_62_prime256v1) return fail("EC key is not on P-256");
  // Larger than needed: on P-256 the point takes 65 bytes uncompressed or 33 compressed, and
  // decode_point handles both.
  uint8_t enc[133];
  size_t elen = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, enc, sizeof enc, &elen) != 1) {
    return fail("EC key has no public point");
  }
  auto p = decode_point(ByteView(enc, elen));
  if (!p) return std::unexpected(std::move(p.error()));
  auto comp = validated_compressed(p->get());
  if (!comp) return std::unexpected(std::move(comp.error()));
  PublicKey out;
  out.compressed_ = *comp;
  out.key_ = std::move(key);
  return out;
}

ByteArray<65> PublicKey::uncompressed() const {
  // Starts as zeros, which is what the caller gets if decoding fails; there is no separate error.
  // Each call decodes the compressed form again, which costs a modular square root for y.
  ByteArray<65> out{};
  auto p = decode_point(compressed_);
  if (p) encode_point(p->get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size());
  return out;
}

bool PublicKey::verify(ByteView message, ByteView sig64) const {
  return verify_digest(sha256(message), sig64);
}

bool PublicKey::verify_digest(ByteView digest32, ByteView sig64) const {
  // This range check must come before der_from_rs, which reads 64 bytes and relies on both halves
  // being nonzero.
  if (digest32.size() != 32 || !signature_in_range(sig64)) return false;
  Bytes der = der_from_rs(sig64.data());
  return verify_der_digest(key_.get(), digest32, der);
}

bool PublicKey::verify_der(ByteView message, ByteView der) const {
  // The DER is parsed strictly into r||s and encoded afresh on the way to OpenSSL, so the caller's
  // own encoding never reaches the verifier.
  auto sig = sig_from_der(der);
  if (!sig) return false;
  return verify(message, *sig);
}

bool scalar_in_range(ByteView scalar32) {
  // The length test comes first because the range check reads 32 bytes unconditionally.
  return scalar32.size() == 32 && ct_in_scalar_range(scalar32.data()) == 1;
}

bool signature_in_range(ByteView sig64) {
  return sig64.size() == 64 && ct_in_scalar_range(sig64.data()) == 1 && ct_in_scalar_range(sig64.data() + 32) == 1;
}

// ---------------------------------------------------------------------------
// SigningKey

namespace {
// k·G in compressed form for an in-range scalar, in constant time.
std::expected<void, std::string> derive_public(ByteView scalar32, ByteArray<33>& out, const char* length_error) {
  // Expects a 32-byte scalar already checked for range, as both from_scalar methods do.
  // `length_error` lets each of them report an encoding failure in its own words.
  const Curve* cp = curve();
  if (cp == nullptr) return fail(kCurveUnavailable);
  const Curve& c = *cp;
  ossl::SecretBn k(BN_secure_new());
  ossl::EcPoint q(EC_POINT_new(c.group.get()));
  ossl::BnCtx ctx(BN_CTX_new());
  if (!k || !q || !ctx) return fail("P-256 context allocation failed");
  // Asks OpenSSL for its constant-time paths and is set before the secret is loaded into k.
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(scalar32.data(), 32, k.get()) == nullptr ||
      EC_POINT_mul(c.group.get(), q.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
    return fail("P-256 public key derivation failed");
  }
  if (!encode_point(q.get(), POINT_CONVERSION_COMPRESSED, out.data(), out.size())) return fail(length_error);
  return {};
}
}  // namespace

std::expected<SigningKey, std::string> SigningKey::from_scalar(ByteView scalar32) {
  if (scalar32.size() != 32) return fail("invalid P-256 scalar length");
  if (ct_in_scalar_range(scalar32.data()) != 1) return fail("P-256 scalar out of range");
  ByteArray<33> comp;
  if (auto d = derive_public(scalar32, comp, "unexpected SEC1 compressed key length"); !d) return std::unexpected(d.error());
  // Goes through the normal import so public_ also gets an EVP key and can verify, not just the 33
  // bytes derived above.
  auto pub = PublicKey::from_compressed(comp);
  if (!pub) return std::unexpected(std::move(pub.error()));
  SigningKey out;
  std::memcpy(out.scalar_.mut().data(), scalar32.data(), 32);
  out.public_ = std::move(*pub);
  return out;
}

// Keeps keys_ ordered from least to most recently used. A hit moves to the back, and a full cache
// evicts from the front. Failed parses are returned but not stored.
std::expected<PublicKey, std::string> PublicKeyCache::get(const ByteArray<33>& sec1) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].compressed() == sec1) {
        // Copied before the rotation, which puts another key at index i. With keys A, B, C a hit
        // on A leaves B, C, A.
        PublicKey hit = keys_[i];
        std::rotate(keys_.begin() + static_cast<std::ptrdiff_t>(i), keys_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    keys_.end());
        return hit;
      }
    }
  }
  // Parsing runs without the lock, so a slow import does not block lookups by other threads.
  auto parsed = PublicKey::from_compressed(sec1);
  // A capacity of 0 turns caching off. Returning here also keeps the eviction below from erasing
  // the front of an empty container.
  if (!parsed || capacity_ == 0) return parsed;
  std::lock_guard<std::mutex> lock(mu_);
  if (keys_.size() >= capacity_) keys_.erase(keys_.begin());
  keys_.push_back(*parsed);
  return parsed;
}

std::expected<ByteArray<64>, std::string> SigningKey::sign(ByteView message) const {
  return sign_digest(sha256(message));
}

std::expected<ByteArray<64>, std::string> SigningKey::sign_digest(const ByteArray<32>& digest) const {
  if (injected_failure()) return fail("P-256 signing failed");
  const Curve* cp = curve();
  if (cp == nullptr) return fail(kCurveUnavailable);
  const Curve& c = *cp;

  // h = bits2int(H(m)) mod n; for a 256-bit hash and order that is one
  // conditional subtraction. It doubles as bits2octets(H(m)) below.
  Secret<32> h(digest);
  // The nonce derivation and the signature equation both need this reduced value; BN_mod_add_quick
  // below requires operands smaller than n.
  reduce_once(h.mut().data());

  // RFC 6979 section 3.2 with HMAC-SHA256 (hlen = qlen = 256).
  Secret<32> v;
  Secret<32> kk;
  v.mut().fill(0x01);
  kk.mut().fill(0x00);
  const uint8_t zero = 0x00, one = 0x01;
  const ByteView x = scalar_.view();
  // Key and digest both feed the HMAC state, so the nonce is deterministic: signing the same
  // digest with the same key gives the same signature and needs no random source.
  kk = Secret<32>(hmac_sha256(kk.view(), {v.view(), ByteView(&zero, 1), x, h.view()}));
  v = Secret<32>(hmac_sha256(kk.view(), v.view()));
  kk = Secret<32>(hmac_sha256(kk.view(), {v.view(), ByteView(&one, 1), x, h.view()}));
  v = Secret<32>(hmac_sha256(kk.view(), v.view()));

  ossl::BnCtx ctx(BN_CTX_secure_new());
  // The nonce, its inverse, the private scalar and the intermediate t use clearing owners, since
  // any of them could reveal the key. r and s are published, so plain owners do.
  ossl::SecretBn k(BN_secure_new()), kinv(BN_secure_new()), xm(BN_secure_new()), t(BN_secure_new());
  ossl::Bn r(BN_new()), s(BN_new()), hb(BN_new()), rx(BN_new());
  ossl::EcPoint point(EC_POINT_new(c.group.get()));
  if (!ctx || !k || !kinv || !xm || !t || !r || !s || !hb || !rx || !point) return fail("P-256 allocation failed");
  for (BIGNUM* b : {k.get(), kinv.get(), xm.get(), t.get()}) BN_set_flags(b, BN_FLG_CONSTTIME);
  // x is converted once, outside the loop, because mont_mul expects its first operand in
  // Montgomery form on every pass.
  if (BN_bin2bn(h.data(), 32, hb.get()) == nullptr || BN_bin2bn(x.data(), 32, xm.get()) == nullptr ||
      BN_to_montgomery(xm.get(), xm.get(), c.mont.get(), ctx.get()) != 1) {
    return fail("P-256 signing failed");
  }

  // Leaves through the break with r and s both nonzero, or returns on an OpenSSL error. A V
  // outside 1..n-1 has a chance of about 2^-32, so a second pass is rare.
  for (;;) {
    v = Secret<32>(hmac_sha256(kk.view(), v.view()));
    // T = V (one block suffices); k = bits2int(T).
    if (ct_in_scalar_range(v.data()) == 1) {
      // r is the x coordinate of k*G reduced modulo n; the reduction is needed because coordinates
      // run up to the field prime, which is larger than n.
      if (BN_bin2bn(v.data(), 32, k.get()) == nullptr ||
          EC_POINT_mul(c.group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
          EC_POINT_get_affine_coordinates(c.group.get(), point.get(), rx.get(), nullptr, ctx.get()) != 1 ||
          BN_nnmod(r.get(), rx.get(), c.order.get(), ctx.get()) != 1) {
        return fail("P-256 signing failed");
      }
      // With r = 0 the term x*r would vanish, and s would not depend on the private key.
      if (!BN_is_zero(r.get())) {
        // s = k^-1 (h + x r) mod n, with the inverse by Fermat's little
        // theorem so it runs in constant time.
        if (mont_mul(c, t.get(), xm.get(), r.get(), ctx.get()) == false ||
            BN_mod_add_quick(t.get(), t.get(), hb.get(), c.order.get()) != 1 ||
            BN_mod_exp_mont_consttime(kinv.get(), k.get(), c.order_minus_2.get(), c.order.get(), ctx.get(),
                                      c.mont.get()) != 1 ||
            BN_to_montgomery(kinv.get(), kinv.get(), c.mont.get(), ctx.get()) != 1 ||
            mont_mul(c, s.get(), kinv.get(), t.get(), ctx.get()) == false) {
          return fail("P-256 signing failed");
        }
        // A zero s has no inverse, which verification needs, so control falls through to the state
        // update and a new nonce.
        if (!BN_is_zero(s.get())) break;
      }
    }
    // Candidate unusable: K = HMAC_K(V || 0x00), V = HMAC_K(V), next T.
    kk = Secret<32>(hmac_sha256(kk.view(), {v.view(), ByteView(&zero, 1)}));
    v = Secret<32>(hmac_sha256(kk.view(), v.view()));
  }
  ByteArray<64> out;
  // Pads on the left to exactly 32 bytes, so a short r or s keeps its place in the fixed r||s
  // layout.
  if (BN_bn2binpad(r.get(), out.data(), 32) != 32 || BN_bn2binpad(s.get(), out.data() + 32, 32) != 32)
    return fail("P-256 signing failed");
  return out;
}

// Draws again when a value is out of range instead of reducing it modulo n, which would favour
// small scalars. An error means the random device failed; an empty optional means all attempts
// were rejected, or max_attempts was not positive.
std::expected<std::optional<Secret<32>>, std::string> sample_p256_scalar(int max_attempts) {
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    auto cand = read_os_random<32>();
    if (!cand) return std::unexpected(std::move(cand.error()));
    Secret<32> k(*cand);
    // Clears the plain array once its bytes are in the Secret, before the range check, so both
    // outcomes leave it wiped.
    secure_wipe(cand->data(), cand->size());
    if (ct_in_scalar_range(k.data()) == 1) return std::optional<Secret<32>>(k);
    // A rejected k is wiped as it goes out of scope.
  }
  return std::optional<Secret<32>>();
}

std::expected<SigningKey, std::string> generate_p256_signing_key() {
  // One draw fails with a chance of about 2^-32, so sixteen rejections in a row are not expected
  // from a working random device.
  auto k = sample_p256_scalar(16);
  if (!k) return std::unexpected(std::move(k.error()));
  if (!k->has_value()) return fail("failed to sample valid P-256 signing scalar");
  return SigningKey::from_scalar((*k)->view());
}

// ---------------------------------------------------------------------------
// ECDH

std::expected<EcdhKey, std::string> EcdhKey::from_scalar(ByteView scalar32) {
  if (scalar32.size() != 32) return fail("invalid P-256 scalar length");
  if (ct_in_scalar_range(scalar32.data()) != 1) return fail("P-256 scalar out of range");
  EcdhKey out;
  // The public point is written straight into out.public_; on failure `out` is dropped and the
  // caller sees only the error.
  if (auto d = derive_public(scalar32, out.public_, "unexpected SEC1 compressed ECDH pubkey length"); !d)
    return std::unexpected(d.error());
  std::memcpy(out.scalar_.mut().data(), scalar32.data(), 32);
  return out;
}

// Multiplies the peer's point by the private scalar and returns the raw 32-byte x coordinate. No
// hash or key derivation is applied here.
std::expected<Secret<32>, std::string> EcdhKey::shared_secret(const PublicKey& peer) const {
  if (injected_failure()) return fail("P-256 ECDH failed");
  Secret<32> out;
  const Curve* cp = curve();
  if (cp == nullptr) return fail(kCurveUnavailable);
  const Curve& c = *cp;
  auto p = decode_point(peer.compressed());
  if (!p) return std::unexpected(std::move(p.error()));
  // The scalar and the resulting x are both secret, so they use clearing owners and a secure
  // context.
  ossl::SecretBn k(BN_secure_new());
  ossl::EcPoint shared(EC_POINT_new(c.group.get()));
  ossl::SecretBn x(BN_secure_new());
  ossl::BnCtx ctx(BN_CTX_secure_new());
  if (!k || !shared || !x || !ctx) return fail("P-256 allocation failed");
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // Here the generator scalar is null and the peer point carries k, the reverse of derive_public.
  // The padded output matters because about one x in 256 starts with a zero byte, which must stay
  // in the result.
  if (BN_bin2bn(scalar_.data(), 32, k.get()) == nullptr ||
      EC_POINT_mul(c.group.get(), shared.get(), nullptr, p->get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(c.group.get(), shared.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), out.mut().data(), 32) != 32) {
    return fail("P-256 ECDH failed");
  }
  return out;
}

std::expected<EcdhKey, std::string> generate_ephemeral_ecdh_key() {
  auto k = sample_p256_scalar(16);
  if (!k) return std::unexpected(std::move(k.error()));
  if (!k->has_value()) return fail("failed to sample valid P-256 ECDH scalar");
  return EcdhKey::from_scalar((*k)->view());
}

// ---------------------------------------------------------------------------
// DER conversion

std::expected<Bytes, std::string> sig_to_der(ByteView sig64) {
  if (sig64.size() != 64) return fail("invalid P-256 signature length");
  // der_from_rs relies on this check; a zero or too large half is refused instead of being
  // encoded.
  if (!signature_in_range(sig64)) return fail("P-256 signature scalar out of range");
  Bytes der = der_from_rs(sig64.data());
  if (der.empty()) return fail("P-256 signature encoding failed");
  return der;
}

// Checks structure only: r and s may still be zero or at least n. The bytes 30 06 02 01 01 02 01
// 01 give r = s = 1, with sig[31] and sig[63] set to 1.
std::optional<ByteArray<64>> read_der_signature(ByteView der) {
  ByteCursor outer(der);
  ByteView seq;
  // Bytes after the SEQUENCE are refused, as are bytes after the second INTEGER below, so nothing
  // can be appended to a signature.
  if (!der::read_expect(outer, der::kSequence, &seq) || !outer.empty()) return std::nullopt;
  ByteCursor c(seq);
  ByteArray<64> sig;
  if (!read_sig_int(c, sig.data()) || !read_sig_int(c, sig.data() + 32) || !c.empty()) return std::nullopt;
  return sig;
}

std::expected<ByteArray<64>, std::string> sig_from_der(ByteView der) {
  auto sig = read_der_signature(der);
  if (!sig) return fail("invalid DER ECDSA signature");
  // Adds the range rule that read_der_signature leaves out, so its result can go to der_from_rs.
  if (!signature_in_range(*sig)) return fail("P-256 signature scalar out of range");
  return *sig;
}

}  // namespace vy::p256
