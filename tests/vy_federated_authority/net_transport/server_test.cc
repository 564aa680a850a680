// The transport server through real sockets on loopback: the plain and
// tunnelled conversations, frame ordering, node authentication and the
// privileged requests.
#include <gtest/gtest.h>

#include <cctype>

#include "base/hex.h"
#include "base/str.h"
#include "support/json_probe.h"
#include "vy_federated_authority/net_transport/served_ledger.h"

namespace vy::transport::test {
namespace {

using testing::json_member;
using testing::json_string_member;

std::string mint_body(uint64_t node, uint64_t amount, uint64_t now_ns = 1) {
  return str_cat("{\"op\":\"mint_lease\",\"node_id\":", node, ",\"amount\":", amount, ",\"now_ns\":", now_ns, "}");
}
std::string error_of(std::string_view response) { return json_string_member(response, "error"); }

TEST(TransportServer, PlainConversationMintsVerifiesAndForfeits) {
  ServedLedger ledger;
  auto w = ledger.authenticated(1);
  std::string minted = w.signed_frame(mint_body(1, 30), node_key(1));
  ASSERT_EQ(json_member(minted, "ok"), "true") << minted;
  std::string lease = json_member(minted, "lease");
  EXPECT_EQ(json_member(minted, "snapshot"),
            R"({"active_lease_count":1,"is_conserved":true,"leased_active":30,)"
            R"("reconciled_retained_indeterminate":0,"reconciled_spent":0,"unallocated":970})");
  // Hex is read in either case and written in lower case.
  std::string upper = lease;
  for (const char* member : {"epoch_seal_hex", "authority_hmac_hex"}) {
    std::string hex = json_string_member(lease, member);
    std::string up = hex;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(upper.find(hex), hex.size(), up);
  }
  EXPECT_EQ(w.signed_frame(R"({"op":"verify_lease","now_ns":2,"lease":)" + upper + "}", node_key(1)), R"({"ok":true})");
  EXPECT_NE(lease.find(encode_hex(ledger.seal())), std::string::npos);

  std::string none = w.signed_frame(R"({"op":"forfeit_expired_leases","now_ns":5})", node_key(1));
  EXPECT_EQ(json_member(none, "forfeited_lease_ids"), "[]") << none;
  std::string all = w.signed_frame(R"({"op":"forfeit_expired_leases","now_ns":18446744073709551615})", node_key(1));
  EXPECT_EQ(json_member(all, "forfeited_lease_ids"), "[1]") << all;
  EXPECT_EQ(json_member(w.signed_frame(R"({"op":"snapshot"})", node_key(1)), "reconciled_retained_indeterminate"),
            "30");
  EXPECT_TRUE(*ledger.authority().is_conserved());
}

TEST(TransportServer, LineLevelRefusals) {
  ServedLedger ledger;
  auto w = ledger.worker();
  struct Case {
    const char* line;
    const char* error_prefix;
  } cases[] = {
      {R"({"op":"snapshot"})", "BAD_NET_REQUEST: unknown variant `snapshot`"},
      {R"({"op":"net_hello","node_id":99})", "ATTESTATION_REQUIRED_P256"},
      {R"({"op":"net_auth_p256","node_id":1,"sig_hex":"00"})", "NO_PENDING_NET_HELLO"},
      {R"({"op":"signed_frame","seq":1,"body_json":"{}","sig_hex":"00"})", "UNAUTHENTICATED_SESSION"},
      {R"({"op":"encrypted_frame","seq":1,"ciphertext_hex":"0"})", "odd hex length"},
      {R"({"op":"encrypted_frame","seq":1,"ciphertext_hex":"00"})", "NO_ESTABLISHED_TUNNEL"},
      {R"({"op":"tunnel_hello","client_ephemeral_pk_hex":"02","client_nonce_hex":"00"})",
       "expected 33 bytes (66 hex chars)"},
      {R"({"op":"enroll_node_p256","node_id":1,"p256_pubkey_compressed_hex":"0","quote_hex":"","now_unix_secs":1})",
       "odd hex length"},
  };
  for (const auto& c : cases) {
    auto answer = w.line().request(c.line);
    ASSERT_TRUE(answer) << c.line;
    EXPECT_EQ(error_of(*answer).rfind(c.error_prefix, 0), 0u) << c.line << " -> " << *answer;
    EXPECT_EQ(json_member(*answer, "ok"), "false");
  }
  // An invalid ephemeral point.
  std::string not_a_point = R"({"op":"tunnel_hello","client_ephemeral_pk_hex":"04)" + std::string(64, '0') +
                            R"(","client_nonce_hex":")" + std::string(64, '0') + "\"}";
  EXPECT_EQ(error_of(*w.line().request(not_a_point)), "INVALID_CLIENT_EPHEMERAL_PK");
}

TEST(TransportServer, NodeAuthentication) {
  ServedLedger ledger;
  auto w = ledger.worker();
  std::string hello = w.net_hello(2);
  ASSERT_EQ(json_member(hello, "ok"), "true") << hello;
  EXPECT_EQ(json_string_member(hello, "epoch_seal_hex"), encode_hex(ledger.seal()));
  // Same nonce on a repeated hello; another connection gets another.
  ByteArray<32> first = w.session_nonce();
  w.net_hello(2);
  EXPECT_EQ(w.session_nonce(), first);
  auto other = ledger.worker();
  other.net_hello(2);
  EXPECT_NE(other.session_nonce(), first);

  // Authenticating as another node than the hello named.
  EXPECT_EQ(error_of(w.net_auth(3, node_key(3))), "NODE_MISMATCH");
  EXPECT_EQ(error_of(w.net_auth(2, node_key(2))), "NO_PENDING_NET_HELLO");  // the hello was used up
  // A wrong signature uses the hello up too.
  w.net_hello(2);
  EXPECT_EQ(error_of(w.net_auth(2, node_key(3))), "AUTH_SIGNATURE_FAILED");
  EXPECT_EQ(error_of(w.net_auth(2, node_key(2))), "NO_PENDING_NET_HELLO");
  // r = 0 is out of range.
  w.net_hello(2);
  std::string zero_r = R"({"op":"net_auth_p256","node_id":2,"sig_hex":")" + std::string(64, '0') + std::string(64, '1') + "\"}";
  EXPECT_EQ(error_of(w.call(zero_r)), "INVALID_SIGNATURE");

  w.net_hello(2);
  EXPECT_EQ(w.net_auth(2, node_key(2)), R"({"authenticated_node_id":2,"ok":true})");
  EXPECT_EQ(json_member(w.signed_frame(R"({"op":"snapshot"})", node_key(2)), "ok"), "true");
  // A second hello de-authenticates until the node signs in again; frames
  // then start again at 1.
  w.net_hello(2);
  EXPECT_EQ(error_of(w.signed_frame(R"({"op":"snapshot"})", node_key(2))), "UNAUTHENTICATED_SESSION");
  w.net_auth(2, node_key(2));
  EXPECT_EQ(json_member(w.signed_frame(R"({"op":"snapshot"})", node_key(2), 1), "ok"), "true");
}

TEST(TransportServer, SignedFramesAreOrderedAndBoundToTheNode) {
  ServedLedger ledger;
  auto w = ledger.authenticated(4);
  const auto& key = node_key(4);
  std::string snap = R"({"op":"snapshot"})";
  ASSERT_EQ(json_member(w.signed_frame(snap, key), "ok"), "true");  // seq 1
  // Replayed and reordered frames.
  EXPECT_EQ(error_of(w.signed_frame(snap, key, 1)), "FRAME_SEQ_MISMATCH: expected 2, got 1");
  EXPECT_EQ(error_of(w.signed_frame(snap, key, 3)), "FRAME_SEQ_MISMATCH: expected 2, got 3");
  // A frame signed by another key, or for other bytes, does not pass and
  // does not use its number up.
  EXPECT_EQ(error_of(w.signed_frame(snap, node_key(5), 2)), "FRAME_SIGNATURE_FAILED");
  std::string tampered = testing::signed_frame_request(w.epoch_seal(), 4, w.session_nonce(), 2, snap, key);
  tampered.replace(tampered.find("snapshot"), 8, "snapshoT");
  EXPECT_EQ(error_of(w.call(tampered)), "FRAME_SIGNATURE_FAILED");
  std::string high_s = R"({"op":"signed_frame","seq":2,"body_json":"{}","sig_hex":")" + std::string(64, '1') +
                       std::string(64, 'f') + "\"}";
  EXPECT_EQ(error_of(w.call(high_s)), "INVALID_FRAME_SIGNATURE");
  // A verified body that does not parse still spends its number.
  EXPECT_EQ(error_of(w.signed_frame("{\"op\":\"mint_lease\"}", key, 2)).rfind("BAD_PRIVILEGED_REQUEST: missing field `node_id`", 0), 0u);
  // So does a request for another node.
  EXPECT_EQ(error_of(w.signed_frame(mint_body(5, 1), key, 3)), "CROSS_NODE_IMPERSONATION_DENIED");
  std::string foreign_lease = R"({"op":"verify_lease","now_ns":1,"lease":{"epoch_seal_hex":")" + std::string(64, '0') +
                              R"(","lease_id":1,"node_id":5,"lease_cap":1,"expiry_ns":1,"authority_hmac_hex":")" +
                              std::string(64, '0') + "\"}}";
  EXPECT_EQ(error_of(w.signed_frame(foreign_lease, key, 4)), "CROSS_NODE_IMPERSONATION_DENIED");
  EXPECT_EQ(error_of(w.signed_frame(snap, key, 4)), "FRAME_SEQ_MISMATCH: expected 5, got 4");
  // A mint body with an unknown member is fine; a lease with one is not.
  ASSERT_EQ(json_member(w.signed_frame(R"({"op":"mint_lease","node_id":4,"amount":3,"now_ns":1,"memo":"x"})", key, 5), "ok"), "true");
  std::string strict = R"({"op":"verify_lease","now_ns":1,"lease":{"epoch_seal_hex":"00","lease_id":1,"node_id":4,"lease_cap":1,"expiry_ns":1,"authority_hmac_hex":"00","memo":1}})";
  EXPECT_EQ(error_of(w.signed_frame(strict, key, 6)).rfind("BAD_PRIVILEGED_REQUEST: unknown field `memo`", 0), 0u);
  EXPECT_EQ(*ledger.authority().active_lease_count(), 1u);
}

TEST(TransportServer, TunnelFramesAndTheirNumbers) {
  ServedLedger ledger;
  auto w = ledger.worker();
  auto hello = w.open_tunnel();
  ASSERT_TRUE(hello) << hello.error();
  // No identity: the three coordinator members are null.
  EXPECT_EQ(json_member(hello->raw, "coord_p256_pubkey_hex"), "null");
  EXPECT_EQ(json_member(hello->raw, "coord_tdx_quote_hex"), "null");
  EXPECT_EQ(json_member(hello->raw, "transcript_sig_hex"), "null");
  // Once a tunnel exists, plain requests are refused even though the
  // configuration does not require it; a second hello is refused too.
  EXPECT_EQ(error_of(*w.line().request(R"({"op":"net_hello","node_id":1})")), "ENCRYPTED_TUNNEL_REQUIRED");
  std::string again = R"({"op":"tunnel_hello","client_ephemeral_pk_hex":")" + encode_hex(node_key(1).public_key().compressed()) +
                      R"(","client_nonce_hex":")" + std::string(64, '0') + "\"}";
  EXPECT_EQ(error_of(*w.line().request(again)), "TUNNEL_ALREADY_ESTABLISHED");

  std::string snap_req = R"({"op":"net_hello","node_id":1})";
  // The first frame must carry 1.
  EXPECT_EQ(error_of(w.send_frame_raw(2, as_bytes(snap_req))), "TUNNEL_SEQ_MISMATCH: expected 1, got 2");
  // A frame that fails to open can be resent under the same number.
  auto good = w.tunnel().seal_under(1, as_bytes(snap_req));
  Bytes bad = *good;
  bad[0] ^= 1;
  std::string bad_line = R"({"op":"encrypted_frame","seq":1,"ciphertext_hex":")" + encode_hex(bad) + "\"}";
  EXPECT_EQ(error_of(*w.line().request(bad_line)), "AEAD_DECRYPT_FAILED");
  std::string outer1 = w.send_frame_raw(1, as_bytes(snap_req));
  EXPECT_EQ(json_member(outer1, "seq"), "1") << outer1;
  EXPECT_EQ(json_member(outer1, "encrypted"), "true");
  EXPECT_EQ(json_member(w.open_answer(outer1), "ok"), "true");
  // A replay of frame 1.
  EXPECT_EQ(error_of(w.send_frame_raw(1, as_bytes(snap_req))), "TUNNEL_SEQ_MISMATCH: expected 2, got 1");
  // Inner failures travel encrypted and take the next answer numbers.
  std::string outer2 = w.send_frame_raw(2, as_bytes(std::string_view("{\"op\":\"snapshot\"}")));
  EXPECT_EQ(json_member(outer2, "seq"), "2");
  EXPECT_EQ(error_of(w.open_answer(outer2)).rfind("BAD_INNER_REQUEST: unknown variant `snapshot`", 0), 0u);
  std::string outer3 = w.send_frame_raw(3, as_bytes(again));
  EXPECT_EQ(json_member(outer3, "seq"), "3");
  EXPECT_EQ(error_of(w.open_answer(outer3)), "NESTED_TUNNEL_FRAME_DISALLOWED");
  w.tunnel().skip_to(4);
  // The whole conversation works inside the tunnel.
  w.net_hello(3);
  ASSERT_EQ(w.net_auth(3, node_key(3)), R"({"authenticated_node_id":3,"ok":true})");
  EXPECT_EQ(json_member(w.signed_frame(mint_body(3, 10), node_key(3)), "ok"), "true");
}

TEST(TransportServer, RequiredTunnelRefusesPlainRequests) {
  auto config = std::make_shared<ServerTransportConfig>();
  config->require_encrypted_tunnel = true;
  ServedLedger ledger(config);
  auto w = ledger.worker();
  EXPECT_EQ(error_of(*w.line().request(R"({"op":"issue_challenge","node_id":1})")), "ENCRYPTED_TUNNEL_REQUIRED");
  ASSERT_TRUE(w.open_tunnel());
  EXPECT_EQ(json_member(w.call(R"({"op":"issue_challenge","node_id":1})"), "node_id"), "1");
}

}  // namespace
}  // namespace vy::transport::test
