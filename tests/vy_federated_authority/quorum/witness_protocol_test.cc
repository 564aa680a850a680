// Byte layouts, key schedule, sealed frames and message codecs of the
// witness protocol.
#include <gtest/gtest.h>

#include <cstring>

#include "base/hash.h"
#include "base/hex.h"
#include "support/filled.h"
#include "vy_federated_authority/quorum/witness_protocol.h"

namespace vy::quorum {
namespace {

using testing::filled;

// Copies len bytes starting at from into a string, keeping NUL bytes. No bounds are checked, so
// from + len must not exceed N.
template <size_t N>
std::string text(const ByteArray<N>& a, size_t from, size_t len) {
  return std::string(reinterpret_cast<const char*>(a.data()) + from, len);
}

// Each part has its own fill byte, so checking the first and last byte of a part pins both its
// offset and its length. The label with its NUL takes bytes 0 to 26, the 32-byte nonce 27 to 58,
// the 33-byte client key 59 to 91 and the 33-byte witness key 92 to 124.
TEST(WitnessProtocol, TranscriptLayout) {
  auto nonce = filled(1);
  auto client = filled<33>(2);
  auto witness = filled<33>(3);
  auto t = handshake_transcript_msg(nonce, client, witness);
  // The explicit length 27 is needed because a string built from the literal alone would stop
  // before the NUL, which is part of the label.
  EXPECT_EQ(text(t, 0, 27), std::string("vy-fed/quorum-handshake/v1\0", 27));
  EXPECT_EQ(t[27], 1);
  EXPECT_EQ(t[58], 1);
  EXPECT_EQ(t[59], 2);
  EXPECT_EQ(t[91], 2);
  EXPECT_EQ(t[92], 3);
  EXPECT_EQ(t[124], 3);
  // The two keys are not interchangeable.
  EXPECT_NE(handshake_transcript_msg(nonce, witness, client), t);
}

// Rebuilds the hash input by hand instead of calling a shared helper, so a change to the label,
// the order or a part's length in the derivation shows up as a different key.
TEST(WitnessProtocol, SessionKeyIsHashOfLabelledInputs) {
  Secret<32> shared(filled(9));
  auto nonce = filled(1);
  auto client = filled<33>(2);
  auto witness = filled<33>(3);
  std::string input = std::string("vy-fed/quorum-aead/v1\0", 22);
  for (ByteView part : {shared.view(), ByteView(nonce), ByteView(client), ByteView(witness)}) input += as_chars(part);
  // 22 label bytes with the NUL, 32 secret, 32 nonce and two 33-byte keys make 152. Checked first,
  // so that a wrong length is reported as such and not only as a hash mismatch.
  ASSERT_EQ(input.size(), 152u);
  EXPECT_EQ(derive_witness_session_key(shared, nonce, client, witness).get(), sha256(as_bytes(input)));
}

// label\0, seal 0xaa.., wal_seq 0x0102030405060708 little-endian, MAC
// 0xbb.., nonce 0xcc..: the layout of both signed tip messages.
template <size_t N>
void expect_tip_layout(const ByteArray<N>& m, std::string_view label) {
  // Counts the NUL after the label, so every later offset is relative to the seal's first byte.
  const size_t l = label.size() + 1;
  // 104 is 32 seal + 8 sequence + 32 MAC + 32 nonce. A failure here returns from this helper only;
  // the calling test goes on.
  ASSERT_EQ(N, l + 104);
  EXPECT_EQ(text(m, 0, l), std::string(label) + '\0');
  EXPECT_EQ(m[l], 0xaa);
  EXPECT_EQ(m[l + 31], 0xaa);
  EXPECT_EQ(m[l + 32], 0x08);  // little-endian
  EXPECT_EQ(m[l + 39], 0x01);
  EXPECT_EQ(m[l + 40], 0xbb);
  EXPECT_EQ(m[l + 71], 0xbb);
  EXPECT_EQ(m[l + 72], 0xcc);
  EXPECT_EQ(m[l + 103], 0xcc);
}

TEST(WitnessProtocol, AckMessageLayout) {
  auto m = quorum_ack_signing_msg(filled(0xaa), 0x0102030405060708ull, filled(0xbb), filled(0xcc));
  // The 20-character label and its NUL give 21, plus 104 is 125. The size is part of the type, so
  // a changed layout fails at build time.
  static_assert(sizeof(m) == 125);
  expect_tip_layout(m, "vy-fed/quorum-ack/v2");
}

// The layout any coordinator signs its advances over: 129 bytes, fixed.
TEST(WitnessProtocol, AdvanceMessageLayoutAndSignature) {
  auto m = coordinator_advance_msg(filled(0xaa), 0x0102030405060708ull, filled(0xbb), filled(0xcc));
  static_assert(sizeof(m) == 129);
  expect_tip_layout(m, "vy-fed/quorum-advance/v1");

  // A signed advance carries the key and a deterministic signature over it.
  auto key = *p256::SigningKey::from_scalar(filled(0x42));
  // Takes the same four inputs as m above. That lets m stand in for the bytes signed inside this
  // call, which are not returned.
  auto a = signed_advance(key, filled(0xaa), 0x0102030405060708ull, filled(0xbb), filled(0xcc));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->epoch_seal_hex, encode_hex(filled(0xaa)));
  EXPECT_EQ(a->rpc_nonce_hex, encode_hex(filled(0xcc)));
  EXPECT_EQ(a->coordinator_pubkey_hex, encode_hex(key.public_key().compressed()));
  // Comparing signatures byte for byte works only because signing is deterministic; with a random
  // signature only the verification below could pass.
  EXPECT_EQ(a->coordinator_sig_hex, encode_hex(*key.sign(m)));
  EXPECT_TRUE(key.public_key().verify(m, *decode_hex_fixed<64>(*a->coordinator_sig_hex)));
}

// Two calls must give different keys, which rules out a cached or fixed key, and the compressed
// form must be accepted by the same parser a peer's key would go through.
TEST(WitnessProtocol, EphemeralKeysAreFreshValidPoints) {
  auto a = generate_ephemeral_ecdh();
  auto b = generate_ephemeral_ecdh();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_TRUE(p256::PublicKey::from_compressed(a->public_key()));
}

// Key, direction, sequence number and plaintext are all equal in the first two frames, so any
// difference between them comes from the nonce. Both must still decrypt, as the nonce travels in
// the frame.
TEST(WitnessProtocol, FrameRoundTripAndRandomNonces) {
  Secret<32> key(filled(5));
  auto f1 = encrypt_aead_frame(key, kDirClientToWitness, 1, as_bytes("hello"));
  auto f2 = encrypt_aead_frame(key, kDirClientToWitness, 1, as_bytes("hello"));
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->seq, 1u);
  // 12 nonce bytes as hex.
  EXPECT_EQ(f1->nonce_hex.size(), 24u);
  EXPECT_NE(f1->nonce_hex, f2->nonce_hex);
  EXPECT_NE(f1->ciphertext_hex, f2->ciphertext_hex);
  for (const auto& f : {*f1, *f2}) {
    auto plain = decrypt_aead_frame(key, kDirClientToWitness, 1, f);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(as_chars(*plain), "hello");
  }
  auto empty = encrypt_aead_frame(key, kDirWitnessToClient, 7, {});
  ASSERT_TRUE(empty);
  // An empty plaintext is valid and leaves just the 16-byte tag, 32 hex digits.
  EXPECT_EQ(empty->ciphertext_hex.size(), 32u);  // the tag alone
}

TEST(WitnessProtocol, FrameRefusals) {
  Secret<32> key(filled(5));
  auto good = *encrypt_aead_frame(key, kDirClientToWitness, 1, as_bytes("x"));
  // Works on a copy, so each case differs from the good frame in one member and the good frame
  // stays usable for the cases that send it unchanged.
  auto with = [&](auto change) {
    EncryptedFrame f = good;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    EncryptedFrame frame;
    // The direction and the expected sequence number are what the receiver believes, not members
    // of the frame. A wrong direction therefore can't be seen by comparison and surfaces as a tag
    // failure.
    uint8_t direction;
    uint64_t expected;
    std::string error;
  };
  // The sequence number is compared before decryption, which is why a mismatch has its own
  // message. The one-byte plaintext gives 17 bytes, 34 hex digits; cutting them to 10 leaves 5
  // bytes, less than a tag, and that is reported like any failed tag.
  const Case cases[] = {
      {"seq zero", with([](EncryptedFrame& f) { f.seq = 0; }), kDirClientToWitness, 1,
       "WITNESS_FRAME_SEQ_MISMATCH: expected 1, got 0"},
      {"replayed", good, kDirClientToWitness, 2, "WITNESS_FRAME_SEQ_MISMATCH: expected 2, got 1"},
      // A counter changed in transit that matches the receiver fails the tag.
      {"seq altered", with([](EncryptedFrame& f) { f.seq = 2; }), kDirClientToWitness, 2,
       "WITNESS_AEAD_DECRYPT_FAILED"},
      {"other direction", good, kDirWitnessToClient, 1, "WITNESS_AEAD_DECRYPT_FAILED"},
      // Swap the last digit for another hex digit: flipping a bit of the text
      // could leave a non-hex character and test the decoder instead.
      {"bad tag", with([](EncryptedFrame& f) { f.ciphertext_hex.back() = f.ciphertext_hex.back() == '0' ? '1' : '0'; }), kDirClientToWitness, 1,
       "WITNESS_AEAD_DECRYPT_FAILED"},
      {"short nonce", with([](EncryptedFrame& f) { f.nonce_hex.resize(22); }), kDirClientToWitness, 1,
       "expected 12 bytes (24 hex chars)"},
      {"odd nonce", with([](EncryptedFrame& f) { f.nonce_hex.resize(23); }), kDirClientToWitness, 1,
       "odd hex length"},
      {"bad ciphertext", with([](EncryptedFrame& f) { f.ciphertext_hex[0] = 'g'; }), kDirClientToWitness, 1,
       "invalid hex"},
      {"truncated", with([](EncryptedFrame& f) { f.ciphertext_hex.resize(10); }), kDirClientToWitness, 1,
       "WITNESS_AEAD_DECRYPT_FAILED"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_aead_frame(key, c.direction, c.expected, c.frame);
    // Stops at the first frame that is wrongly accepted, since a successful result has no error to
    // read.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(WitnessProtocol, WireFramesEncodeOpFirstAndDecodeLeniently) {
  EXPECT_EQ(encode_wire_frame(TunnelHello{"aa", "bb"}),
            R"({"op":"tunnel_hello","client_ephemeral_pk_hex":"aa","client_nonce_hex":"bb"})");
  EXPECT_EQ(encode_wire_frame(EncryptedFrame{3, "n", "c"}),
            R"({"op":"encrypted","seq":3,"nonce_hex":"n","ciphertext_hex":"c"})");

  // Surrounding spaces, an unknown member and op in last place are all accepted, so the decoder
  // can't rely on the order the encoder writes.
  auto f = decode_wire_frame(R"( {"ciphertext_hex":"c","x":[1],"seq":9,"nonce_hex":"n","op":"encrypted"} )");
  ASSERT_TRUE(f) << f.error();
  // Points into f, which must outlive it.
  auto* enc = std::get_if<EncryptedFrame>(&*f);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->seq, 9u);
  EXPECT_EQ(enc->ciphertext_hex, "c");

  // Columns count from 1 and are part of the expected text. In the first case column 7 is the
  // opening quote of the op value; a missing field is reported at the closing brace, as in column
  // 24 of the second. The first case also shows that an inner request is not accepted as an outer
  // frame.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"op":"query_tip","epoch_seal_hex":"00","rpc_nonce_hex":"00"})",
       "unknown variant `query_tip`, expected one of `tunnel_hello`, `encrypted` at line 1 column 7"},
      {R"({"error":"E","ok":false})", "missing field `op` at line 1 column 24"},
      {R"({"op":"encrypted","seq":1,"nonce_hex":"n"})", "missing field `ciphertext_hex` at line 1 column 42"},
      {R"({"op":"tunnel_hello","op":"tunnel_hello"})", "duplicate field `op` at line 1 column 26"},
      {R"({"op":"encrypted")", "EOF while parsing an object at line 1 column 17"},
  };
  for (const auto& [line, error] : bad) {
    auto r = decode_wire_frame(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error(), error) << line;
  }
}

TEST(WitnessProtocol, InnerRequestsRoundTrip) {
  // The strings have the hex lengths of real members: 64 digits for 32 bytes, 66 for a compressed
  // key and 128 for a signature. The decoder itself does not insist on them, as the one-letter
  // values further down show.
  AdvanceTip a{std::string(64, 'a'), 42, std::string(64, 'b'), std::string(64, 'c'), std::string(66, 'd'),
               std::string(128, 'e')};
  std::string text = encode_inner_request(a);
  EXPECT_EQ(text, R"({"op":"advance_tip","epoch_seal_hex":")" + a.epoch_seal_hex + R"(","wal_seq":42,"head_mac_hex":")" +
                      a.head_mac_hex + R"(","rpc_nonce_hex":")" + a.rpc_nonce_hex + R"(","coordinator_pubkey_hex":")" +
                      *a.coordinator_pubkey_hex + R"(","coordinator_sig_hex":")" + *a.coordinator_sig_hex + "\"}");
  auto back = decode_inner_request(text);
  ASSERT_TRUE(back);
  auto* got = std::get_if<AdvanceTip>(&*back);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->wal_seq, 42u);
  EXPECT_EQ(got->head_mac_hex, a.head_mac_hex);
  EXPECT_EQ(got->coordinator_pubkey_hex, a.coordinator_pubkey_hex);
  EXPECT_EQ(got->coordinator_sig_hex, a.coordinator_sig_hex);
  // An unsigned advance still decodes (the witness refuses it by its rules);
  // a member of the wrong type does not.
  a.coordinator_pubkey_hex.reset();
  // Both optional members are cleared, and both must come back empty rather than as empty strings.
  a.coordinator_sig_hex.reset();
  auto bare = decode_inner_request(encode_inner_request(a));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(std::get<AdvanceTip>(*bare).coordinator_pubkey_hex);
  EXPECT_FALSE(std::get<AdvanceTip>(*bare).coordinator_sig_hex);
  EXPECT_FALSE(decode_inner_request(R"({"op":"advance_tip","epoch_seal_hex":"e","wal_seq":1,"head_mac_hex":"m",)"
                                    R"("rpc_nonce_hex":"r","coordinator_sig_hex":1})"));
  auto q = decode_inner_request(R"({"rpc_nonce_hex":"r","epoch_seal_hex":"e","op":"query_tip","extra":1})");
  ASSERT_TRUE(q);
  EXPECT_EQ(std::get<QueryTip>(*q).rpc_nonce_hex, "r");
  // The MAC and nonce are missing too, but the negative number is met first, at column 52, and
  // decides the error.
  auto bad = decode_inner_request(R"({"op":"advance_tip","epoch_seal_hex":"e","wal_seq":-1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid value: integer `-1`, expected u64 at line 1 column 52");
}

// Unlike requests, an answer with a member of the wrong type still parses: that member is left
// empty and the others keep their values. Only text that isn't one complete JSON value is an
// error.
TEST(WitnessProtocol, AnswersReadAnyJsonAndIgnoreWrongTypes) {
  auto a = parse_witness_answer(
      R"({"ok":true,"highest_wal_seq":7,"head_mac_hex":"aa","sig_hex":5,"witness_id":"w","more":{"x":[]}})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->highest_wal_seq, 7u);
  EXPECT_EQ(a->head_mac_hex, "aa");
  EXPECT_FALSE(a->sig_hex);  // not a string
  EXPECT_EQ(a->witness_id, "w");

  // Only a JSON true counts as ok. Values that aren't objects, such as the array and the bare 3,
  // parse as well and give an answer that is not ok.
  const char* not_ok[] = {R"({"ok":"true"})", R"({"ok":1})", R"({})", R"([true])", "3"};
  for (const char* t : not_ok) {
    auto r = parse_witness_answer(t);
    ASSERT_TRUE(r) << t;
    EXPECT_FALSE(r->ok) << t;
  }
  // The last value is 2^64, one more than a uint64_t holds. It has to come back as absent, not
  // wrapped to 0 or clamped, as either would read as a real sequence number.
  const char* not_seq[] = {R"({"highest_wal_seq":-1})", R"({"highest_wal_seq":1.5})", R"({"highest_wal_seq":"1"})",
                           R"({"highest_wal_seq":18446744073709551616})"};
  for (const char* t : not_seq) {
    auto r = parse_witness_answer(t);
    ASSERT_TRUE(r) << t;
    EXPECT_FALSE(r->highest_wal_seq) << t;
  }
  auto broken = parse_witness_answer("");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "EOF while parsing a value at line 1 column 0");
  // A complete value followed by more text is refused, even though its first part alone would be a
  // positive answer.
  EXPECT_FALSE(parse_witness_answer(R"({"ok":true} x)"));
  EXPECT_EQ(witness_refusal("E"), R"({"error":"E","ok":false})");
}

}  // namespace
}  // namespace vy::quorum
