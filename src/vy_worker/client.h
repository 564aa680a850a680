// A worker's connection to its coordinator, speaking the whole worker
// protocol: the encrypted tunnel (checking the coordinator's identity and,
// under a policy, its TDX quote), enrollment, node authentication and signed
// privileged requests, with every sequence number kept here. One client is
// one TCP connection at a time and belongs to one thread.
//
// No two different requests are ever encrypted under one tunnel number. A
// frame the coordinator's tunnel refuses (a bit flipped on the way, say) is
// sent once more, byte for byte; if that fails too, or the answer is lost or
// cannot be opened, the tunnel is dropped with its connection and every
// later request fails with "TUNNEL_DROPPED" until `reconnect()`.
//
//   auto c = WorkerClient::connect(options);
//   c->open_tunnel();                       // unless the coordinator runs plain
//   c->enroll(node_id, key, quote_source, now_unix_secs);   // once per node
//   c->authenticate(node_id, key);
//   auto minted = c->mint_lease(100, now_ns);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/p256.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/authority/tdx_policy.h"
#include "vy_federated_authority/net_transport/tunnel_crypto.h"
#include "vy_verify_witness/bundle/proof_bundle.h"
#include "vy_worker/quote_source.h"
#include "vy_worker/responses.h"
#include "vy_worker/worker_error.h"

namespace vy::worker {

// What the worker requires of the coordinator's identity in the handshake.
struct CoordinatorTrust {
  // When set, the coordinator must present a quote that passes this policy
  // (root, collateral, allowed MRTDs, required RTMRs) and binds the worker's
  // nonce and the coordinator's key.
  std::shared_ptr<const TdxAdmissionPolicy> policy;
  // When set, the coordinator's identity key must be exactly this one.
  std::optional<ByteArray<33>> pinned_key;
};

struct ClientOptions {
  std::string coordinator;  // "host:port"
  std::chrono::milliseconds timeout{10000};  // connect, and every read and write
  CoordinatorTrust trust;
  // The time at which the coordinator's quote is judged (collateral validity).
  std::shared_ptr<const ClockSource> clock = system_clock_source();
  std::optional<uint64_t> attestation_unix_secs;  // overrides the clock
};

// The longest answer line the client accepts.
inline constexpr size_t kMaxResponseLineBytes = size_t{2} << 20;

struct TunnelInfo {
  ByteArray<32> epoch_seal{};
  ByteArray<32> transcript_hash{};
  std::optional<ByteArray<33>> coordinator_key;  // absent: coordinator without identity
  bool coordinator_quote_verified = false;       // true only under a policy
};

struct SessionInfo {
  ByteArray<32> epoch_seal{};
  ByteArray<32> session_nonce{};
};

class WorkerClient {
 public:
  // Errors: "INVALID_COORDINATOR_ADDRESS: {}", "CONNECT_FAILED: {addr}: {}".
  static std::expected<std::unique_ptr<WorkerClient>, WorkerError> connect(const ClientOptions& options);

  // tunnel_hello. Errors besides the coordinator's texts:
  // "COORDINATOR_NOT_ATTESTED" (policy or pinned key, and no identity),
  // "COORDINATOR_KEY_INVALID", "COORDINATOR_KEY_MISMATCH",
  // "COORDINATOR_TRANSCRIPT_SIGNATURE_INVALID",
  // "COORDINATOR_ATTESTATION_REJECTED: {display text}".
  std::expected<TunnelInfo, WorkerError> open_tunnel();
  bool has_tunnel() const { return tunnel_.has_value(); }

  std::expected<ByteArray<32>, WorkerError> issue_challenge(uint64_t node_id);
  std::expected<EnrolledView, WorkerError> enroll_node_p256(uint64_t node_id, const ByteArray<33>& p256_key,
                                                            ByteView quote, uint64_t now_unix_secs);
  // issue_challenge, a quote over challenge || SHA-256(key) from `source`,
  // then enroll_node_p256. A failed capture is "QUOTE_CAPTURE_FAILED: {}".
  std::expected<EnrolledView, WorkerError> enroll(uint64_t node_id, const p256::SigningKey& key,
                                                  const QuoteSource& source, uint64_t now_unix_secs);

  // Inside a tunnel the hello's seal must be the tunnel's:
  // "COORDINATOR_SEAL_MISMATCH" otherwise.
  std::expected<SessionInfo, WorkerError> net_hello(uint64_t node_id);
  // Signs the nonce of the last net_hello ("NO_SESSION_NONCE" without one).
  std::expected<uint64_t, WorkerError> net_auth_p256(uint64_t node_id, const p256::SigningKey& key);
  // net_hello then net_auth_p256; signed frames then start at seq 1.
  std::expected<void, WorkerError> authenticate(uint64_t node_id, const p256::SigningKey& key);

  // Privileged requests (after authenticate; else "NOT_AUTHENTICATED").
  std::expected<MintResult, WorkerError> mint_lease(uint64_t amount, uint64_t now_ns);
  std::expected<void, WorkerError> verify_lease(const RemoteLease& lease, uint64_t now_ns);
  std::expected<ReconcileResult, WorkerError> reconcile_attested_report(const AttestedReport& report,
                                                                        const ProofBundle& bundle);
  std::expected<ForfeitResult, WorkerError> forfeit_expired_leases(uint64_t now_ns);
  std::expected<LedgerSnapshot, WorkerError> snapshot();

  // Lower levels, for tools and tests: one request line (encrypted when a
  // tunnel is open) and its answer, and one signed frame carrying `body_json`
  // exactly as given.
  std::expected<Response, WorkerError> request(const std::string& line);
  std::expected<Response, WorkerError> signed_frame(const std::string& body_json);

  // A new connection to the same coordinator after a dropped tunnel (or at
  // any time): the tunnel is opened again when there was one, and the node
  // last authenticated is authenticated again. Errors: those of connect,
  // open_tunnel and authenticate.
  std::expected<void, WorkerError> reconnect();
  bool tunnel_dropped() const { return dropped_; }

  uint64_t next_frame_seq() const { return next_frame_seq_; }
  std::optional<uint64_t> authenticated_node() const;

  ~WorkerClient();
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

 private:
  WorkerClient(UniqueFd fd, ClientOptions options);
  static std::expected<UniqueFd, WorkerError> open_connection(const ClientOptions& options);
  // Forgets the tunnel, the session and the connection.
  void drop_tunnel();
  // The inner answer of an outer encrypted_frame answer.
  std::expected<Response, WorkerError> open_answer(const Response& outer);

  std::expected<void, WorkerError> send_line(const std::string& line);
  std::expected<std::string, WorkerError> read_line();
  std::expected<Response, WorkerError> plain_roundtrip(const std::string& line);
  // The answer of a request that must succeed: ok:false becomes Refused.
  std::expected<Response, WorkerError> request_ok(const std::string& line);
  std::expected<Response, WorkerError> signed_ok(const std::string& body_json);
  std::expected<void, WorkerError> check_coordinator(const Response& r, const ByteArray<32>& client_nonce,
                                                     const ByteArray<32>& transcript_hash, TunnelInfo* info);

  struct Authenticated {
    uint64_t node_id = 0;
    p256::SigningKey key;
    ByteArray<32> epoch_seal{};
    ByteArray<32> session_nonce{};
  };

  UniqueFd fd_;
  ClientOptions options_;
  std::optional<LineReader> reader_;
  std::optional<transport::ClientTunnel> tunnel_;
  ByteArray<32> tunnel_seal_{};
  bool wants_tunnel_ = false;  // a tunnel was opened on this client
  bool dropped_ = false;
  std::optional<std::pair<uint64_t, SessionInfo>> pending_hello_;
  std::optional<Authenticated> auth_;
  // The node to authenticate again on reconnect.
  std::optional<std::pair<uint64_t, p256::SigningKey>> last_auth_;
  uint64_t next_frame_seq_ = 1;
};

}  // namespace vy::worker
