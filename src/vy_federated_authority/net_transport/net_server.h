// The coordinator's worker-facing server: one thread per connection, each
// with its own session, reading request lines, running the tunnel handshake
// and frame encryption, and handing every other request to
// `handle_inner_request`, where nodes authenticate and meet the ledger.
//
// Connections run on the one connection server (base/conn_server.h), which
// bounds them: beyond `max_connections` a new connection is closed at once
// (live sessions go on). A connection that completes no request line within
// `idle_timeout` is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/conn_server.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/p256.h"
#include "base/rate_limit.h"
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
inline constexpr size_t kDefaultMaxConnectionsPerAddress = 64;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{300};
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
inline constexpr size_t kDefaultMaxBufferedBytes = size_t{256} << 20;
// What a connection's line buffer is cut back to between requests.
inline constexpr size_t kIdleLineBufferBytes = size_t{64} << 10;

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
  // Accepted, rejected on accept, live, and faults caught on their threads.
  net::ConnServerStats connections;
  std::atomic<uint64_t> connections_closed_idle{0};       // no answered request within idle_timeout
  std::atomic<uint64_t> connections_closed_handshake{0};  // no handshake within handshake_timeout
  std::atomic<uint64_t> connections_closed_buffer{0};     // a line needed more than max_buffered_bytes left
  std::atomic<uint64_t> hellos_rate_limited{0};           // tunnel hellos refused: RATE_LIMITED
  // Every answered request by group and outcome: "ok" or the error's code.
  CodeCounters requests{kRequestGroups};
};

// Read-only after start-up, shared by every connection thread.
struct ServerTransportConfig {
  std::shared_ptr<const CoordinatorIdentity> coordinator_identity;  // null: no quote, no transcript signature
  std::shared_ptr<const TrustedClock> trusted_clock;                // null: times come from requests
  std::shared_ptr<const TipCommitter> quorum;                       // null: no witnesses
  bool require_encrypted_tunnel = false;
  // Connections served at once, in all and from one source address; a
  // connection beyond either is closed on accept.
  size_t max_connections = kDefaultMaxConnections;
  size_t max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  // Longest wait for the next answered request (blank and refused lines do
  // not count), and for the peer to take an answer, before the connection
  // is closed.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  // From accept to the end of the handshake: the tunnel established, or,
  // where plaintext is allowed, a first request answered.
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;
  // The sum of every connection's line buffer.
  size_t max_buffered_bytes = kDefaultMaxBufferedBytes;
  // Tunnel hellos that capture a quote (with a coordinator identity), per
  // source address and in all.
  RateLimits quote_limits;
  std::shared_ptr<TransportStats> stats;  // null: nothing counted
};

using SharedAuthority = std::shared_ptr<FederatedEpochAuthority>;
using SharedConfig = std::shared_ptr<const ServerTransportConfig>;

struct SessionState;

// One connection's conversation apart from its socket: the line rules and
// the session (tunnel keys, authenticated node). The connection threads and
// the in-process fuzz target both speak through it.
class TransportSession {
 public:
  // Both outlive the session, as does `quote_limiter` (null: no limit).
  // `peer_host` is the source address the limiter keys on.
  TransportSession(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                   std::string peer_host = {}, RateLimiter* quote_limiter = nullptr);
  ~TransportSession();
  TransportSession(const TransportSession&) = delete;
  TransportSession& operator=(const TransportSession&) = delete;

  enum class Verdict {
    kAnswer,  // send `answer`
    kSkip,    // a blank line: no answer
    kClose,   // not UTF-8: close without an answer
  };
  struct Step {
    Verdict verdict = Verdict::kSkip;
    std::string answer;  // with its line feed
    bool refused = false;  // the answer is an error (for a frame: the request inside it)
  };
  // One complete line, without its line feed.
  Step on_line(std::string_view line);
  // The fixed answer to a line over the size limit, with its line feed; the
  // connection closes after it.
  static std::string too_long_answer();
  // The handshake is over: the tunnel is established, or plaintext is
  // allowed and a request was answered.
  bool established() const;

 private:
  FederatedEpochAuthority& authority_;
  const ServerTransportConfig& config_;
  const uint64_t connection_id_;
  std::unique_ptr<SessionState> session_;
  bool answered_ = false;
};

// A bound listener and its connections (tests, benchmarks, listen mode).
class TransportServer {
 public:
  // Binds "host:port" (port 0 picks one); the error is the system's text.
  static std::expected<std::unique_ptr<TransportServer>, std::string> bind(std::string_view address);
  // stop(), which waits for every connection thread.
  ~TransportServer();

  uint16_t port() const { return server_->port(); }
  // Accepts until stop(); each connection runs on a thread the server owns.
  // Returns once every connection thread has ended.
  void serve(SharedAuthority authority, SharedConfig config);
  // Makes serve() return: live connections are ended (a request being
  // answered finishes first) and their threads joined.
  void stop();
  // Connections being served now, and a wait for them to end.
  size_t live_connections() const { return server_->live(); }
  bool wait_live_at_most(size_t n, std::chrono::milliseconds limit) const {
    return server_->wait_live_at_most(n, limit);
  }

 private:
  explicit TransportServer(std::unique_ptr<net::ConnServer> server);
  std::unique_ptr<net::ConnServer> server_;
  std::unique_ptr<ByteBudget> line_budget_;
  std::unique_ptr<RateLimiter> quote_limiter_;
};

// Binds and serves forever on the calling thread; returns only when binding
// fails, with the system's error text.
std::expected<void, std::string> serve_tcp_blocking_with_config(SharedAuthority authority, std::string_view address,
                                                                SharedConfig config);

}  // namespace vy::transport
