/*
 * Seals and opens with one published test vector, comparing the sealed bytes with the expected
 * hex. The alteration test starts from that same expected hex, not from the output of aead_seal,
 * so opening is checked independently of sealing. The last test uses all-zero inputs of its own to
 * cover a message with no plaintext and no associated data.
 */
#include <gtest/gtest.h>

#include "base/aead.h"
#include "base/hex.h"

namespace vy {
namespace {

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  ByteArray<32> key;
  ByteArray<12> nonce;
  Bytes aad = *decode_hex_vec("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // The last literal is the 16-byte tag; the 114 bytes before it are the ciphertext, as long as
  // the plaintext, so the whole decodes to 130 bytes.
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060"
      "b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Rfc8439() {
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
    nonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  }
};

TEST(Aead, SealMatchesRfc8439AndAppendsTheTag) {
  Rfc8439 v;
  auto sealed = aead_seal(v.key, v.nonce, v.aad, as_bytes(v.plaintext));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), v.plaintext.size() + kAeadTagBytes);
  EXPECT_EQ(encode_hex(*sealed), v.sealed_hex);
  auto opened = aead_open(v.key, v.nonce, v.aad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(as_chars(*opened), v.plaintext);
}

TEST(Aead, OpenFailsClosedOnAnyAlteration) {
  Rfc8439 v;
  const Bytes sealed = *decode_hex_vec(v.sealed_hex);
  // For the 130-byte vector these are offsets 0, 65, 114 and 129: two in the ciphertext, then the
  // first and last byte of the tag.
  for (size_t i : {size_t{0}, sealed.size() / 2, sealed.size() - kAeadTagBytes, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    auto r = aead_open(v.key, v.nonce, v.aad, bad);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error(), AeadError::kOpenFailed);
  }
  ByteArray<32> other_key = v.key;
  other_key[0] ^= 1;
  EXPECT_FALSE(aead_open(other_key, v.nonce, v.aad, sealed).has_value());
  ByteArray<12> other_nonce = v.nonce;
  other_nonce[11] ^= 1;
  EXPECT_FALSE(aead_open(v.key, other_nonce, v.aad, sealed).has_value());
  // Poly1305 pads the 12 bytes to 16 with zeros, so a thirteenth zero byte gives the same padded
  // block. Only the authenticated length differs, and that must be enough to refuse.
  Bytes other_aad = v.aad;
  other_aad.push_back(0);
  EXPECT_FALSE(aead_open(v.key, v.nonce, other_aad, sealed).has_value());
  EXPECT_FALSE(aead_open(v.key, v.nonce, {}, sealed).has_value());
  // Shorter than a tag, and a tag alone that does not match.
  EXPECT_FALSE(aead_open(v.key, v.nonce, v.aad, ByteView(sealed).first(15)).has_value());
  EXPECT_FALSE(aead_open(v.key, v.nonce, v.aad, ByteView(sealed).last(16)).has_value());
}

TEST(Aead, EmptyPlaintextAndEmptyAad) {
  ByteArray<32> key{};
  ByteArray<12> nonce{};
  auto sealed = aead_seal(key, nonce, {}, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kAeadTagBytes);
  auto opened = aead_open(key, nonce, {}, *sealed);
  ASSERT_TRUE(opened.has_value());
  // Success with no bytes must stay distinct from failure, hence has_value() first and empty()
  // after it.
  EXPECT_TRUE(opened->empty());
  (*sealed)[3] ^= 0x80;
  EXPECT_FALSE(aead_open(key, nonce, {}, *sealed).has_value());
}

}  // namespace
}  // namespace vy
