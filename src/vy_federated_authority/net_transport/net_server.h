// The coordinator's worker-facing server: one thread per connection, each
// with its own session, reading request lines, running the tunnel handshake
// and frame encryption, and handing every other request to
// `handle_inner_request`, where nodes authenticate and meet the ledger.
//
// Connections are bounded: beyond `max_connections` a new connection is
// closed at once (live sessions go on), and a connection that completes no
// request line within `idle_timeout` is closed, so neither a flood of
// connections nor idle ones can exhaust threads or memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/p256.h"
#include "base/stats.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/identity/coordinator_identity.h"
#include "vy_federated_authority/net_transport/net_request.h"
#include "vy_federated_authority/net_transport/tunnel_crypto.h"
#include "vy_federated_authority/roughtime/roughtime_clock.h"

namespace vy::transport {

// A refused request: the text the worker is answered with, and the code it
// is counted under. Most texts lead with their name, which is then the code;
// a text that does not (a quorum failure names a witness first) comes with
// its code.
struct Refusal {
  Refusal(std::string t) : text(std::move(t)) {}  // NOLINT: most refusals are their text
  Refusal(std::string c, std::string t) : code(std::move(c)), text(std::move(t)) {}
  // The label monitoring counts it under.
  std::string counted_code() const { return code.empty() ? error_code_of(text) : code; }

  std::string code;  // empty: the text's leading name
  std::string text;
};

// Countersigning of journal tips by the witness quorum, as the transport
// needs it. Shared by all connection threads; implementations synchronise
// themselves.
class TipCommitter {
 public:
  virtual ~TipCommitter() = default;
  // Succeeds once enough witnesses acknowledged the tip, else why not.
  virtual std::expected<void, Refusal> commit_tip(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                  const ByteArray<32>& head_mac) const = 0;
};

inline constexpr size_t kMaxRequestLineBytes = size_t{2} << 20;  // the line feed counted
inline constexpr std::string_view kFrameTooLargeLine = "{\"ok\":false,\"error\":\"FRAME_TOO_LARGE\"}";
inline constexpr size_t kDefaultMaxConnections = 1024;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{300};

// Label groups of `TransportStats::requests`: the NetOp values, then the
// PrivilegedOp values (the operation a signed frame carries, once decoded),
// then lines that did not decode as a request.
inline constexpr uint32_t kRequestGroupPrivileged = static_cast<uint32_t>(kNetOpTags.size());
inline constexpr uint32_t kRequestGroupUnparsed = kRequestGroupPrivileged + kPrivilegedOpTags.size();
inline constexpr uint32_t kRequestGroups = kRequestGroupUnparsed + 1;
// "tunnel_hello", ..., "mint_lease", ..., "unparsed".
std::string_view request_group_name(uint32_t group);

// What the server reports to monitoring. Shared by every connection thread;
// updated without locks.
struct TransportStats {
  std::atomic<uint64_t> tunnel_handshakes{0};
  std::atomic<uint64_t> connections_opened{0};
  std::atomic<uint64_t> connections_rejected{0};     // beyond max_connections
  std::atomic<uint64_t> connections_closed_idle{0};  // no complete line within idle_timeout
  // Every answered request by group and outcome: "ok" or the error's code.
  CodeCounters requests{kRequestGroups};
};

// Read-only after start-up, shared by every connection thread.
struct ServerTransportConfig {
  std::shared_ptr<const CoordinatorIdentity> coordinator_identity;  // null: no quote, no transcript signature
  std::shared_ptr<const TrustedClock> trusted_clock;                // null: times come from requests
  std::shared_ptr<const TipCommitter> quorum;                       // null: no witnesses
  bool require_encrypted_tunnel = false;
  // Connections served at once; a connection beyond is closed on accept.
  size_t max_connections = kDefaultMaxConnections;
  // Longest wait for a complete request line, and for the peer to take an
  // answer, before the connection is closed.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  std::shared_ptr<TransportStats> stats;  // null: nothing counted
};

struct PendingHello {
  uint64_t node_id = 0;
  ByteArray<32> session_nonce{};
};

struct AuthenticatedNode {
  ByteArray<32> session_nonce{};
  uint64_t node_id = 0;
  p256::PublicKey node_key;
  uint64_t next_frame_seq = 1;
};

// One per connection, touched only by its thread.
struct SessionState {
  std::optional<TunnelState> tunnel;
  std::optional<PendingHello> pending_hello;
  std::optional<AuthenticatedNode> authenticated;
};

using SharedAuthority = std::shared_ptr<FederatedEpochAuthority>;
using SharedConfig = std::shared_ptr<const ServerTransportConfig>;

// {"error":text,"ok":false}
std::string net_error_response(std::string_view text);

// The next process-wide connection id (the first is 1).
uint64_t next_connection_id();

// Answers one request that is not part of the tunnel itself: a success
// object (with "ok": true) or the refusal. `group`, when given, is set to
// the request's label group (a signed frame's privileged operation once it
// is decoded).
std::expected<std::string, Refusal> handle_inner_request(FederatedEpochAuthority& authority,
                                                             const TrustedClock* trusted_clock,
                                                             const TipCommitter* quorum, SessionState& session,
                                                             uint64_t connection_id, const NetRequest& request,
                                                             uint32_t* group = nullptr);

// The response object for one top-level request line.
std::string handle_wire_request(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                                SessionState& session, uint64_t connection_id, const NetRequest& request);

// The response for one raw line (trimmed, not blank, valid UTF-8).
std::string respond_to_net_line(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                                SessionState& session, uint64_t connection_id, std::string_view line);

// Runs one connection to its end: its own time-outs, the line rules, the
// session. Never throws.
void serve_connection(const SharedAuthority& authority, const SharedConfig& config, UniqueFd stream);

// A bound listener whose accept loop can be stopped (tests, benchmarks).
class TransportServer {
 public:
  // Binds "host:port" (port 0 picks one); the error is the system's text.
  static std::expected<std::unique_ptr<TransportServer>, std::string> bind(std::string_view address);
  ~TransportServer();

  uint16_t port() const { return port_; }
  // Accepts until stop(); each connection runs on its own detached thread.
  void serve(SharedAuthority authority, SharedConfig config);
  // Makes serve() return; live connections run on to their end.
  void stop();
  // Connections being served now.
  size_t live_connections() const { return live_->load(); }

 private:
  TransportServer(UniqueFd listener, uint16_t port);
  UniqueFd listener_;
  uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<std::atomic<size_t>> live_ = std::make_shared<std::atomic<size_t>>(0);
};

// Binds and serves forever on the calling thread; returns only when binding
// fails, with the system's error text.
std::expected<void, std::string> serve_tcp_blocking_with_config(SharedAuthority authority, std::string_view address,
                                                                SharedConfig config);

}  // namespace vy::transport
