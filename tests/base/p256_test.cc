/*
 * Checks P-256 signing, verification, key agreement and encoding against the RFC 6979 vectors,
 * against OpenSSL's own derivation and against malformed input. rfc_key() gives a fixed key whose
 * public point and signatures are known, so results can be compared byte for byte. A raw signature
 * is 64 bytes, r then s, each 32 bytes big-endian; DER is the other form, and both must pass the
 * same range rule. Failures come back as values, and two tests provoke them on a separate thread,
 * because the switches that cause them act per thread.
 */
#include "base/p256.h"

#include <gtest/gtest.h>

#include <openssl/param_build.h>

#include <atomic>
#include <thread>

#include "base/hash.h"
#include "base/hex.h"
#include "support/p256_evp.h"

namespace vy::p256 {
namespace {

// Bad hex is reported as a test failure and replaced by zeros, so the caller keeps running. EXPECT
// is used because ASSERT needs a function that returns void.
template <size_t N>
ByteArray<N> hx(std::string_view s) {
  auto v = decode_hex_fixed<N>(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(ByteArray<N>{});
}

// RFC 6979, appendix A.2.5 (P-256), private key and public point.
constexpr std::string_view kRfcX = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr std::string_view kRfcUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr std::string_view kRfcUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
// The order n of the base point. Private scalars and both halves of a signature must lie between 1
// and n - 1.
constexpr std::string_view kOrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// One message with the r and s expected for it, in hex.
struct RfcVector {
  std::string_view message;
  std::string_view r;
  std::string_view s;
};

// The SHA-256 rows of A.2.5.
constexpr RfcVector kRfcVectors[] = {
    {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
};

// Each call builds a new key from the same scalar, so separate calls agree on the public point and
// on signatures.
SigningKey rfc_key() {
  auto k = SigningKey::from_scalar(hx<32>(kRfcX));
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

TEST(P256, Rfc6979Sha256Vectors) {
  SigningKey key = rfc_key();
  // Uy is odd, so the compressed prefix is 0x03.
  EXPECT_EQ(encode_hex(key.public_key().compressed()), "03" + encode_hex(hx<32>(kRfcUx)));
  for (const RfcVector& v : kRfcVectors) {
    ByteArray<64> sig = key.sign(as_bytes(v.message)).value();
    // The constants are in upper case and encode_hex gives lower case, so the expected value is
    // decoded and encoded again before comparing.
    EXPECT_EQ(encode_hex(ByteView(sig).first(32)), encode_hex(hx<32>(v.r))) << v.message;
    EXPECT_EQ(encode_hex(ByteView(sig).last(32)), encode_hex(hx<32>(v.s))) << v.message;
    EXPECT_TRUE(key.public_key().verify(as_bytes(v.message), sig));
    // One changed letter is enough to make the signature fail.
    EXPECT_FALSE(key.public_key().verify(as_bytes("samplf"), sig));
  }
}

TEST(P256, RawXyMatchesCompressedAndVerifies) {
  Bytes xy;
  append(xy, hx<32>(kRfcUx));
  append(xy, hx<32>(kRfcUy));
  // Takes 64 bytes, x then y, with no prefix byte.
  auto pub = PublicKey::from_raw_xy(xy);
  ASSERT_TRUE(pub.has_value()) << pub.error();
  EXPECT_EQ(pub->compressed(), rfc_key().public_key().compressed());
  ByteArray<64> sig = rfc_key().sign(as_bytes("sample")).value();
  EXPECT_TRUE(pub->verify(as_bytes("sample"), sig));
  // A copy shares the key and still verifies.
  PublicKey copy = *pub;
  EXPECT_TRUE(copy.verify(as_bytes("sample"), sig));

  xy[63] ^= 1;  // y no longer matches x
  auto bad = PublicKey::from_raw_xy(xy);
  ASSERT_FALSE(bad.has_value());
  // One byte short: the length has to be exactly 64.
  EXPECT_FALSE(PublicKey::from_raw_xy(ByteView(xy).first(63)).has_value());
}

TEST(P256, CompressedPointValidation) {
  ByteArray<33> good = rfc_key().public_key().compressed();
  ASSERT_TRUE(PublicKey::from_compressed(good).has_value());

  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes uncompressed_prefix(good.begin(), good.end());
  // 0x04 announces the uncompressed form, which is 65 bytes long, so it is wrong on a 33-byte key.
  uncompressed_prefix[0] = 0x04;
  Bytes zero_prefix(good.begin(), good.end());
  zero_prefix[0] = 0x00;
  Bytes short_key(good.begin(), good.end() - 1);
  Bytes long_key(good.begin(), good.end());
  long_key.push_back(0);
  // x = p is not a field element.
  Bytes x_is_p = {0x02};
  append(x_is_p, hx<32>("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"));
  Bytes infinity(33, 0);
  const Case cases[] = {
      {"uncompressed prefix", uncompressed_prefix}, {"zero prefix", zero_prefix}, {"short", short_key},
      {"long", long_key}, {"x = p", x_is_p}, {"all zero", infinity}, {"empty", {}},
  };
  // The table covers the prefix, the length on both sides of 33, and the range of x; the empty
  // input must be refused without reading a prefix.
  for (const Case& c : cases) EXPECT_FALSE(PublicKey::from_compressed(c.bytes).has_value()) << c.name;

  // Roughly half of all x have no point; small x values hit both kinds.
  int on = 0, off = 0;
  for (uint8_t x = 1; x < 24; ++x) {
    Bytes k(33, 0);
    k[0] = 0x02;
    // The coordinate is big-endian, so a small x sits in the last byte and the bytes before it
    // stay zero.
    k[32] = x;
    (PublicKey::from_compressed(k).has_value() ? on : off)++;
  }
  // Seeing both outcomes shows that the parser really tests for a point on the curve, and does not
  // accept or refuse by format alone.
  EXPECT_GT(on, 0);
  EXPECT_GT(off, 0);
}

// The cache answers as from_compressed does, keeps the most recently used
// keys up to its capacity, and a cached key still verifies.
TEST(P256, PublicKeyCacheAnswersAsParsingDoes) {
  // Room for two keys, so that a third one forces an eviction.
  PublicKeyCache cache(2);
  auto a = *generate_p256_signing_key();
  auto b = *generate_p256_signing_key();
  auto c = *generate_p256_signing_key();
  const Bytes msg = {1, 2, 3};
  const ByteArray<64> sig = *a.sign(msg);
  for (int round = 0; round < 2; ++round) {  // parsed, then from the cache
    auto got = cache.get(a.public_key().compressed());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->compressed(), a.public_key().compressed());
    EXPECT_TRUE(got->verify(msg, sig));
  }
  ASSERT_TRUE(cache.get(b.public_key().compressed()));
  ASSERT_TRUE(cache.get(c.public_key().compressed()));  // evicts a, the least recently used
  // After b and c the cache is full without a, so this lookup has to parse again. The caller sees
  // no difference.
  auto again = cache.get(a.public_key().compressed());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->verify(msg, sig));

  // x = p is not a field element.
  ByteArray<33> not_a_point{};
  not_a_point[0] = 0x02;
  const auto p = hx<32>("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  std::copy(p.begin(), p.end(), not_a_point.begin() + 1);
  auto refused = cache.get(not_a_point);
  auto parsed = PublicKey::from_compressed(not_a_point);
  ASSERT_FALSE(refused);
  ASSERT_FALSE(parsed);
  // A refused key must give the same error text as direct parsing, so callers can switch between
  // the two.
  EXPECT_EQ(refused.error(), parsed.error());
}

TEST(P256, SignatureRangeChecks) {
  SigningKey key = rfc_key();
  const PublicKey& pub = key.public_key();
  ByteArray<64> sig = key.sign(as_bytes("sample")).value();
  ByteArray<32> n = hx<32>(kOrderHex);
  ByteArray<32> zero{};

  // Returns a copy of the valid signature with one half replaced: half 0 overwrites r in bytes 0
  // to 31, half 1 overwrites s in bytes 32 to 63.
  auto with = [&](int half, const ByteArray<32>& v) {
    ByteArray<64> s = sig;
    std::copy(v.begin(), v.end(), s.begin() + 32 * half);
    return s;
  };
  EXPECT_FALSE(pub.verify(as_bytes("sample"), with(0, zero)));
  EXPECT_FALSE(pub.verify(as_bytes("sample"), with(1, zero)));
  // n itself is the first value above the range. Reducing it modulo n would give 0, which is
  // refused as well.
  EXPECT_FALSE(pub.verify(as_bytes("sample"), with(0, n)));
  EXPECT_FALSE(pub.verify(as_bytes("sample"), with(1, n)));
  EXPECT_FALSE(pub.verify(as_bytes("sample"), ByteView(sig).first(63)));
  // The conversion to DER checks the range too, so an invalid raw signature cannot be turned into
  // a DER one.
  EXPECT_FALSE(sig_to_der(with(1, n)).has_value());
  // A default-constructed key holds no point, and verifying with it answers false.
  EXPECT_FALSE(PublicKey().verify(as_bytes("sample"), sig));

  // s and n - s are both valid ECDSA signatures; no normalisation applies.
  ByteArray<32> s_neg;
  int borrow = 0;
  // Subtracts s from n byte by byte, starting at the last, least significant one. For this
  // signature the first step is 0x51 - 0xA8 = -87, stored as 0xA9 with a borrow of 1; the next is
  // 0x25 - 0xCD - 1 = -169, stored as 0x57, again with a borrow. Since s is below n, no borrow is
  // left at the end.
  for (int i = 31; i >= 0; --i) {
    int d = int(n[i]) - int(sig[32 + i]) - borrow;
    borrow = d < 0;
    s_neg[i] = static_cast<uint8_t>(d);
  }
  EXPECT_TRUE(pub.verify(as_bytes("sample"), with(1, s_neg)));
}

TEST(P256, ScalarRange) {
  EXPECT_FALSE(SigningKey::from_scalar(ByteArray<32>{}).has_value());
  EXPECT_FALSE(SigningKey::from_scalar(hx<32>(kOrderHex)).has_value());
  // Refused for its length, whatever its value.
  EXPECT_FALSE(SigningKey::from_scalar(ByteArray<31>{}).has_value());
  ByteArray<32> n_minus_1 = hx<32>(kOrderHex);
  // The last byte of n is 0x51, so taking 1 away needs no borrow from the byte before.
  n_minus_1[31] -= 1;
  auto k = SigningKey::from_scalar(n_minus_1);
  ASSERT_TRUE(k.has_value());
  // (n-1)G = -G: the generator (odd y, prefix 03) with even y.
  EXPECT_EQ(encode_hex(k->public_key().compressed()),
            "026b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  EXPECT_TRUE(k->public_key().verify(as_bytes("m"), k->sign(as_bytes("m")).value()));
}

TEST(P256, DerConversion) {
  SigningKey key = rfc_key();
  ByteArray<64> sig = key.sign(as_bytes("test")).value();
  auto der = sig_to_der(sig);
  ASSERT_TRUE(der.has_value());
  auto back = sig_from_der(*der);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Going to DER and back must restore the fixed 32-byte width of both halves, including any
  // leading zeros that DER leaves out.
  EXPECT_EQ(*back, sig);
  EXPECT_TRUE(key.public_key().verify_der(as_bytes("test"), *der));
  EXPECT_FALSE(key.public_key().verify_der(as_bytes("sample"), *der));

  // s of the "test" vector starts with 0x01: a 32-byte INTEGER; r has its
  // top bit set: 33 bytes with a leading zero.
  EXPECT_EQ(der->size(), 2u + 2 + 33 + 2 + 32);

  Bytes trailing = *der;
  trailing.push_back(0);
  // Bytes after the sequence are refused, so one signature cannot be passed off in several
  // encodings.
  EXPECT_FALSE(sig_from_der(trailing).has_value());
  EXPECT_FALSE(sig_from_der(ByteView(*der).first(der->size() - 1)).has_value());
  EXPECT_FALSE(sig_from_der({}).has_value());

  // A superfluous leading zero on s is not DER.
  Bytes padded = {0x30, static_cast<uint8_t>((*der)[1] + 1)};
  // Copies r's INTEGER unchanged: it skips the 2-byte outer header and takes a 2-byte header with
  // 33 bytes of content. The outer length was raised from 69 to 70 to cover the extra byte on s,
  // so the padding is the one thing wrong with this input.
  padded.insert(padded.end(), der->begin() + 2, der->begin() + 2 + 2 + 33);
  padded.push_back(0x02);
  // 33 is the added zero and the 32 bytes of s. As s starts with 0x01, no zero is needed to keep
  // it positive.
  padded.push_back(33);
  padded.push_back(0x00);
  padded.insert(padded.end(), sig.begin() + 32, sig.end());
  EXPECT_FALSE(sig_from_der(padded).has_value());
  EXPECT_FALSE(key.public_key().verify_der(as_bytes("test"), padded));

  // r = 0 is well-formed DER but out of range.
  const Bytes r_zero = {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01};
  // A sequence of two one-byte integers, r = 0 and s = 1: it passes as an encoding and fails on
  // the range of r.
  EXPECT_FALSE(sig_from_der(r_zero).has_value());
}

TEST(P256, FromEvpAcceptsOnlyP256) {
  ossl::EvpPkey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(p256);
  // The handle is moved in, so the key takes over its ownership.
  auto k = PublicKey::from_evp(std::move(p256));
  ASSERT_TRUE(k.has_value()) << k.error();
  // The key is random, so y may be even (0x02) or odd (0x03).
  EXPECT_TRUE(k->compressed()[0] == 0x02 || k->compressed()[0] == 0x03);
  auto again = PublicKey::from_compressed(k->compressed());
  ASSERT_TRUE(again.has_value());

  ossl::EvpPkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  ASSERT_TRUE(p384);
  // P-384 is also of type "EC", so looking at the key type is not enough; the group has to be
  // compared. Ed25519 below differs in the type already.
  EXPECT_FALSE(PublicKey::from_evp(std::move(p384)).has_value());
  ossl::EvpPkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  EXPECT_FALSE(PublicKey::from_evp(std::move(ed)).has_value());
  // An empty handle, as a failed OpenSSL call would leave, gives an error value too.
  EXPECT_FALSE(PublicKey::from_evp(ossl::EvpPkey()).has_value());
}

TEST(P256, GeneratedKeysSignAndDiffer) {
  auto a = generate_p256_signing_key();
  auto b = generate_p256_signing_key();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(a->public_key().compressed(), b->public_key().compressed());
  ByteArray<64> sig = a->sign(as_bytes("hello")).value();
  EXPECT_TRUE(a->public_key().verify(as_bytes("hello"), sig));
  // The other key must refuse the signature; without this check a verify that accepts everything
  // would pass.
  EXPECT_FALSE(b->public_key().verify(as_bytes("hello"), sig));
  // Deterministic: the same key and message give the same signature.
  EXPECT_EQ(a->sign(as_bytes("hello")).value(), sig);
  auto again = PublicKey::from_compressed(a->public_key().compressed());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->verify(as_bytes("hello"), sig));
}

TEST(P256, EcdhAgreesBothWaysAndWithOpenSsl) {
  auto a = generate_ephemeral_ecdh_key();
  auto b = generate_ephemeral_ecdh_key();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  auto pa = PublicKey::from_compressed(a->public_key());
  auto pb = PublicKey::from_compressed(b->public_key());
  ASSERT_TRUE(pa.has_value() && pb.has_value());
  // Each side combines its own private scalar with the other's public point. Both arrive at the
  // same curve point, because a(bG) = b(aG).
  Secret<32> ab = a->shared_secret(*pb).value();
  Secret<32> ba = b->shared_secret(*pa).value();
  EXPECT_EQ(ab.get(), ba.get());
  // Two sides that both failed to fill the buffer would agree as well, hence the check for zeros.
  EXPECT_FALSE(is_all_zero(ab.get()));

  // The same secret through OpenSSL's own derivation, with a key built from
  // the RFC 6979 test scalar.
  const ByteArray<32> x = hx<32>(kRfcX);
  auto mine = EcdhKey::from_scalar(x);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->public_key(), rfc_key().public_key().compressed());
  // Reads the scalar as big-endian, the same order that from_scalar takes. The builder keeps a
  // reference to the number, so it has to live until the parameters are built.
  ossl::Bn priv(BN_bin2bn(x.data(), 32, nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  ASSERT_NE(bld, nullptr);
  ASSERT_EQ(OSSL_PARAM_BLD_push_utf8_string(bld, "group", "P-256", 0), 1);
  ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld, "priv", priv.get()), 1);
  // The public point is given in its compressed form of 33 bytes, prefix included.
  ASSERT_EQ(OSSL_PARAM_BLD_push_octet_string(bld, "pub", mine->public_key().data(), 33), 1);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  // The finished parameter array does not depend on the builder, which can go at once. The array
  // itself is freed once the key has been made from it.
  OSSL_PARAM_BLD_free(bld);
  ossl::EvpPkeyCtx fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_KEYPAIR, params), 1);
  OSSL_PARAM_free(params);
  // Takes ownership of the raw pointer that fromdata filled in.
  ossl::EvpPkey ours(raw);
  ossl::EvpPkeyCtx dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_derive_init(dctx.get()), 1);
  ossl::EvpPkey peer = testing::p256_public_evp(pb->compressed());
  ASSERT_TRUE(peer);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx.get(), peer.get()), 1);
  ByteArray<32> want{};
  // Holds the size of the buffer on the way in and the number of bytes written on the way out.
  size_t len = want.size();
  ASSERT_EQ(EVP_PKEY_derive(dctx.get(), want.data(), &len), 1);
  ASSERT_EQ(len, 32u);
  // With no key derivation function set, OpenSSL returns the bare x coordinate of the shared
  // point, so equality shows that shared_secret hands out that value unhashed.
  EXPECT_EQ(mine->shared_secret(*pb).value().get(), want);

  // Key agreement keys follow the same scalar range as signing keys: neither 0 nor n.
  EXPECT_FALSE(EcdhKey::from_scalar(ByteArray<32>{}).has_value());
  EXPECT_FALSE(EcdhKey::from_scalar(hx<32>(kOrderHex)).has_value());
}

TEST(P256, SignDigestTakesOnlyA32ByteDigest) {
  // A digest of any other width does not compile; the same digest gives the
  // same signature as signing the message.
  static_assert(!std::is_invocable_v<decltype(&SigningKey::sign_digest), const SigningKey&, ByteView>);
  SigningKey key = rfc_key();
  for (const RfcVector& v : kRfcVectors) {
    auto sig = key.sign_digest(sha256(as_bytes(v.message)));
    ASSERT_TRUE(sig.has_value()) << sig.error();
    // Equal results mean that sign() hashes the message with SHA-256 and then does what
    // sign_digest() does.
    EXPECT_EQ(*sig, key.sign(as_bytes(v.message)).value());
    EXPECT_EQ(encode_hex(ByteView(*sig).first(32)), encode_hex(hx<32>(v.r)));
  }
}

TEST(P256, FailuresOnAConnectionThreadAreValues) {
  // A thread shaped like a connection handler signs and agrees keys in a
  // loop while OpenSSL failures are injected into it: each failure comes
  // back as an error value, and the process (this test) lives on.
  SigningKey key = rfc_key();
  auto ecdh = EcdhKey::from_scalar(hx<32>(kRfcX));
  auto peer = PublicKey::from_compressed(key.public_key().compressed());
  ASSERT_TRUE(ecdh.has_value() && peer.has_value());
  // Computed before any failure is injected, so it is a sound reference for the comparisons in the
  // thread.
  const ByteArray<64> want = key.sign(as_bytes("sample")).value();
  std::atomic<int> failed{0}, signed_ok{0}, wrong{0};
  std::thread conn([&] {
    for (int i = 0; i < 20; ++i) {
      // True for i = 1, 5, 9, 13 and 17. The two failures are used up by the sign and the key
      // agreement of the same round, so the three rounds that follow run normally.
      if (i % 4 == 1) inject_failures_on_this_thread(2);
      auto sig = key.sign(as_bytes("sample"));
      auto secret = ecdh->shared_secret(*peer);
      if (!sig) {
        EXPECT_EQ(sig.error(), "P-256 signing failed");
        ++failed;
      } else if (*sig == want) {
        ++signed_ok;
      } else {
        // A signature that differs is counted apart from a refusal: returning bad bytes as a
        // success would be worse than an error.
        ++wrong;
      }
      if (!secret) ++failed;
    }
  });
  conn.join();
  EXPECT_EQ(failed.load(), 10);  // 5 injections of 2 failures each: a sign and an ECDH
  // 20 rounds less the 5 with an injected failure.
  EXPECT_EQ(signed_ok.load(), 15);
  EXPECT_EQ(wrong.load(), 0);
  // Injection is per thread: this one was never affected.
  EXPECT_EQ(key.sign(as_bytes("sample")).value(), want);
}

TEST(P256, CurveSetupFailureIsAValue) {
  // When OpenSSL cannot build the group, everything that needs it answers
  // with an error; nothing throws. Run on its own thread, as a connection's.
  SigningKey key = rfc_key();
  auto ecdh = EcdhKey::from_scalar(hx<32>(kRfcX));
  ASSERT_TRUE(ecdh.has_value());
  // The encoding and the two keys are made before the switch is thrown, since making them needs
  // the group as well.
  const ByteArray<33> comp = key.public_key().compressed();
  std::thread conn([&] {
    make_curve_unavailable_on_this_thread(true);
    const std::string want = "P-256 group unavailable";
    EXPECT_EQ(key.sign(as_bytes("sample")).error(), want);
    EXPECT_EQ(PublicKey::from_compressed(comp).error(), want);
    EXPECT_EQ(SigningKey::from_scalar(hx<32>(kRfcX)).error(), want);
    EXPECT_EQ(EcdhKey::from_scalar(hx<32>(kRfcX)).error(), want);
    // Even a key that was built earlier needs the group for each agreement, so it fails here too.
    EXPECT_EQ(ecdh->shared_secret(key.public_key()).error(), want);
    EXPECT_EQ(generate_p256_signing_key().error(), want);
    // uncompressed() has no way to return an error, so it answers with 65 zero bytes. Their first
    // byte is not 0x04, so they cannot be taken for a point.
    EXPECT_EQ(key.public_key().uncompressed(), ByteArray<65>{});
    make_curve_unavailable_on_this_thread(false);
    // The failure is not remembered: once the group is available again, the same key signs.
    EXPECT_TRUE(key.sign(as_bytes("sample")).has_value());
  });
  conn.join();
}

TEST(P256, DerSignatureReaderIsStrict) {
  // Builds one DER element from a tag, a length and the content. The single length byte covers
  // contents up to 127 bytes; the longest here is 38.
  auto tlv = [](uint8_t tag, const Bytes& content) {
    Bytes t(2 + content.size());
    t[0] = tag;
    t[1] = static_cast<uint8_t>(content.size());
    std::copy(content.begin(), content.end(), t.begin() + 2);
    return t;
  };
  auto int_tlv = [&](Bytes content) { return tlv(0x02, content); };
  // Joins the encoded parts and wraps them in a SEQUENCE.
  auto seq = [&](std::initializer_list<Bytes> parts) {
    Bytes body;
    for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
    return tlv(0x30, body);
  };
  struct Case {
    const char* name;
    Bytes der;
    bool ok;
  };
  // DER integers are signed and as short as possible. In 00 80 the zero is required, since 80
  // alone would be negative; in 00 01 it is superfluous; in 00 00 81 one zero is required and the
  // other is not. 33 bytes of 0x01 have no sign byte to drop, so the value is too wide for a
  // 32-byte half.
  const Case cases[] = {
      {"minimal", seq({int_tlv({0x01}), int_tlv({0x7f})}), true},
      {"sign byte before a high bit", seq({int_tlv({0x00, 0x80}), int_tlv({0x01})}), true},
      {"superfluous zero on r", seq({int_tlv({0x00, 0x01}), int_tlv({0x01})}), false},
      {"two superfluous zeros", seq({int_tlv({0x00, 0x00, 0x81}), int_tlv({0x01})}), false},
      {"negative s", seq({int_tlv({0x01}), int_tlv({0x80})}), false},
      {"33 bytes of magnitude", seq({int_tlv(Bytes(33, 0x01)), int_tlv({0x01})}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_der_signature(c.der).has_value(), c.ok) << c.name;
  // The reader does not judge the range; sig_from_der does.
  const Bytes r_zero = seq({int_tlv({0x00}), int_tlv({0x01})});
  EXPECT_TRUE(read_der_signature(r_zero).has_value());
  // Reading and range checking are separate steps, so r = 0 passes the first and fails the second.
  // sig_from_der does both, and its error names the range.
  EXPECT_FALSE(signature_in_range(*read_der_signature(r_zero)));
  EXPECT_EQ(sig_from_der(r_zero).error(), "P-256 signature scalar out of range");
}

TEST(P256, ScalarRangeIsOneToOrderMinusOne) {
  const ByteArray<32> order = hx<32>(kOrderHex);
  ByteArray<32> below = order;
  // The last byte goes from 0x51 to 0x50 here and to 0x52 for n + 1, with no borrow or carry, so
  // the other bytes stay the same.
  below[31] -= 1;
  ByteArray<32> above = order;
  above[31] += 1;
  ByteArray<32> one{};
  one[31] = 1;
  ByteArray<32> all_ones;
  all_ones.fill(0xff);
  const struct {
    const char* name;
    Bytes scalar;
    bool in_range;
  } cases[] = {
      {"zero", Bytes(32, 0), false},
      {"one", Bytes(one.begin(), one.end()), true},
      {"n - 1", Bytes(below.begin(), below.end()), true},
      {"n", Bytes(order.begin(), order.end()), false},
      {"n + 1", Bytes(above.begin(), above.end()), false},
      {"all ones", Bytes(all_ones.begin(), all_ones.end()), false},
      {"31 bytes", Bytes(31, 1), false},
      {"33 bytes", Bytes(33, 1), false},
  };
  for (const auto& c : cases) {
    // Any width other than 32 is out of range, even when the number itself would be small enough.
    EXPECT_EQ(scalar_in_range(c.scalar), c.in_range) << c.name;
    // The key constructor agrees on every 32-byte input.
    if (c.scalar.size() == 32) {
      EXPECT_EQ(SigningKey::from_scalar(c.scalar).has_value(), c.in_range) << c.name;
    }
  }
}

TEST(P256, UncompressedFormMatchesRawXy) {
  // The uncompressed form is the byte 0x04 followed by x and y, 65 bytes together.
  Bytes want = {0x04};
  append(want, hx<32>(kRfcUx));
  append(want, hx<32>(kRfcUy));
  auto u = rfc_key().public_key().uncompressed();
  EXPECT_EQ(Bytes(u.begin(), u.end()), want);
}

TEST(P256, ScalarSampling) {
  // The argument limits the number of attempts. A random 32-byte value misses the range with a
  // chance of about 1 in 2^32, so 16 attempts are ample.
  auto k = sample_p256_scalar(16);
  ASSERT_TRUE(k.has_value()) << k.error();
  // The result has two layers: the outer one tells whether an error occurred, the inner one
  // whether an attempt gave a usable scalar.
  ASSERT_TRUE(k->has_value());
  EXPECT_TRUE(SigningKey::from_scalar((*k)->view()).has_value());
  // No attempts, no scalar.
  auto none = sample_p256_scalar(0);
  // Running out of attempts is not an error: the outer layer holds a value and the inner one is
  // empty, so a caller has to check both.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vy::p256
