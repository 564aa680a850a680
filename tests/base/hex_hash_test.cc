#include <gtest/gtest.h>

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
  EXPECT_EQ(decode_hex_field<32>(std::string(63, 'a') + "g").error(), "invalid hex");
  // Transport: odd length before width; digits before width.
  EXPECT_EQ(decode_hex_fixed<32>(std::string(63, 'a')).error(), "odd hex length");
  EXPECT_EQ(decode_hex_fixed<32>(std::string(62, 'a')).error(), "expected 32 bytes (64 hex chars)");
  EXPECT_EQ(decode_hex_fixed<33>("zz").error(), "invalid hex");
  EXPECT_EQ(decode_hex_vec("abc").error(), "odd hex length");
  // Either case reads; output is lower case.
  auto upper = decode_hex_vec("ABCDEF");
  auto lower = decode_hex_vec("abcdef");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(encode_hex(*upper), "abcdef");
}

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(encode_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(encode_hex(sha384(as_bytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(encode_hex(sha512(as_bytes("abc"))).substr(0, 32), "ddaf35a193617abacc417349ae204131");
  // RFC 4231 test cases 1 and 2, and 6 (a key longer than the block).
  Bytes key1(20, 0x0b);
  EXPECT_EQ(encode_hex(hmac_sha256(key1, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(encode_hex(hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya want "), as_bytes("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Bytes key6(131, 0xaa);
  HmacSha256 h(key6);
  h.update(as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"));
  EXPECT_EQ(encode_hex(h.finish()), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Secure, ConstantTimeCompareAndRandom) {
  ByteArray<32> a{}, b{};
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
