// The witness: one member of a coordinator's quorum. It keeps the highest
// journal tip it was shown in a small state file, never lets it move
// backwards, refuses a second head MAC at the same sequence number, and
// signs every tip it reports with its long-term P-256 key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/conn_server.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/rate_limit.h"
#include "base/p256.h"
#include "base/stats.h"
#include "vy_federated_authority/identity/coordinator_identity.h"
#include "vy_federated_authority/quorum/witness_protocol.h"

namespace vy::quorum {

struct WitnessInner;
class WitnessStore;

// What the witness reports to monitoring, updated without locks.
struct WitnessStats {
  enum Refusal : size_t { kRollback, kEquivocation, kEpochMismatch, kBadFrame, kUnauthenticated, kRefusalKinds };
  static constexpr std::array<std::string_view, kRefusalKinds> kRefusalNames = {
      "rollback", "equivocation", "epoch_mismatch", "bad_frame", "unauthenticated"};
  void refuse(Refusal why) { refusals[why].fetch_add(1, std::memory_order_relaxed); }

  std::atomic<uint64_t> highest_wal_seq{0};
  std::atomic<uint64_t> advances_accepted{0};  // AdvanceTip answered with a signed tip
  // Rollback, equivocation, another epoch; bad_frame: any line, frame or
  // request refused as malformed or out of protocol order; unauthenticated:
  // an advance not signed by an accepted coordinator key.
  std::array<std::atomic<uint64_t>, kRefusalKinds> refusals{};
  AtomicHistogram persist_ns{kLatencyBucketsNs};
  std::atomic<uint64_t> hellos_rate_limited{0};  // hellos refused: RATE_LIMITED
  // Accepted, rejected on accept, live, and faults caught on their threads.
  net::ConnServerStats connections;
};

// Shared by every connection; only the store's record changes after start.
struct WitnessServerState {
  // `coordinator_keys` empty: the first coordinator key whose signed advance
  // is accepted is pinned in the record.
  WitnessServerState(std::string id, p256::SigningKey key, std::shared_ptr<const CoordinatorIdentity> attested,
                     WitnessInner record, std::vector<ByteArray<33>> coordinator_keys = {});
  ~WitnessServerState();

  const std::string witness_id;
  const p256::SigningKey signing_key;
  const ByteArray<33> pubkey_compressed;
  // Present when the witness can produce TDX quotes; its key is signing_key.
  const std::shared_ptr<const CoordinatorIdentity> identity;
  // The coordinator keys whose advances are accepted (--coordinator-key).
  const std::vector<ByteArray<33>> coordinator_keys;

  // The tip record and its lock, held from the epoch check through the
  // state-file write and the signature, so tip requests apply one at a time.
  const std::unique_ptr<WitnessStore> store;

  // Set before the first connection is served; null: nothing counted.
  std::shared_ptr<WitnessStats> stats;

  // The coordinator keys seen on advances, parsed once.
  p256::PublicKeyCache coordinator_key_cache{4};
};

// Answers one tip request: the signed tip answer or a refusal, as a compact
// JSON object with its members in name order. The request's members are
// decoded first ("INVALID_EPOCH_SEAL", "INVALID_HEAD_MAC",
// "INVALID_RPC_NONCE"); an advance must then carry a valid signature of an
// accepted coordinator key ("WITNESS_ADVANCE_UNAUTHENTICATED: {reason}",
// nothing changed); then the seal and tip rules apply.
std::string handle_inner_witness_req(WitnessServerState& state, const WitnessInnerRequest& request);

// Answers requests that arrived together on one connection, in order, as
// handle_inner_witness_req would one after another, except that the state
// file is written once, for all the changes they make, before any answer
// is given: a coordinator that keeps several advances outstanding costs one
// durable write per batch, not one per advance.
std::vector<std::string> handle_inner_witness_batch(WitnessServerState& state,
                                                    std::span<const WitnessInnerRequest> requests);

// What a connection knows of its peer, and the limits its server shares.
struct WitnessPeer {
  std::string host;                       // source address
  RateLimiter* quote_limiter = nullptr;   // null: hellos not limited
  ByteBudget* line_budget = nullptr;      // null: buffers not capped in all
};

// Serves one connection until the peer closes, the tunnel is not
// established within 10 s of accept, no whole line is answered within 5 s of
// the last, or a frame cannot be opened. The descriptor stays the caller's.
void serve_witness_conn(WitnessServerState& state, int fd, const WitnessPeer& peer = {});

struct WitnessServeOptions {
  // Connections served at once, in all and from one source address (a
  // coordinator committing one by one opens one per concurrent commit);
  // beyond either a new connection is closed at once.
  size_t max_connections = 256;
  size_t max_connections_per_address = 64;
  std::shared_ptr<WitnessStats> stats;  // null: nothing counted
  // Hellos that capture a quote (an attested witness).
  RateLimits quote_limits;
};

// Serves connections accepted by `server` until its stop(), each on a
// thread the server owns, within the bound.
void serve_witness(std::shared_ptr<WitnessServerState> state, net::ConnServer& server,
                   const WitnessServeOptions& options);

// The witness: key (the identity's, or a fresh one that lives only in
// memory), tip record, listener, then serve forever. Without
// `coordinator_keys` it writes a WARNING line on standard error once it
// listens: it trusts its coordinator on first use. Returns only with an
// error text: the key generation's, load_or_new's, or "bind {}: {}".
std::expected<void, std::string> serve_witness_blocking(const std::string& listen_addr,
                                                        const std::string& witness_id,
                                                        const std::string& state_path,
                                                        std::shared_ptr<const CoordinatorIdentity> identity,
                                                        std::vector<ByteArray<33>> coordinator_keys = {},
                                                        const WitnessServeOptions& options = {});

}  // namespace vy::quorum
