/*
 * Plays the worker side of a line-based JSON protocol, so tests can drive a coordinator over a
 * real socket. `LineClient` moves single lines; `TestWorker` builds on it and its `call` sends
 * requests in clear until `open_tunnel` succeeds, then inside encrypted frames. After the optional
 * tunnel come `net_hello` for the seal and nonce, `net_auth` to sign them, and `signed_frame`,
 * which use the state stored before them. The free functions make matching keys, an enrolment
 * journal and signed request bodies.
 */
#include "support/net_worker.h"

#include "base/hex.h"
#include "base/json.h"
#include "base/net.h"
#include "base/os.h"
#include "base/str.h"
#include "support/json_probe.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/record_json.h"
#include "vy_federated_authority/journal/journal.h"
#include "vy_zk_witness/commitments/commitment_json.h"

#include <map>
#include <mutex>

namespace vy::testing {

LineClient::LineClient(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get(), size_t{64} << 20, 8192) {}

std::expected<std::unique_ptr<LineClient>, std::string> LineClient::connect(uint16_t port,
                                                                            std::chrono::milliseconds timeout,
                                                                            std::string_view source) {
  std::optional<net::SocketAddress> from;
  if (!source.empty()) {
    from = net::SocketAddress::parse_numeric(str_cat(source, ":0"));
    if (!from) return std::unexpected(str_cat("bad source address ", source));
  }
  auto fd = net::tcp_connect(net::SocketAddress::ipv4_loopback(port), timeout, from ? &*from : nullptr);
  if (!fd) return std::unexpected(fd.error().text());
  if (!net::set_read_timeout(fd->get(), timeout) || !net::set_write_timeout(fd->get(), timeout))
    return std::unexpected(std::string("cannot set socket time-outs"));
  return std::unique_ptr<LineClient>(new LineClient(std::move(*fd)));
}

bool LineClient::send_raw(std::string_view bytes) { return net::send_all(fd_.get(), as_bytes(bytes)).has_value(); }

std::optional<std::string> LineClient::read_line() {
  std::string_view line;
  if (reader_.next(&line) != LineReader::Status::kLine) return std::nullopt;
  return std::string(line);
}

// Does a real read: a line that arrives instead is consumed and gives false, so pending answers
// have to be read first.
bool LineClient::closed_by_peer() {
  std::string_view line;
  auto status = reader_.next(&line);
  return status == LineReader::Status::kEnd || status == LineReader::Status::kError;
}

std::optional<std::string> LineClient::request(std::string_view line) {
  if (!send_line(line)) return std::nullopt;
  return read_line();
}

std::expected<TestWorker, std::string> TestWorker::connect(uint16_t port, std::string_view source) {
  auto c = LineClient::connect(port, std::chrono::milliseconds(10000), source);
  if (!c) return std::unexpected(std::move(c.error()));
  return TestWorker(std::move(*c));
}

std::expected<TunnelHelloAnswer, std::string> TestWorker::open_tunnel() {
  auto hello = transport::ClientTunnel::fresh_hello();
  if (!hello) return std::unexpected(hello.error());
  auto line = client_->request(hello->request_line());
  if (!line) return std::unexpected(std::string("no answer"));
  if (json_member(*line, "ok") != "true") return std::unexpected(*line);
  auto seal = decode_hex_fixed<32>(json_string_member(*line, "epoch_seal_hex"));
  auto server_pk = decode_hex_fixed<33>(json_string_member(*line, "server_ephemeral_pk_hex"));
  auto server_nonce = decode_hex_fixed<32>(json_string_member(*line, "server_nonce_hex"));
  if (!seal || !server_pk || !server_nonce) return std::unexpected("malformed answer: " + *line);
  auto tunnel = transport::ClientTunnel::establish(*hello, *seal, *server_nonce, *server_pk);
  if (!tunnel) return std::unexpected(tunnel.error() + ": " + *line);

  TunnelHelloAnswer answer;
  answer.raw = *line;
  answer.client_nonce = hello->client_nonce;
  answer.transcript_hash = tunnel->transcript_hash();
  // An explicit null means the coordinator gave no identity, and the three fields below are left
  // alone. A missing member reads as "", not "null", so it ends as a malformed identity.
  if (json_member(*line, "coord_p256_pubkey_hex") != "null") {
    auto key = decode_hex_fixed<33>(json_string_member(*line, "coord_p256_pubkey_hex"));
    auto quote = decode_hex_vec(json_string_member(*line, "coord_tdx_quote_hex"));
    auto sig = decode_hex_fixed<64>(json_string_member(*line, "transcript_sig_hex"));
    if (!key || !quote || !sig) return std::unexpected("malformed identity: " + *line);
    answer.coordinator_key = *key;
    answer.quote = *quote;
    answer.transcript_sig = *sig;
  }
  // The worker's state changes only here, after the last check, so after a failed handshake `call`
  // keeps its former mode.
  tunnel_.emplace(std::move(*tunnel));
  epoch_seal_ = *seal;
  return answer;
}

// Seals under a sequence number the test picks, so it can repeat or skip one. Needs an open
// tunnel, and returns the outer line still encrypted, as `open_answer` takes it. An empty string
// means sealing, sending or reading failed.
std::string TestWorker::send_frame_raw(uint64_t seq, ByteView plaintext) {
  auto sealed = tunnel_->seal_under(seq, plaintext);
  if (!sealed) return {};
  auto line = client_->request(transport::encrypted_frame_line(seq, *sealed));
  return line ? *line : std::string();
}

std::string TestWorker::open_answer(std::string_view outer) {
  // A line not marked as encrypted passes through as it is, so a refusal sent in clear still
  // reaches the test.
  if (json_member(outer, "encrypted") != "true") return std::string(outer);
  uint64_t seq = std::stoull(json_member(outer, "seq"));
  auto ciphertext = decode_hex_vec(json_string_member(outer, "ciphertext_hex"));
  if (!ciphertext) return {};
  auto plain = tunnel_->open(seq, *ciphertext);
  if (!plain) return {};
  return std::string(as_chars(*plain));
}

std::string TestWorker::call(std::string_view request_json) {
  if (!tunnel_) {
    auto line = client_->request(request_json);
    return line ? *line : std::string();
  }
  auto frame = tunnel_->seal(as_bytes(request_json));
  if (!frame) return {};
  auto outer = client_->request(frame->line());
  if (!outer) return {};
  return open_answer(*outer);
}

std::string TestWorker::net_hello(uint64_t node_id) {
  std::string answer = call(str_cat("{\"op\":\"net_hello\",\"node_id\":", node_id, "}"));
  if (json_member(answer, "ok") == "true") {
    auto seal = decode_hex_fixed<32>(json_string_member(answer, "epoch_seal_hex"));
    auto nonce = decode_hex_fixed<32>(json_string_member(answer, "session_nonce_hex"));
    // Both values must decode before either is stored, so a new seal is not paired with an old
    // nonce. The answer is returned either way.
    if (seal && nonce) {
      epoch_seal_ = *seal;
      session_nonce_ = *nonce;
      node_id_ = node_id;
    }
  }
  return answer;
}

// Signs the seal and nonce kept from the last `net_hello`, which therefore has to come first.
// `node_id` is not stored, so a test can sign for another node than the one it greeted as. Success
// restarts frame numbering at 1.
std::string TestWorker::net_auth(uint64_t node_id, const p256::SigningKey& key) {
  auto sig = key.sign(transport::auth_handshake_msg(epoch_seal_, node_id, session_nonce_)).value();
  json::Writer w;
  w.begin_object().key("node_id").u64(node_id).key("op").string("net_auth_p256").key("sig_hex").hex(sig).end_object();
  std::string answer = call(w.str());
  if (json_member(answer, "ok") == "true") next_frame_seq_ = 1;
  return answer;
}

std::string TestWorker::signed_frame(std::string_view body_json, const p256::SigningKey& key,
                                     std::optional<uint64_t> seq) {
  // An explicit `seq` leaves the counter alone: after `net_auth`, a default frame, one with seq 1
  // and another default frame go out as 1, 1, 2. The counter advances even if the frame is
  // refused.
  uint64_t n = seq.value_or(next_frame_seq_);
  if (!seq) ++next_frame_seq_;
  return call(signed_frame_request(epoch_seal_, node_id_, session_nonce_, n, body_json, key));
}

// The key depends on `n` alone, so a journal written for node 1 and a worker acting as node 1
// agree without passing keys around. Inserting into a std::map does not move its elements, so the
// returned reference stays valid after the lock is released.
const p256::SigningKey& enrolled_node_key(uint64_t n) {
  static std::mutex mu;
  static std::map<uint64_t, p256::SigningKey> keys;
  std::lock_guard<std::mutex> lock(mu);
  auto it = keys.find(n);
  if (it == keys.end()) {
    ByteArray<32> scalar{};
    // Keeps the scalar from being zero, which no private key may be, even for n = 0. Bytes 24 to
    // 31 hold `n` and make the keys distinct.
    scalar[0] = 0x4e;
    put_u64_le(scalar.data() + 24, n);
    it = keys.emplace(n, *p256::SigningKey::from_scalar(scalar)).first;
  }
  return it->second;
}

// Enrols nodes 1 to `count`; 0 adds none. The first failed append ends the loop, and the records
// before it are not taken back.
std::expected<void, std::string> write_p256_enrolled_journal(const std::string& path, const ByteArray<32>& seal,
                                                             const ByteArray<32>& lease_key, uint64_t cap,
                                                             uint64_t expiry_ns, uint64_t count,
                                                             const ByteArray<48>& mrtd, uint64_t enrolled_at) {
  auto opened = CoordinatorJournal::open_or_create(path, seal, cap, expiry_ns, lease_key);
  if (!opened) return std::unexpected(opened.error().to_string());
  for (uint64_t n = 1; n <= count; ++n) {
    EnrolledNode node;
    node.node_id = n;
    node.p256_verifying_key = enrolled_node_key(n).public_key().compressed();
    node.node_pubkey = p256_pubkey_commitment(*node.p256_verifying_key);
    node.mrtd = mrtd;
    node.tcb_status = node.tdx_module_status = node.qe_identity_status = "UpToDate";
    node.enrolled_at_unix_secs = enrolled_at;
    auto appended = opened->journal.append(wal::NodeEnrolled{to_wal_enrolled_node(node)});
    if (!appended) return std::unexpected(appended.error().to_string());
  }
  return {};
}

// The signature covers the exact bytes of the body, which travels as a JSON string: unescaping
// restores those bytes, where a nested object could be reformatted. Seal, node id and nonce are
// signed but not sent, so the receiver has to know them from the session.
std::string signed_frame_request(const ByteArray<32>& seal, uint64_t node_id, const ByteArray<32>& nonce,
                                 uint64_t seq, std::string_view body_json, const p256::SigningKey& key) {
  auto sig = key.sign(transport::signed_frame_msg(seal, node_id, nonce, seq, as_bytes(body_json))).value();
  json::Writer w;
  w.begin_object()
      .key("body_json").string(body_json)
      .key("op").string("signed_frame")
      .key("seq").u64(seq)
      .key("sig_hex").hex(sig)
      .end_object();
  return w.take();
}

std::string attested_report_body(const ByteArray<32>& seal, const p256::SigningKey& key, std::string_view lease_json,
                                 const accounting::NodeBalances& balances, const ProofBundle& bundle,
                                 const TrustedAnchor& anchor) {
  AttestedReport r;
  r.epoch_seal = seal;
  // std::stoull throws when the lease text has no such number.
  r.lease_id = std::stoull(json_member(lease_json, "lease_id"));
  r.node_id = std::stoull(json_member(lease_json, "node_id"));
  r.lease_cap = std::stoull(json_member(lease_json, "lease_cap"));
  r.balances = balances;
  r.witness_anchor = anchor;
  // Signing follows the last field assignment and precedes writing `report_ecdsa_sig`; a signed
  // field changed later would no longer match.
  if (!sign_attested_report(key, r)) return {};
  json::Writer w;
  w.begin_object().key("op").string("reconcile_attested_report").key("report").begin_object();
  w.key("balances");
  write_balances_record(w, r.balances);
  w.key("epoch_seal_hex").hex(r.epoch_seal).key("lease_cap").u64(r.lease_cap).key("lease_id").u64(r.lease_id)
      .key("node_id").u64(r.node_id).key("report_ecdsa_sig_hex").hex(r.report_ecdsa_sig).key("witness_anchor");
  write_trusted_anchor(w, r.witness_anchor);
  w.end_object().key("witness_bundle");
  write_proof_bundle(w, bundle);
  w.end_object();
  return w.take();
}

}  // namespace vy::testing
