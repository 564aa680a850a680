/*
 * Checks hex coding, hashing, MACs, comparison and random bytes. Fixed answers pin the results
 * first; then the hash and MAC entry points are run over the same data cut in different ways and
 * compared with what OpenSSL computes for the whole. The hex encoder is compared with a plain
 * digit-by-digit loop.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "base/hash.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/secure.h"

namespace vy {
namespace {

TEST(Hex, ThreeErrorFamiliesShareOneDecoder) {
  // Line protocol: length first, then digits.
  EXPECT_EQ(decode_hex_field<32>(std::string(63, 'a')).error(), "expected 64-char hex (32 bytes)");
  EXPECT_EQ(decode_hex_field<33>("ab").error(), "expected 66-char hex (33 bytes)");
  // Here the length is right at 64 characters, so the check gets as far as the bad last digit.
  EXPECT_EQ(decode_hex_field<32>(std::string(63, 'a') + "g").error(), "invalid hex");
  // Transport: odd length before width; digits before width.
  EXPECT_EQ(decode_hex_fixed<32>(std::string(63, 'a')).error(), "odd hex length");
  EXPECT_EQ(decode_hex_fixed<32>(std::string(62, 'a')).error(), "expected 32 bytes (64 hex chars)");
  // Two characters are also far too few for 33 bytes; reporting the digits shows which check comes
  // first.
  EXPECT_EQ(decode_hex_fixed<33>("zz").error(), "invalid hex");
  EXPECT_EQ(decode_hex_vec("abc").error(), "odd hex length");
  // Either case reads; output is lower case.
  auto upper = decode_hex_vec("ABCDEF");
  auto lower = decode_hex_vec("abcdef");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(encode_hex(*upper), "abcdef");
}

// Every byte value, at lengths around the 16-byte blocks the encoder works
// in, against the digit table.
TEST(Hex, EncoderMatchesTheDigitsForEveryByteAndLength) {
  Bytes all(256 + 33);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 37 + 11);
  // Overwrites the first 256 bytes so that each value occurs once; the 33 bytes after them keep
  // the pattern from the loop above.
  for (size_t i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{32}, size_t{33},
                     size_t{256}, all.size()}) {
    std::string want;
    for (size_t i = 0; i < len; ++i) {
      want.push_back(kHexDigitsLower[all[i] >> 4]);
      want.push_back(kHexDigitsLower[all[i] & 15]);
    }
    EXPECT_EQ(encode_hex(ByteView(all.data(), len)), want) << len;
  }
}

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(encode_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(encode_hex(sha384(as_bytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // Compares only the first 16 of the 64 digest bytes.
  EXPECT_EQ(encode_hex(sha512(as_bytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  // RFC 4231 test cases 1 and 2, and 6 (a key longer than the block).
  Bytes key1(20, 0x0b);
  EXPECT_EQ(encode_hex(hmac_sha256(key1, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // The message is passed in two pieces, which must give the same MAC as the joined text.
  EXPECT_EQ(encode_hex(hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya want "), as_bytes("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Bytes key6(131, 0xaa);
  HmacSha256 h(key6);
  h.update(as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"));
  EXPECT_EQ(encode_hex(h.finish()), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Every entry point agrees with OpenSSL's own one-shot functions, for pieces
// that end inside, at and across block boundaries, with empty pieces, and
// with keyed, one-shot and incremental MACs interleaved on one thread.
TEST(Hash, EveryPathAgreesWithOpenSslAcrossTheGatheringLimit) {
  // The pieces are cut from this buffer without a bounds check, so the cuts of a case must not add
  // up to more than 1200; the largest now is 1164.
  Bytes data(1200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const Bytes key(32, 0x11);
  HmacSha256Key keyed(key);
  struct Case {
    std::vector<size_t> cuts;  // piece lengths, in order
  };
  // The cuts 20, 8, 32, 452 add up to 512 and the next case to 513, so the two fall on either side
  // of that size. The zero cuts put empty pieces first, last and in the middle.
  const Case cases[] = {{{0}}, {{1}},          {{20, 8, 32, 90}}, {{20, 8, 32, 452}}, {{20, 8, 32, 453}},
                        {{0, 512, 0}},         {{256, 257}},      {{64, 0, 1100}},    {{5, 5, 5, 5, 5, 5, 5, 5}}};
  for (const Case& c : cases) {
    std::vector<ByteView> parts;
    size_t at = 0;
    for (size_t n : c.cuts) {
      parts.emplace_back(data.data() + at, n);
      at += n;
    }
    const ByteView whole(data.data(), at);
    SCOPED_TRACE(at);
    ByteArray<32> want{};
    ByteArray<64> want512{};
    size_t len = 0;
    ASSERT_EQ(EVP_Q_digest(nullptr, "SHA256", nullptr, whole.data(), whole.size(), want.data(), &len), 1);
    ASSERT_EQ(EVP_Q_digest(nullptr, "SHA512", nullptr, whole.data(), whole.size(), want512.data(), &len), 1);
    EXPECT_EQ(sha256_parts(parts), want);
    EXPECT_EQ(sha256(whole), want);
    // The label form needs a nonempty first piece and a second one. For cuts 20, 8, 32, 90 the
    // label is bytes 0 to 19, the next part 20 to 27 and the rest 28 to 149. Equality with the
    // plain digest means the label adds its own bytes and nothing else, neither a terminator nor a
    // length.
    if (!parts.empty() && parts[0].size() > 0 && parts.size() >= 2) {
      const std::string_view label(reinterpret_cast<const char*>(parts[0].data()), parts[0].size());
      EXPECT_EQ(sha256_labeled(label, {parts[1], ByteView(parts[1].end(), whole.end())}), want);
    }
    // For a total of 1 the first half is empty and the second holds the byte.
    EXPECT_EQ(sha512_parts({whole.first(at / 2), whole.subspan(at / 2)}), want512);

    ByteArray<32> want_mac{};
    // EVP_Q_mac returns a pointer, null on failure, unlike EVP_Q_digest above, which returns 1 on
    // success.
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), whole.data(),
                        whole.size(), want_mac.data(), want_mac.size(), &len),
              nullptr);
    EXPECT_EQ(keyed.mac(parts), want_mac);
    EXPECT_EQ(hmac_sha256(key, parts), want_mac);
    EXPECT_EQ(keyed.mac(parts), want_mac);  // after a one-shot MAC on the same thread
    HmacSha256 inc(key);
    for (ByteView p : parts) inc.update(p);
    EXPECT_EQ(inc.finish(), want_mac);
  }
}

TEST(Secure, ConstantTimeCompareAndRandom) {
  ByteArray<32> a{}, b{};
  // The arrays differ only in the last byte, so a comparison that ended early would call them
  // equal.
  b[31] = 1;
  EXPECT_TRUE(ct_equal(a, a));
  EXPECT_FALSE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(ByteView(a.data(), 31), a));
  auto r1 = read_os_random<32>();
  auto r2 = read_os_random<32>();
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(*r1, *r2);
}

}  // namespace
}  // namespace vy
