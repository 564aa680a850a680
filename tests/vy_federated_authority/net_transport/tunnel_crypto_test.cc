// The tunnel's constructions against byte strings assembled here by hand
// from their layouts, plus the properties the framing must have.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/hex.h"
#include "base/p256.h"
#include "support/filled.h"
#include "vy_federated_authority/net_transport/tunnel_crypto.h"

namespace vy::transport {
namespace {

using testing::filled;

// label || 0x00 || parts..., built without the production writer.
std::string layout(std::string_view label, std::initializer_list<std::string> parts) {
  // The zero byte ends the label, so a label that is the start of another still gives different
  // bytes. It is pushed separately because the text labels carry no zero of their own.
  std::string out(label);
  out.push_back('\0');
  for (const auto& p : parts) out += p;
  return out;
}
// N comes from the array type and is passed as the length, so zero bytes inside a key or nonce are
// kept rather than ending the string.
template <size_t N>
std::string raw(const ByteArray<N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}
// Least significant byte first: 7 becomes 07 followed by seven zero bytes. The cast keeps only the
// low eight bits of each shifted value.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The three values share a width but have different fills, so a builder that put one in another's
// place would produce different bytes.
const ByteArray<32> kSeal = filled(0x5e);
const ByteArray<32> kClientNonce = filled(0x01);
const ByteArray<32> kServerNonce = filled(0x02);

// The result of from_scalar is dereferenced unchecked, so the fill must repeat into a valid P-256
// scalar. 0x00 gives zero and 0xff exceeds the group order; neither will do.
ByteArray<33> point(uint8_t scalar_fill) {
  return p256::SigningKey::from_scalar(filled(scalar_fill))->public_key().compressed();
}

TEST(TunnelCrypto, TranscriptIsTheHashOfItsLayout) {
  auto cpk = point(3), spk = point(4);
  std::string input = layout("vy-fed/tunnel-v1", {raw(kSeal), raw(kClientNonce), raw(kServerNonce), raw(cpk), raw(spk)});
  // 16 label bytes, the zero, three 32-byte values and two 33-byte compressed keys: 16 + 1 + 96 +
  // 66 = 179. This guards the hand-built side before it is used as the reference.
  ASSERT_EQ(input.size(), 179u);
  EXPECT_EQ(tunnel_transcript_hash(kSeal, kClientNonce, kServerNonce, cpk, spk), sha256(as_bytes(input)));
  // Swapping the nonces or the keys changes it.
  auto h = tunnel_transcript_hash(kSeal, kClientNonce, kServerNonce, cpk, spk);
  // Swapped arguments have equal widths, so the input length stays 179 and only the order of the
  // fields can change the hash.
  EXPECT_NE(h, tunnel_transcript_hash(kSeal, kServerNonce, kClientNonce, cpk, spk));
  EXPECT_NE(h, tunnel_transcript_hash(kSeal, kClientNonce, kServerNonce, spk, cpk));
}

TEST(TunnelCrypto, KeysAreHmacsOfTheTranscriptPerDirection) {
  Secret<32> shared(filled(0x77));
  auto th = filled(0x33);
  auto keys = derive_tunnel_keys(shared, th);
  // The shared secret is the HMAC key and the transcript is in the message. Both directions use
  // the same two values, so the label alone separates the keys.
  EXPECT_EQ(keys.c2s_key.get(), hmac_sha256(shared.view(), as_bytes(layout("vy-fed/c2s-key/v1", {raw(th)}))));
  EXPECT_EQ(keys.s2c_key.get(), hmac_sha256(shared.view(), as_bytes(layout("vy-fed/s2c-key/v1", {raw(th)}))));
  EXPECT_NE(keys.c2s_key.get(), keys.s2c_key.get());
}

TEST(TunnelCrypto, FramesBindSequenceAndDirection) {
  auto key = filled(0x11);
  auto th = filled(0x22);
  std::string aad = layout("vy-fed/aead-c2s/v1", {raw(th), le64(7)});
  // 18 label bytes + 1 + 32 + 8 = 59.
  ASSERT_EQ(aad.size(), 59u);
  auto built = aead_frame_associated_data(kAeadC2sLabel, th, 7);
  EXPECT_EQ(std::string(as_chars(built)), aad);
  auto nonce = aead_frame_nonce(7);
  // The nonce is 12 bytes, four zeros and then the little-endian number, so under one key it
  // repeats exactly when a sequence number does.
  EXPECT_EQ(std::string(as_chars(nonce)), std::string(4, '\0') + le64(7));

  std::string text = "{\"op\":\"net_hello\",\"node_id\":1}";
  auto ct = aead_encrypt(key, kAeadC2sLabel, th, 1, as_bytes(text));
  ASSERT_TRUE(ct);
  // The extra 16 bytes are the tag. The nonce is not carried in the output, so the opener has to
  // supply the same sequence number.
  EXPECT_EQ(ct->size(), text.size() + 16);
  auto back = aead_decrypt(key, kAeadC2sLabel, th, 1, *ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(as_chars(*back)), text);

  // Each case changes one input from the sealing call above and keeps the key. With the other
  // direction's label the nonce is still that of number 1, so the refusal must come from the
  // associated data.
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
  // Ten bytes cannot even hold the 16-byte tag; the short input must give the ordinary decrypt
  // error.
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
  // The fixed part is 19 + 1 + 32 + 8 + 32 + 8 = 100 bytes. The body goes last without a length,
  // which stays unambiguous because the fields before it have fixed widths.
  EXPECT_EQ(frame.size(), 100 + body.size());
  EXPECT_EQ(std::string(as_chars(frame)), layout("vy-fed/net-frame/v1", {raw(kSeal), le64(9), raw(nonce), le64(3), body}));
}

TEST(TunnelCrypto, SessionNonceIsPerNodeConnectionAndProcess) {
  auto report_key = filled(0x66);
  const ByteArray<32> instance = filled(0x17);
  // Nothing random goes in: equal inputs give the same nonce again, and the checks below change
  // the connection number, the node and the instance one at a time.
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

// The worker's tunnel against the coordinator's side of the same handshake.
struct TwoEnds {
  // Members initialize in declaration order and later ones read earlier ones: client needs hello
  // and server, keys needs transcript. Reordering them would read members not yet built.
  ClientTunnel::Hello hello{*p256::EcdhKey::from_scalar(filled(0x21)), kClientNonce};
  p256::EcdhKey server = *p256::EcdhKey::from_scalar(filled(0x22));
  ClientTunnel client = *ClientTunnel::establish(hello, kSeal, kServerNonce, server.public_key());
  ByteArray<32> transcript =
      tunnel_transcript_hash(kSeal, kClientNonce, kServerNonce, hello.ephemeral.public_key(), server.public_key());
  // Derived from the server's private key and the client's public key, the reverse of what the
  // client holds. Frames open across the two ends only if both reach the same secret and
  // transcript.
  TunnelKeys keys = derive_tunnel_keys(
      *server.shared_secret(*p256::PublicKey::from_compressed(hello.ephemeral.public_key())), transcript);
};

TEST(ClientTunnel, SealingSpendsEachNumberOnce) {
  TwoEnds t;
  EXPECT_EQ(t.client.transcript_hash(), t.transcript);
  // Compared as exact text: names in alphabetical order and no spaces.
  EXPECT_EQ(t.hello.request_line(), "{\"client_ephemeral_pk_hex\":\"" + encode_hex(t.hello.ephemeral.public_key()) +
                                        "\",\"client_nonce_hex\":\"" + encode_hex(kClientNonce) +
                                        "\",\"op\":\"tunnel_hello\"}");
  // The same plaintext twice still takes two numbers.
  for (uint64_t n = 1; n <= 3; ++n) {
    auto f = t.client.seal(as_bytes(std::string_view("{\"op\":\"snapshot\"}")));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seq, n);
    EXPECT_EQ(f->line(), "{\"ciphertext_hex\":\"" + encode_hex(f->ciphertext) +
                             "\",\"op\":\"encrypted_frame\",\"seq\":" + std::to_string(n) + "}");
    // Opening with the coordinator's own keys shows that the frame was sealed under the
    // client-to-server label and the number it reports.
    auto opened = aead_decrypt(t.keys.c2s_key.get(), kAeadC2sLabel, t.transcript, n, f->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_chars(*opened), "{\"op\":\"snapshot\"}");
  }
  EXPECT_EQ(t.client.next_c2s_seq(), 4u);
  // Probes choose their numbers and spend none; skipping only goes forward.
  auto probe = t.client.seal_under(2, as_bytes(std::string_view("x")));
  ASSERT_TRUE(probe);
  EXPECT_EQ(t.client.next_c2s_seq(), 4u);
  // The next number is already 4, so a skip to 2 changes nothing; going back would reuse a nonce
  // under the same key.
  t.client.skip_to(2);
  EXPECT_EQ(t.client.next_c2s_seq(), 4u);
  t.client.skip_to(9);
  EXPECT_EQ(t.client.next_c2s_seq(), 9u);
}

TEST(ClientTunnel, AnswersOpenInOrderOnly) {
  TwoEnds t;
  auto answer = [&](uint64_t seq) {
    return *aead_encrypt(t.keys.s2c_key.get(), kAeadS2cLabel, t.transcript, seq, as_bytes(std::string_view("{}")));
  };
  // The ciphertext is genuine for number 2, so this refusal comes from the order check and not
  // from decryption.
  auto early = t.client.open(2, answer(2));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "TUNNEL_RESPONSE_SEQ_MISMATCH: expected 1, got 2");
  // The number is the expected one and a single bit is flipped, so this gets past the order check
  // and fails in the AEAD.
  Bytes spoiled = answer(1);
  spoiled[0] ^= 1;
  EXPECT_EQ(t.client.open(1, spoiled).error(), "AEAD_DECRYPT_FAILED");
  // Neither failure moved the count.
  EXPECT_EQ(t.client.next_s2c_seq(), 1u);
  ASSERT_TRUE(t.client.open(1, answer(1)));
  ASSERT_TRUE(t.client.open(2, answer(2)));
  EXPECT_EQ(t.client.next_s2c_seq(), 3u);
  // A replay of an answer already opened: the count has moved to 3, so its number is refused
  // although the ciphertext is intact.
  EXPECT_EQ(t.client.open(2, answer(2)).error(), "TUNNEL_RESPONSE_SEQ_MISMATCH: expected 3, got 2");
}

TEST(ClientTunnel, AServerKeyOffTheCurveIsRefused) {
  TwoEnds t;
  ByteArray<33> bad = t.server.public_key();
  // A compressed point starts with 0x02 or 0x03. Only that byte is changed, so the x coordinate is
  // still that of a real key.
  bad[0] = 0x05;
  auto tunnel = ClientTunnel::establish(t.hello, kSeal, kServerNonce, bad);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error(), "invalid server ephemeral key");
}

TEST(ClientTunnel, RefusalsThatKeepASignedFrameNumber) {
  // True means the refusal came before the signed frame's number was spent, so the number can be
  // used again. The code must match whole, up to the end or a colon: FRAME_SEQ_MISMATCHED does not
  // count as FRAME_SEQ_MISMATCH, and the empty text counts as spent.
  const std::pair<std::string, bool> cases[] = {
      {"UNAUTHENTICATED_SESSION", true},
      {"FRAME_SEQ_MISMATCH: expected 3, got 4", true},
      {"INVALID_FRAME_SIGNATURE", true},
      {"FRAME_SIGNATURE_FAILED", true},
      {"FRAME_SEQ_OVERFLOW", true},
      {std::string(kOddHexLength), true},
      {std::string(kInvalidHex), true},
      {hex_width_error(64), true},
      {"ENCRYPTED_TUNNEL_REQUIRED", true},
      {"BAD_NET_REQUEST: missing field `op` at line 1 column 2", true},
      {"AEAD_DECRYPT_FAILED", true},
      {"TUNNEL_SEQ_MISMATCH: expected 1, got 2", true},
      // Past the signature: the number is spent.
      {"BAD_PRIVILEGED_REQUEST: unknown field `memo`", false},
      {"CROSS_NODE_IMPERSONATION_DENIED", false},
      {"Accounting(InsufficientAvailable)", false},
      {"Poisoned", false},
      {"FRAME_SEQ_MISMATCHED", false},
      {"", false},
  };
  for (const auto& [error, kept] : cases) EXPECT_EQ(signed_frame_number_kept(error), kept) << error;
}

}  // namespace
}  // namespace vy::transport
