// The transport's own session types and request handlers, shared by its
// files (and tests that play a coordinator), by nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/p256.h"
#include "vy_federated_authority/net_transport/net_server.h"

namespace vy::transport {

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
  std::string peer_host;                   // the source address, for limits
  RateLimiter* quote_limiter = nullptr;    // shared by the server's connections
  std::optional<TunnelState> tunnel;
  std::optional<PendingHello> pending_hello;
  std::optional<AuthenticatedNode> authenticated;
};

// An answer line and whether it refuses the request (for an encrypted frame,
// the request inside it).
struct Answer {
  std::string text;
  bool refused = false;
};

// The answer to one decoded top-level request. Tests that stand up a
// coordinator of their own call it directly.
Answer handle_wire_request(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                           SessionState& session, uint64_t connection_id, const NetRequest& request);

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

}  // namespace vy::transport
