// docs/worker_protocol.md cannot drift: its worked values are recomputed
// here from the same seeds with the transport's own constructions, and its
// worked session is replayed line by line against the real server, every
// answer compared byte for byte. On a mismatch the test prints the lines the
// document should hold.
//
// Its own executable: the session nonce depends on the connection number,
// which is 1 only for the first connection a process serves. The
// authority's instance nonce, drawn at random in a real coordinator, is
// fixed here (through the test peer) so the document's bytes stay the same.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "base/byte_writer.h"
#include "base/hash.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/str.h"
#include "support/authority_peer.h"
#include "support/filled.h"
#include "support/paths.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/net_transport/net_server.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"
#include "vy_worker/client.h"

namespace vy::worker {
namespace {

using testing::filled;

constexpr uint64_t kNode = 1;
constexpr uint64_t kCap = 1000;
constexpr uint64_t kNowSecs = 1750000000;
// 1750000000 seconds become 1.75e18 ns, which lies before kExpiryNs at 1.9e18, so the lease
// request below falls inside the epoch.
constexpr uint64_t kNowNs = kNowSecs * 1'000'000'000ull;
constexpr uint64_t kExpiryNs = 1900000000000000000ull;
// Takes the place of the quote's hex in the shown enrollment request. The full quote still goes to
// the server, so only the document's copy is shortened.
const std::string kQuotePlaceholder = "<quote>";
const ByteArray<32> kInstanceNonce = filled(0x1d);

struct Doc {
  std::vector<std::string> values;   // "name = hex"
  std::vector<std::string> session;  // "C: ..." and "S: ..."
};

// Sorts the document's lines into the two lists by shape and ignores the rest, keeping their
// order. An unreadable file records a failure and gives an empty Doc, since ASSERT cannot be used
// in a function that returns a value.
Doc read_doc() {
  auto text = testing::read_test_file(testing::source_dir() + "/docs/worker_protocol.md");
  EXPECT_TRUE(text) << text.error();
  Doc d;
  if (!text) return d;
  std::istringstream in(*text);
  std::string line;
  // Accepts lowercase names and lowercase hex only, the form value() has to produce. A line with
  // an uppercase digit or trailing space is skipped and then shows up as missing in the final
  // comparison.
  static const std::regex value_line("^[a-z0-9_]+ = [0-9a-f]+$");
  while (std::getline(in, line)) {
    if (line.starts_with("C: ") || line.starts_with("S: ")) d.session.push_back(line);
    else if (std::regex_match(line, value_line)) d.values.push_back(line);
  }
  return d;
}

std::string value(std::string_view name, ByteView bytes) { return str_cat(name, " = ", encode_hex(bytes)); }

// Ending each line with a newline lets GoogleTest show a line by line difference when the two
// texts disagree.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The tunnel, computed with both ephemeral scalars fixed (the server draws
// its own at random, so this part is checked by computation, not replay).
std::vector<std::string> tunnel_values() {
  // The order of the push_back calls is part of the check: the document must list its values in
  // this same order.
  std::vector<std::string> v;
  const auto seal = filled(0x5e);
  const auto client_nonce = filled(0x44), server_nonce = filled(0x55);
  auto client = *p256::EcdhKey::from_scalar(filled(0x22));
  auto server = *p256::EcdhKey::from_scalar(filled(0x33));
  v.push_back(value("epoch_seal", seal));
  v.push_back(value("client_ephemeral_scalar", filled(0x22)));
  v.push_back(value("client_ephemeral_pk", client.public_key()));
  v.push_back(value("client_nonce", client_nonce));
  v.push_back(value("server_ephemeral_scalar", filled(0x33)));
  v.push_back(value("server_ephemeral_pk", server.public_key()));
  v.push_back(value("server_nonce", server_nonce));
  // The transcript is laid out by hand as label, epoch seal, client nonce, server nonce, client
  // key, server key. Hashing it separately and comparing with tunnel_transcript_hash() below shows
  // that the documented input really is what the transport hashes.
  Bytes input;
  ByteWriter(&input).label("vy-fed/tunnel-v1").array(seal).array(client_nonce).array(server_nonce)
      .array(client.public_key()).array(server.public_key());
  v.push_back(value("transcript_input", input));
  auto hash = transport::tunnel_transcript_hash(seal, client_nonce, server_nonce, client.public_key(),
                                                server.public_key());
  EXPECT_EQ(hash, sha256(input));
  v.push_back(value("transcript_hash", hash));
  // Each side combines its own scalar with the other's public key, and both must reach the same
  // secret; otherwise the documented keys would hold for one end only.
  auto shared = client.shared_secret(*p256::PublicKey::from_compressed(server.public_key())).value();
  EXPECT_EQ(shared.get(), server.shared_secret(*p256::PublicKey::from_compressed(client.public_key())).value().get());
  v.push_back(value("ecdh_shared_secret", shared.get()));
  auto keys = transport::derive_tunnel_keys(shared, hash);
  v.push_back(value("c2s_key", keys.c2s_key.get()));
  v.push_back(value("s2c_key", keys.s2c_key.get()));
  const std::string inner = R"({"node_id":1,"op":"net_hello"})";
  v.push_back(value("frame1_plaintext", as_bytes(inner)));
  // The frame number 1 goes into the nonce, the associated data and the encryption below. All
  // three must use the same number, or the listed parts would not belong to the listed ciphertext.
  v.push_back(value("frame1_nonce", transport::aead_frame_nonce(1)));
  v.push_back(value("frame1_associated_data",
                    transport::aead_frame_associated_data(transport::kAeadC2sLabel, hash, 1)));
  auto sealed = transport::aead_encrypt(keys.c2s_key.get(), transport::kAeadC2sLabel, hash, 1, as_bytes(inner));
  v.push_back(value("frame1_ciphertext", *sealed));
  // The coordinator's quote binding, for a coordinator key fixed likewise.
  auto coord = *p256::SigningKey::from_scalar(filled(0x66));
  v.push_back(value("coordinator_identity_pk", coord.public_key().compressed()));
  // Reuses the client nonce of the handshake above, so this report data is tied to that one
  // exchange as well as to the coordinator's key.
  v.push_back(value("coordinator_report_data", coordinator_quote_report_data(client_nonce, coord.public_key().compressed())));
  // A fixed document can hold a signature only if signing the same input with the same key gives
  // the same bytes each time. The enrollment and frame signatures below rest on this too.
  v.push_back(value("transcript_sig", coord.sign(hash).value()));
  return v;
}

class WorkedSession : public ::testing::Test {
 protected:
  // Seal, cap, expiry and lease key are constants, so the server's answers can be repeated. The
  // config keeps its defaults, with no coordinator identity set.
  void SetUp() override {
    auto policy = std::make_shared<TdxAdmissionPolicy>();
    policy->trusted_root_pem = world_.root_pem();
    policy->collateral = std::make_shared<const PcsCollateralBundle>(world_.collateral());
    policy->allowed_mrtds.insert(ByteArray<48>{});
    authority_ = *FederatedEpochAuthority::new_with_tdx_policy(filled(0x5e), kCap, kExpiryNs, filled(0x0b), policy);
    // Set before the serving thread starts, so no request can be answered with the random nonce
    // and the two threads do not race on it.
    testing::AuthorityPeer::set_instance_nonce(*authority_, kInstanceNonce);
    auto server = transport::TransportServer::bind("127.0.0.1:0");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    auto config = std::make_shared<transport::ServerTransportConfig>();
    serving_ = std::thread([this, config] { server_->serve(authority_, config); });
  }
  // The server must be told to stop before the join, which otherwise would wait on serve() without
  // end.
  void TearDown() override {
    server_->stop();
    serving_.join();
  }

  testing::TdxWorld world_;
  std::shared_ptr<FederatedEpochAuthority> authority_;
  std::unique_ptr<transport::TransportServer> server_;
  std::thread serving_;
};

// Every step both talks to the server and recomputes locally what the server should have derived.
// Nothing is parsed out of the answers: a wrong local value either makes the server answer
// differently or disagrees with the document.
TEST_F(WorkedSession, DocumentMatchesTheServerAndTheConstructions) {
  const Doc doc = read_doc();
  std::vector<std::string> values = tunnel_values();
  std::vector<std::string> session;

  ClientOptions o;
  o.coordinator = str_cat("127.0.0.1:", server_->port());
  o.timeout = std::chrono::milliseconds(5000);
  // No tunnel is opened on this connection, so the lines sent are the plain ones the document
  // shows. It must also stay the only connection, because the session nonce below assumes the
  // first.
  auto client = WorkerClient::connect(o);
  ASSERT_TRUE(client) << client.error().text;
  // request is what the server receives, shown is what the document should hold. A failed ASSERT
  // leaves only this lambda, so the test goes on with a shorter session and the final comparison
  // fails as well.
  auto exchange = [&](const std::string& request, const std::string& shown) {
    auto r = (*client)->request(request);
    ASSERT_TRUE(r) << r.error().text;
    session.push_back("C: " + shown);
    session.push_back("S: " + r->raw);
  };

  const auto node_key = *p256::SigningKey::from_scalar(filled(0x11));
  const ByteArray<33>& pub = node_key.public_key().compressed();
  values.push_back(value("node_scalar", filled(0x11)));
  values.push_back(value("node_pk", pub));
  values.push_back(value("lease_key", filled(0x0b)));
  values.push_back(value("instance_nonce", kInstanceNonce));

  exchange(R"({"node_id":1,"op":"issue_challenge"})", R"({"node_id":1,"op":"issue_challenge"})");
  // Recomputed from the lease key, seal, node and instance nonce rather than read from the answer
  // just received. The enrollment that follows relies on it matching the server's own challenge.
  const ByteArray<32> challenge = challenge_mac(filled(0x0b), filled(0x5e), kNode, 1, kInstanceNonce);
  values.push_back(value("challenge", challenge));
  values.push_back(value("node_key_commitment", p256_pubkey_commitment(pub)));
  // Joins the challenge with the commitment to the node's key, so the quote answers this challenge
  // for this key and no other.
  const auto report_data = build_report_data(challenge, p256_pubkey_commitment(pub));
  values.push_back(value("enrollment_report_data", report_data));
  const std::string quote_hex = encode_hex(world_.quote_with_report_data(report_data));
  // Stops just inside the opening quotation mark of quote_hex, so that the sent line and the shown
  // line share the same prefix and differ only in the quote.
  const std::string enroll = str_cat(R"({"node_id":1,"now_unix_secs":)", kNowSecs,
                                     R"(,"op":"enroll_node_p256","p256_pubkey_compressed_hex":")", encode_hex(pub),
                                     R"(","quote_hex":")");
  exchange(enroll + quote_hex + "\"}", enroll + kQuotePlaceholder + "\"}");

  exchange(R"({"node_id":1,"op":"net_hello"})", R"({"node_id":1,"op":"net_hello"})");
  const auto report_key = derive_node_report_key(filled(0x0b), filled(0x5e), kNode);
  // The 1 is the connection number. A second connection opened earlier in this process would
  // change the nonce and with it each signature below.
  const auto nonce = transport::net_session_nonce(report_key, filled(0x5e), kNode, 1, kInstanceNonce);
  values.push_back(value("node_report_key", report_key));
  values.push_back(value("session_nonce", nonce));
  const auto auth_msg = transport::auth_handshake_msg(filled(0x5e), kNode, nonce);
  const auto auth_sig = node_key.sign(auth_msg).value();
  values.push_back(value("auth_message", auth_msg));
  values.push_back(value("auth_sig", auth_sig));
  const std::string auth = str_cat(R"({"node_id":1,"op":"net_auth_p256","sig_hex":")", encode_hex(auth_sig), "\"}");
  exchange(auth, auth);

  const std::string bodies[] = {
      str_cat(R"({"amount":300,"node_id":1,"now_ns":)", kNowNs, R"(,"op":"mint_lease"})"),
      R"({"op":"snapshot"})",
  };
  // Sequence numbers start at 1 and match the order of bodies: the lease request goes as frame 1
  // and the snapshot as frame 2, so the snapshot is taken after the lease.
  for (uint64_t seq = 1; seq <= 2; ++seq) {
    const std::string& body = bodies[seq - 1];
    // The signature covers the exact bytes of body. The same text travels as an escaped JSON
    // string in body_json, and any change of spacing or member order in between would break the
    // signature.
    Bytes msg = transport::signed_frame_msg(filled(0x5e), kNode, nonce, seq, as_bytes(body));
    auto sig = node_key.sign(msg).value();
    values.push_back(value(str_cat("frame", seq, "_message"), msg));
    values.push_back(value(str_cat("frame", seq, "_sig"), sig));
    json::Writer w;
    w.begin_object().key("body_json").string(body).key("op").string("signed_frame").key("seq").u64(seq);
    w.key("sig_hex").hex(sig).end_object();
    std::string line = w.take();
    exchange(line, line);
  }

  // Whole lists are compared, so a missing, extra or reordered line fails just as a wrong byte
  // does. The message prints text that can be pasted into the document.
  EXPECT_EQ(joined(doc.values), joined(values)) << "the document's values should read:\n" << joined(values);
  EXPECT_EQ(joined(doc.session), joined(session)) << "the document's session should read:\n" << joined(session);
}

}  // namespace
}  // namespace vy::worker
