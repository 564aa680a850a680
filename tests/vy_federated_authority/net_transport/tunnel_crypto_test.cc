// The tunnel's constructions against byte strings assembled here by hand
// from their layouts, plus the properties the framing must have.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/p256.h"
#include "support/filled.h"
#include "vy_federated_authority/net_transport/tunnel_crypto.h"

namespace vy::transport {
namespace {

using testing::filled;

// label || 0x00 || parts..., built without the production writer.
std::string layout(std::string_view label, std::initializer_list<std::string> parts) {
  std::string out(label);
  out.push_back('\0');
  for (const auto& p : parts) out += p;
  return out;
}
template <size_t N>
std::string raw(const ByteArray<N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

const ByteArray<32> kSeal = filled(0x5e);
const ByteArray<32> kClientNonce = filled(0x01);
const ByteArray<32> kServerNonce = filled(0x02);

ByteArray<33> point(uint8_t scalar_fill) {
  return p256::SigningKey::from_scalar(filled(scalar_fill))->public_key().compressed();
}

TEST(TunnelCrypto, TranscriptIsTheHashOfItsLayout) {
  auto cpk = point(3), spk = point(4);
  std::string input = layout("vy-fed/tunnel-v1", {raw(kSeal), raw(kClientNonce), raw(kServerNonce), raw(cpk), raw(spk)});
  ASSERT_EQ(input.size(), 179u);
  EXPECT_EQ(tunnel_transcript_hash(kSeal, kClientNonce, kServerNonce, cpk, spk), sha256(as_bytes(input)));
  // Swapping the nonces or the keys changes it.
  auto h = tunnel_transcript_hash(kSeal, kClientNonce, kServerNonce, cpk, spk);
  EXPECT_NE(h, tunnel_transcript_hash(kSeal, kServerNonce, kClientNonce, cpk, spk));
  EXPECT_NE(h, tunnel_transcript_hash(kSeal, kClientNonce, kServerNonce, spk, cpk));
}

TEST(TunnelCrypto, KeysAreHmacsOfTheTranscriptPerDirection) {
  Secret<32> shared(filled(0x77));
  auto th = filled(0x33);
  auto keys = derive_tunnel_keys(shared, th);
  EXPECT_EQ(keys.c2s_key.get(), hmac_sha256(shared.view(), as_bytes(layout("vy-fed/c2s-key/v1", {raw(th)}))));
  EXPECT_EQ(keys.s2c_key.get(), hmac_sha256(shared.view(), as_bytes(layout("vy-fed/s2c-key/v1", {raw(th)}))));
  EXPECT_NE(keys.c2s_key.get(), keys.s2c_key.get());
}

TEST(TunnelCrypto, FramesBindSequenceAndDirection) {
  auto key = filled(0x11);
  auto th = filled(0x22);
  std::string aad = layout("vy-fed/aead-c2s/v1", {raw(th), le64(7)});
  ASSERT_EQ(aad.size(), 59u);
  auto built = aead_frame_associated_data(kAeadC2sLabel, th, 7);
  EXPECT_EQ(std::string(as_chars(built)), aad);
  auto nonce = aead_frame_nonce(7);
  EXPECT_EQ(std::string(as_chars(nonce)), std::string(4, '\0') + le64(7));

  std::string text = "{\"op\":\"net_hello\",\"node_id\":1}";
  auto ct = aead_encrypt(key, kAeadC2sLabel, th, 1, as_bytes(text));
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), text.size() + 16);
  auto back = aead_decrypt(key, kAeadC2sLabel, th, 1, *ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(as_chars(*back)), text);

  struct Case {
    const char* name;
    std::string_view label;
    ByteArray<32> transcript;
    uint64_t seq;
  } cases[] = {
      {"next sequence number", kAeadC2sLabel, th, 2},
      {"other direction", kAeadS2cLabel, th, 1},
      {"other transcript", kAeadC2sLabel, filled(0x23), 1},
  };
  for (const auto& c : cases) {
    auto r = aead_decrypt(key, c.label, c.transcript, c.seq, *ct);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "AEAD_DECRYPT_FAILED") << c.name;
  }
  Bytes cut(ct->begin(), ct->begin() + 10);
  EXPECT_EQ(aead_decrypt(key, kAeadC2sLabel, th, 1, cut).error(), "AEAD_DECRYPT_FAILED");
  // An empty plaintext is the tag alone.
  EXPECT_EQ(aead_encrypt(key, kAeadS2cLabel, th, 1, {})->size(), 16u);
}

TEST(TunnelCrypto, SignedMessagesFollowTheirLayouts) {
  auto nonce = filled(0x44);
  auto auth = auth_handshake_msg(kSeal, 9, nonce);
  std::string expected_auth = layout("vy-fed/net-auth/v1", {raw(kSeal), le64(9), raw(nonce)});
  ASSERT_EQ(expected_auth.size(), 91u);
  EXPECT_EQ(std::string(as_chars(auth)), expected_auth);

  std::string body = "{\"op\":\"snapshot\"}";
  Bytes frame = signed_frame_msg(kSeal, 9, nonce, 3, as_bytes(body));
  EXPECT_EQ(frame.size(), 100 + body.size());
  EXPECT_EQ(std::string(as_chars(frame)), layout("vy-fed/net-frame/v1", {raw(kSeal), le64(9), raw(nonce), le64(3), body}));
}

TEST(TunnelCrypto, SessionNonceIsPerNodeConnectionAndProcess) {
  auto report_key = filled(0x66);
  const ByteArray<32> instance = filled(0x17);
  auto n = net_session_nonce(report_key, kSeal, 5, 12, instance);
  std::string msg = layout("vy-fed/net-session-nonce/v1", {raw(kSeal), le64(5), le64(12), raw(instance)});
  ASSERT_EQ(msg.size(), 108u);
  EXPECT_EQ(n, hmac_sha256(report_key, as_bytes(msg)));
  EXPECT_EQ(n, net_session_nonce(report_key, kSeal, 5, 12, instance));
  EXPECT_NE(n, net_session_nonce(report_key, kSeal, 5, 13, instance));
  EXPECT_NE(n, net_session_nonce(report_key, kSeal, 6, 12, instance));
  // The same connection number in another process.
  EXPECT_NE(n, net_session_nonce(report_key, kSeal, 5, 12, filled(0x18)));
}

}  // namespace
}  // namespace vy::transport
