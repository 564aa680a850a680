// A whole worker session against the coordinator's transport, in process:
// the input is a script of worker steps (tunnel hello, node hello and
// authentication, signed privileged frames, raw and encrypted lines) played
// against a fresh authority with two P-256 nodes enrolled. The harness keeps
// the worker's side of the tunnel and of the authentication, so mutations
// reach the ledger behind the signatures and the AEAD.
//
// Input: one flags byte (bit 0: the server requires the tunnel), then steps.
// Each step is an opcode byte followed by what it needs: single bytes, or a
// text (a little-endian u16 length, then up to that many bytes).
//
// After every step: the answer is one JSON object with "ok"; an encrypted
// answer opens under the worker's next server-to-client number; the ledger
// is conserved and the authority healthy.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "base/p256.h"
#include "base/str.h"
#include "support/json_probe.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/record_json.h"
#include "vy_federated_authority/journal/wal_event.h"
#include "vy_federated_authority/net_transport/net_server.h"
#include "vy_verify_witness/bundle/proof_bundle.h"
#include "vy_zk_witness/commitments/commitment_json.h"

namespace {

using namespace vy;
using namespace vy::transport;
using vy::testing::json_member;
using vy::testing::json_string_member;

constexpr uint64_t kNodes = 2;
constexpr uint64_t kCap = 1000;
constexpr uint64_t kExpiryNs = 2'000'000'000'000'000'000;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Node n's key; node 0 and nodes past kNodes get keys no node is enrolled with.
const p256::SigningKey& node_key(uint64_t n) {
  static const std::vector<p256::SigningKey> keys = [] {
    std::vector<p256::SigningKey> k;
    for (uint64_t i = 0; i <= kNodes + 1; ++i) {
      ByteArray<32> scalar = filled(0);
      scalar[0] = 0x4e;
      scalar[31] = static_cast<uint8_t>(i + 1);
      auto key = p256::SigningKey::from_scalar(scalar);
      if (!key) std::abort();
      k.push_back(std::move(*key));
    }
    return k;
  }();
  return keys[n < keys.size() ? n : 0];
}

std::vector<WalEvent> enrolled_events() {
  std::vector<WalEvent> events;
  for (uint64_t n = 1; n <= kNodes; ++n) {
    EnrolledNode node;
    node.node_id = n;
    node.p256_verifying_key = node_key(n).public_key().compressed();
    node.node_pubkey = p256_pubkey_commitment(*node.p256_verifying_key);
    node.mrtd.fill(0xa1);
    node.tcb_status = node.tdx_module_status = node.qe_identity_status = "UpToDate";
    node.enrolled_at_unix_secs = 1'750'000'000;
    events.push_back(wal::NodeEnrolled{to_wal_enrolled_node(node)});
  }
  return events;
}

std::shared_ptr<FederatedEpochAuthority> fresh_authority() {
  static const std::vector<WalEvent> events = enrolled_events();
  FederatedEpochAuthority::Params params;
  params.epoch_seal = filled(0x5e);
  params.global_cap = kCap;
  params.expiry_ns = kExpiryNs;
  params.lease_key = filled(0x6b);
  auto authority = FederatedEpochAuthority::replay_events(params, events);
  if (!authority) std::abort();
  return *authority;
}

// FUZZ_TRACE=1 prints every line and answer, to read what an input does.
bool trace() {
  static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
  return on;
}

class Script {
 public:
  Script(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  std::string_view text() {
    size_t want = byte();
    want |= size_t{byte()} << 8;
    size_t n = std::min(want, static_cast<size_t>(end_ - p_));
    std::string_view out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

class Session {
 public:
  explicit Session(bool require_tunnel) : authority_(fresh_authority()) {
    config_.require_encrypted_tunnel = require_tunnel;
  }

  void step(Script& s) {
    switch (s.byte() % 9) {
      case 0: raw_line(s.text()); break;
      case 1: tunnel_hello(s.byte()); break;
      case 2: net_hello(s.byte() % (kNodes + 2)); break;
      case 3: net_auth(s.byte(), s.byte()); break;
      case 4: signed_frame(s.text(), s.byte()); break;
      case 5: privileged(s); break;
      case 6: call(s.text()); break;
      case 7: encrypted_frame(s.byte(), s.text()); break;
      default: call(str_cat("{\"op\":\"issue_challenge\",\"node_id\":", s.byte(), "}")); break;
    }
    check_ledger();
  }

 private:
  // One line through the server's own line rules, as a connection's thread
  // hands it on.
  std::string send(std::string_view line) {
    if (line.find('\n') != std::string_view::npos) return {};
    TransportSession::Step step = session_.on_line(line);
    if (step.verdict != TransportSession::Verdict::kAnswer) return {};
    std::string answer = std::move(step.answer);
    answer.pop_back();  // the line feed
    if (trace()) std::fprintf(stderr, "> %.*s\n< %s\n", static_cast<int>(line.size()), line.data(), answer.c_str());
    if (!json::validate(answer) || json_member(answer, "ok").empty()) std::abort();
    return answer;
  }

  void raw_line(std::string_view line) { (void)send(line); }

  // Sends `request` inside the tunnel when there is one, else as a line;
  // returns the inner answer.
  std::string call(std::string_view request) {
    if (!tunnel_) return send(request);
    auto frame = tunnel_->seal(as_bytes(request));
    if (!frame) std::abort();
    return exchange(frame->seq, frame->ciphertext, request);
  }

  // One encrypted frame under `seq` (already sealed), and its inner answer,
  // or the tunnel's plain refusal.
  std::string exchange(uint64_t seq, ByteView sealed, std::string_view plaintext) {
    std::string outer = send(encrypted_frame_line(seq, sealed));
    if (json_member(outer, "encrypted") != "true") return outer;
    // The server took the frame: its number is spent, and the answer must
    // open under the next number of the other direction.
    tunnel_->skip_to(seq + 1);
    auto ciphertext = decode_hex_vec(json_string_member(outer, "ciphertext_hex"));
    if (!ciphertext) std::abort();
    auto plain = tunnel_->open(std::strtoull(json_member(outer, "seq").c_str(), nullptr, 10), *ciphertext);
    if (!plain) std::abort();
    std::string inner(as_chars(*plain));
    if (trace()) std::fprintf(stderr, "  inner > %.*s\n  inner < %s\n", static_cast<int>(plaintext.size()),
                              plaintext.data(), inner.c_str());
    if (!json::validate(inner) || json_member(inner, "ok").empty()) std::abort();
    return inner;
  }

  void encrypted_frame(uint8_t how, std::string_view plaintext) {
    if (!tunnel_) {
      (void)send(str_cat("{\"ciphertext_hex\":\"00\",\"op\":\"encrypted_frame\",\"seq\":", how, "}"));
      return;
    }
    // Low bits: how far the number is off; bit 7: a flipped tag bit.
    uint64_t seq = tunnel_->next_c2s_seq() + (how & 3) - 1;
    auto sealed = tunnel_->seal_under(seq, as_bytes(plaintext));
    if (!sealed) std::abort();
    if ((how & 0x80) != 0 && !sealed->empty()) sealed->back() ^= 1;
    (void)exchange(seq, *sealed, plaintext);
  }

  void tunnel_hello(uint8_t key_byte) {
    ByteArray<32> scalar = filled(0x11);
    scalar[31] = key_byte | 1;
    auto ephemeral = p256::EcdhKey::from_scalar(scalar);
    if (!ephemeral) std::abort();
    const ClientTunnel::Hello hello{std::move(*ephemeral), filled(0xc1)};
    // A hello is always a plain line, even inside a tunnel.
    std::string answer = send(hello.request_line());
    if (json_member(answer, "ok") != "true") return;
    auto server_pk = decode_hex_fixed<33>(json_string_member(answer, "server_ephemeral_pk_hex"));
    auto server_nonce = decode_hex_fixed<32>(json_string_member(answer, "server_nonce_hex"));
    if (!server_pk || !server_nonce) std::abort();
    auto tunnel = ClientTunnel::establish(hello, authority_->epoch_seal(), *server_nonce, *server_pk);
    if (!tunnel) std::abort();
    tunnel_.emplace(std::move(*tunnel));
  }

  void net_hello(uint64_t node_id) {
    std::string answer = call(str_cat("{\"node_id\":", node_id, ",\"op\":\"net_hello\"}"));
    if (json_member(answer, "ok") != "true") return;
    auto nonce = decode_hex_fixed<32>(json_string_member(answer, "session_nonce_hex"));
    if (!nonce) std::abort();
    session_nonce_ = *nonce;
    node_id_ = node_id;
  }

  // `who` picks the node named; `signer` the key that signs (low bits) and
  // whether the signature is spoiled (bit 7).
  void net_auth(uint8_t who, uint8_t signer) {
    uint64_t node = who % 4 == 0 ? node_id_ : who % (kNodes + 2);
    auto sig = node_key((signer & 0x7f) % 4 == 0 ? node : signer % (kNodes + 2))
                   .sign(auth_handshake_msg(authority_->epoch_seal(), node, session_nonce_));
    if (!sig) std::abort();
    if (signer & 0x80) (*sig)[63] ^= 1;
    json::Writer w;
    w.begin_object().key("node_id").u64(node).key("op").string("net_auth_p256").key("sig_hex").hex(*sig).end_object();
    std::string answer = call(w.str());
    if (json_member(answer, "ok") == "true") {
      node_id_ = node;
      next_frame_seq_ = 1;
    }
  }

  // `how`: low two bits move the number off the expected one, bit 2 signs
  // with another node's key, bit 7 spoils the signature.
  void signed_frame(std::string_view body, uint8_t how) {
    uint64_t seq = next_frame_seq_ + (how & 3);
    if ((how & 3) == 3) seq = 0;
    const p256::SigningKey& key = node_key((how & 4) ? node_id_ % kNodes + 1 : node_id_);
    auto sig = key.sign(signed_frame_msg(authority_->epoch_seal(), node_id_, session_nonce_, seq, as_bytes(body)));
    if (!sig) std::abort();
    if (how & 0x80) (*sig)[0] ^= 0x40;
    json::Writer w;
    w.begin_object()
        .key("body_json").string(body)
        .key("op").string("signed_frame")
        .key("seq").u64(seq)
        .key("sig_hex").hex(*sig)
        .end_object();
    std::string answer = call(w.str());
    // The server spends a number once the signature checks out; a mismatch
    // names the number it expects, so the worker's count resynchronises.
    const std::string error = json_string_member(answer, "error");
    constexpr std::string_view kMismatch = "FRAME_SEQ_MISMATCH: expected ";
    if (error.starts_with(kMismatch)) {
      next_frame_seq_ = std::strtoull(error.c_str() + kMismatch.size(), nullptr, 10);
    } else if (seq == next_frame_seq_ && !answer.empty() && !signed_frame_number_kept(error)) {
      ++next_frame_seq_;
    }
    std::string lease = json_member(answer, "lease");
    if (!lease.empty()) last_lease_ = lease;
  }

  // A privileged request built from a few bytes, so that ledger changes are
  // reached without the fuzzer spelling out their JSON.
  void privileged(Script& s) {
    const uint8_t op = s.byte();
    const uint64_t now_ns = uint64_t{s.byte()} << 56;
    std::string body;
    switch (op % 6) {
      case 0:
        body = str_cat("{\"amount\":", uint64_t{s.byte()} * 8, ",\"node_id\":", (op & 0x80) ? s.byte() : node_id_,
                       ",\"now_ns\":", now_ns, ",\"op\":\"mint_lease\"}");
        break;
      case 1:
        body = str_cat("{\"lease\":", last_lease_.empty() ? std::string("{}") : last_lease_, ",\"now_ns\":", now_ns,
                       ",\"op\":\"verify_lease\"}");
        break;
      case 2:
        body = str_cat("{\"now_ns\":", now_ns, ",\"op\":\"forfeit_expired_leases\"}");
        break;
      case 3:
        body = str_cat("{\"op\":\"reconcile_attested_report\",\"report\":", s.text(), ",\"witness_bundle\":",
                       s.text(), "}");
        break;
      case 4:
        body = signed_report_body(s);
        break;
      default:
        body = "{\"op\":\"snapshot\"}";
        break;
    }
    signed_frame(body, 0);
  }

  // A report over the last lease, signed with the node's key, so the
  // reconciliation reaches the proof bundle and the settlement: the balances
  // split the cap as the bytes say, the anchor and the bundle are texts.
  std::string signed_report_body(Script& s) {
    const uint8_t how = s.byte();
    const uint64_t cap = std::strtoull(json_member(last_lease_, "lease_cap").c_str(), nullptr, 10);
    AttestedReport report;
    report.epoch_seal = authority_->epoch_seal();
    report.lease_id = std::strtoull(json_member(last_lease_, "lease_id").c_str(), nullptr, 10);
    report.node_id = node_id_;
    report.lease_cap = cap;
    report.balances.spent = (how & 1) ? s.byte() % (cap + 1) : 0;
    report.balances.retained_indeterminate = s.byte() % (cap - report.balances.spent + 1);
    report.balances.available = cap - report.balances.spent - report.balances.retained_indeterminate;
    if (how & 2) report.balances.armed = s.byte();
    // Without an anchor text: the anchor of an empty chain, which the empty
    // bundle proves.
    auto anchor = parse_trusted_anchor(s.text());
    report.witness_anchor = anchor ? *anchor : BundleWriter(authority_->epoch_seal()).anchor();
    if (!(how & 4)) report.witness_anchor.epoch_seal = authority_->epoch_seal();
    if (!sign_attested_report(node_key(node_id_), report)) std::abort();
    json::Writer w;
    w.begin_object().key("op").string("reconcile_attested_report").key("report");
    write_attested_report_record(w, report);
    std::string_view bundle = s.text();
    w.key("witness_bundle").raw(bundle.empty() ? std::string_view("{\"batches\":[],\"format_version\":1}") : bundle);
    w.end_object();
    return w.take();
  }

  void check_ledger() {
    auto conserved = authority_->is_conserved();
    if (!conserved || !*conserved || authority_->poison_cause()) std::abort();
  }

  std::shared_ptr<FederatedEpochAuthority> authority_;
  ServerTransportConfig config_;
  TransportSession session_{*authority_, config_};
  // The worker's side.
  std::optional<ClientTunnel> tunnel_;
  ByteArray<32> session_nonce_{};
  uint64_t node_id_ = 1;
  uint64_t next_frame_seq_ = 1;
  std::string last_lease_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Script script(data + 1, size - 1);
  Session session((data[0] & 1) != 0);
  // Long scripts add little but time per input.
  for (int steps = 0; steps < 64 && !script.done(); ++steps) session.step(script);
  return 0;
}
