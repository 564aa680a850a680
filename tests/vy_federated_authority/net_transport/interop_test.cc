// A worker written from the byte layouts alone, without the transport's
// constructions: labels, transcript, key schedule, nonces, associated data
// and signed messages are assembled here by hand and the server must
// accept them, so a misreading shared by server and client code shows.
#include <gtest/gtest.h>

#include "base/aead.h"
#include "base/hash.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/p256.h"
#include "support/json_probe.h"
#include "vy_federated_authority/net_transport/served_ledger.h"

namespace vy::transport::test {
namespace {

using testing::json_member;
using testing::json_string_member;

std::string bytes_of(ByteView b) { return std::string(as_chars(b)); }
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  // Low byte first: 6 becomes 06 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// The zero byte is added by hand because a string built from a C literal stops before its
// terminator. It marks where the label ends and the data begins.
std::string labelled(const char* label) { return std::string(label) + std::string(1, '\0'); }
template <size_t N>
ByteArray<N> hex_array(std::string_view text) {
  ByteArray<N> out{};
  Bytes b = *decode_hex_vec(text);
  EXPECT_EQ(b.size(), N);
  // Copies at most N bytes, so a wrong size is reported above without writing past the array.
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// The calls build on each other: handshake stores the seal and the two tunnel keys, authenticate
// stores the node id and session nonce, and privileged signs with all of these.
class LayoutWorker {
 public:
  explicit LayoutWorker(uint16_t port) : line_(std::move(*testing::LineClient::connect(port))) {}

  void handshake() {
    auto eph = p256::generate_ephemeral_ecdh_key();
    ASSERT_TRUE(eph);
    ByteArray<32> nonce = *read_os_random<32>();
    std::string hello = R"({"op":"tunnel_hello","client_nonce_hex":")" + encode_hex(nonce) +
                        R"(","client_ephemeral_pk_hex":")" + encode_hex(eph->public_key()) + "\"}";
    std::string answer = *line_->request(hello);
    ASSERT_EQ(json_member(answer, "ok"), "true") << answer;
    seal_ = hex_array<32>(json_string_member(answer, "epoch_seal_hex"));
    auto server_pk = hex_array<33>(json_string_member(answer, "server_ephemeral_pk_hex"));
    auto server_nonce = hex_array<32>(json_string_member(answer, "server_nonce_hex"));
    std::string transcript = labelled("vy-fed/tunnel-v1") + bytes_of(seal_) + bytes_of(nonce) + bytes_of(server_nonce) +
                             bytes_of(eph->public_key()) + bytes_of(server_pk);
    // 17 bytes of label with its zero, 96 for the seal and two nonces, and 66 for two compressed
    // keys.
    ASSERT_EQ(transcript.size(), 179u);
    th_ = sha256(as_bytes(transcript));
    Secret<32> shared = eph->shared_secret(*p256::PublicKey::from_compressed(server_pk)).value();
    // Both keys come from the same secret and transcript hash, and only the label separates them.
    // They must differ because both directions count from 1 and so use the same nonces.
    c2s_ = hmac_sha256(shared.view(), as_bytes(labelled("vy-fed/c2s-key/v1") + bytes_of(th_)));
    s2c_ = hmac_sha256(shared.view(), as_bytes(labelled("vy-fed/s2c-key/v1") + bytes_of(th_)));
  }

  // One inner request through the tunnel; the decrypted inner answer.
  std::string call(const std::string& inner) {
    // The number goes into the outer frame, the nonce and the associated data, so the server can
    // open the frame only if it agrees on it.
    uint64_t seq = c2s_seq_++;
    auto sealed = aead_seal(c2s_, frame_nonce(seq), as_bytes(aad("vy-fed/aead-c2s/v1", seq)), as_bytes(inner));
    std::string outer = *line_->request(R"({"op":"encrypted_frame","seq":)" + std::to_string(seq) +
                                        R"(,"ciphertext_hex":")" + encode_hex(*sealed) + "\"}");
    EXPECT_EQ(json_member(outer, "seq"), std::to_string(s2c_seq_)) << outer;
    auto ct = decode_hex_vec(json_string_member(outer, "ciphertext_hex"));
    // If the ciphertext does not decode, the outer answer is returned as it came and s2c_seq_
    // stays where it is.
    if (!ct) return outer;
    auto plain = aead_open(s2c_, frame_nonce(s2c_seq_), as_bytes(aad("vy-fed/aead-s2c/v1", s2c_seq_)), *ct);
    ++s2c_seq_;
    return plain ? bytes_of(*plain) : "<undecryptable>";
  }

  std::string authenticate(uint64_t node, const p256::SigningKey& key) {
    std::string hello = call(R"({"op":"net_hello","node_id":)" + std::to_string(node) + "}");
    nonce_ = hex_array<32>(json_string_member(hello, "session_nonce_hex"));
    std::string msg = labelled("vy-fed/net-auth/v1") + bytes_of(seal_) + le64(node) + bytes_of(nonce_);
    // 19 bytes of label with its zero, 32 of seal, 8 of node id and 32 of session nonce.
    EXPECT_EQ(msg.size(), 91u);
    node_ = node;
    return call(R"({"op":"net_auth_p256","node_id":)" + std::to_string(node) + R"(,"sig_hex":")" +
                encode_hex(key.sign(as_bytes(msg)).value()) + "\"}");
  }

  std::string privileged(const std::string& body, const p256::SigningKey& key) {
    uint64_t seq = frame_seq_++;
    // The signature covers the raw body. The writer below escapes its quotes to carry it as a JSON
    // string, so the check must run on the unescaped text.
    std::string msg = labelled("vy-fed/net-frame/v1") + bytes_of(seal_) + le64(node_) + bytes_of(nonce_) + le64(seq) + body;
    json::Writer w;
    w.begin_object().key("op").string("signed_frame").key("seq").u64(seq).key("body_json").string(body)
        .key("sig_hex").hex(key.sign(as_bytes(msg)).value()).end_object();
    return call(w.str());
  }

 private:
  // Four zero bytes and the 8-byte counter fill the 12 bytes: number 1 gives four zeros, 01 and
  // seven zeros.
  static ByteArray<12> frame_nonce(uint64_t seq) {
    ByteArray<12> n{};
    std::string s = std::string(4, '\0') + le64(seq);
    std::copy(s.begin(), s.end(), n.begin());
    return n;
  }
  std::string aad(const char* label, uint64_t seq) const { return labelled(label) + bytes_of(th_) + le64(seq); }

  std::unique_ptr<testing::LineClient> line_;
  ByteArray<32> seal_{}, th_{}, c2s_{}, s2c_{}, nonce_{};
  // Tunnel and signed frames count separately. In the test below authenticate uses tunnel numbers
  // 1 and 2, so the first privileged call is signed frame 1 inside tunnel frame 3.
  uint64_t c2s_seq_ = 1, s2c_seq_ = 1, frame_seq_ = 1, node_ = 0;
};

TEST(TransportInterop, WorkerFromTheByteLayoutsMintsAndVerifies) {
  ServedLedger ledger;
  LayoutWorker w(ledger.port());
  // An ASSERT inside handshake leaves only that function, so this macro is needed to stop the test
  // before it goes on without keys.
  ASSERT_NO_FATAL_FAILURE(w.handshake());
  EXPECT_EQ(w.authenticate(6, node_key(6)), R"({"authenticated_node_id":6,"ok":true})");
  std::string minted = w.privileged(R"({"op":"mint_lease","node_id":6,"amount":40,"now_ns":1})", node_key(6));
  ASSERT_EQ(json_member(minted, "ok"), "true") << minted;
  std::string lease = json_member(minted, "lease");
  EXPECT_EQ(w.privileged(R"({"op":"verify_lease","now_ns":2,"lease":)" + lease + "}", node_key(6)), R"({"ok":true})");
  // Still the 40 minted above: verifying the lease did not settle or change it.
  EXPECT_EQ(json_member(w.privileged(R"({"op":"snapshot"})", node_key(6)), "leased_active"), "40");
}

}  // namespace
}  // namespace vy::transport::test
