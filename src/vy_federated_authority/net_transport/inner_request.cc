// Node authentication, enrollment and the privileged requests: where a
// worker's request meets the ledger.
#include <limits>

#include "base/error.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/str.h"
#include "vy_federated_authority/net_transport/net_session.h"
#include "vy_federated_authority/net_transport/net_views.h"

namespace vy::transport {
namespace {

using Result = std::expected<std::string, Refusal>;

// The trusted clock's time when there is one, else what the worker sent.
uint64_t lease_time_ns(const TrustedClock* clock, uint64_t requested_ns) {
  return clock ? clock->now_unix_ns() : requested_ns;
}

// After a journaled change: the witnesses countersign the tip the change's
// own locked section saw before the worker hears of it. The change itself
// stays whatever they answer.
std::expected<void, Refusal> quorum_commit(const FederatedEpochAuthority& authority, const TipCommitter* quorum,
                                           const AuthorityReading& reading) {
  // With no committer configured the local journal alone settles the change, and the answer goes
  // out at once.
  if (quorum == nullptr) return {};
  return quorum->commit_tip(authority.epoch_seal(), reading.wal_seq, reading.head_mac);
}

// {"ok":true, <members written by body>, "snapshot":...} with the snapshot
// of `reading`. `before` writes members sorting before "ok".
template <typename Before, typename After>
Result with_snapshot(const AuthorityReading& reading, Before&& before, After&& after) {
  // Members are written in byte order of their keys: "lease" and "forfeited_lease_ids" sort before
  // "ok", while "settlement" falls between "ok" and "snapshot" ("se" before "sn"). A new member
  // has to go through the callback on its side of "ok" to keep that order.
  json::Writer w;
  w.begin_object();
  before(w);
  w.key("ok").boolean(true);
  after(w);
  // The ledger is taken from the same reading as the change, so the snapshot cannot mix in what
  // another connection did afterwards.
  w.key("snapshot").raw(snapshot_json(reading.ledger)).end_object();
  return w.take();
}

// Touches no session state, so a worker can ask for a challenge before it has authenticated.
Result issue_challenge(FederatedEpochAuthority& authority, const NetRequest& q) {
  auto challenge = authority.issue_enrollment_challenge(q.node_id);
  if (!challenge) return fail(challenge.error());
  json::Writer w;
  w.begin_object().key("challenge_hex").hex(*challenge).key("node_id").u64(q.node_id).key("ok").boolean(true).end_object();
  return w.take();
}

// Both hex fields are decoded before the authority is called, so malformed input changes nothing.
// Once the enrollment has succeeded, a refusal from the witnesses still turns the answer into an
// error, although the node stays enrolled.
Result enroll_node_p256(FederatedEpochAuthority& authority, const TrustedClock* clock, const TipCommitter* quorum,
                        const NetRequest& q) {
  auto key = decode_hex_fixed<33>(q.p256_pubkey_compressed_hex);
  if (!key) return fail(std::move(key.error()));
  auto quote = decode_hex_vec(q.quote_hex);
  if (!quote) return fail(std::move(quote.error()));
  // Enrollment counts in seconds, while lease times are in nanoseconds, which is why lease_time_ns
  // is not used here.
  uint64_t now = clock ? clock->now_unix_secs() : q.now_unix_secs;
  AuthorityReading reading;
  auto node = authority.enroll_attested_node_p256(q.node_id, *key, *quote, now, &reading);
  if (!node) return fail(node.error());
  if (auto c = quorum_commit(authority, quorum, reading); !c) return std::unexpected(std::move(c.error()));
  json::Writer w;
  w.begin_object().key("enrolled");
  write_enrolled_json(w, *node);
  w.key("ok").boolean(true).end_object();
  return w.take();
}

// First half of the node handshake: it hands out the nonce that net_auth_p256 expects to see
// signed. A node without a recorded P-256 key is turned away here, before any nonce is made.
Result net_hello(FederatedEpochAuthority& authority, SessionState& session, uint64_t connection_id,
                 const NetRequest& q) {
  auto key = authority.node_p256_verifying_key(q.node_id);
  if (!key) return fail(key.error());
  // Two levels of result: the outer one fails when the lookup fails, the inner one is empty when
  // the lookup worked but no P-256 key is recorded.
  if (!*key) return fail("ATTESTATION_REQUIRED_P256");
  const ByteArray<32>& seal = authority.epoch_seal();
  // The connection id is one of the inputs, so the same node saying hello on another connection
  // derives its nonce from different data.
  auto nonce = net_session_nonce(authority.node_report_key(q.node_id), seal, q.node_id, connection_id,
                                 authority.instance_nonce());
  // A new hello replaces an unanswered one and also drops an earlier authentication: signed frames
  // are refused from here until net_auth_p256 succeeds again.
  session.pending_hello = PendingHello{q.node_id, nonce};
  session.authenticated.reset();
  json::Writer w;
  w.begin_object().key("epoch_seal_hex").hex(seal).key("ok").boolean(true).key("session_nonce_hex").hex(nonce).end_object();
  return w.take();
}

// Second half of the handshake: checks the worker's signature over the pending nonce against the
// key recorded at enrollment, and on success fills session.authenticated, which signed_frame
// depends on.
Result net_auth_p256(FederatedEpochAuthority& authority, SessionState& session, const NetRequest& q) {
  // The hello is used up by this attempt, whatever its outcome.
  std::optional<PendingHello> pending = std::exchange(session.pending_hello, std::nullopt);
  // A failed attempt leaves nothing pending, so the worker must send net_hello again and sign a
  // fresh hello's nonce; it cannot try several signatures against one.
  if (!pending) return fail("NO_PENDING_NET_HELLO");
  if (q.node_id != pending->node_id) return fail("NODE_MISMATCH");
  // The key is looked up again instead of being carried over from the hello, so the one recorded
  // at this moment decides.
  auto recorded = authority.node_p256_verifying_key(q.node_id);
  if (!recorded) return fail(recorded.error());
  if (!*recorded) return fail("ATTESTATION_REQUIRED_P256");
  auto key = p256::PublicKey::from_compressed(**recorded);
  if (!key) return fail("INVALID_ENROLLED_P256_KEY");
  auto sig = decode_hex_fixed<64>(q.sig_hex);
  if (!sig) return fail(std::move(sig.error()));
  if (!p256::signature_in_range(*sig)) return fail("INVALID_SIGNATURE");
  auto msg = auth_handshake_msg(authority.epoch_seal(), q.node_id, pending->session_nonce);
  if (!key->verify(msg, *sig)) return fail("AUTH_SIGNATURE_FAILED");
  // Frame numbers start at 1 after each authentication. The nonce is kept because it goes into the
  // message of each signed frame, which ties those signatures to this handshake.
  session.authenticated = AuthenticatedNode{pending->session_nonce, q.node_id, std::move(*key), 1};
  json::Writer w;
  w.begin_object().key("authenticated_node_id").u64(q.node_id).key("ok").boolean(true).end_object();
  return w.take();
}

std::unexpected<std::string> impersonation() { return fail("CROSS_NODE_IMPERSONATION_DENIED"); }

// `node_id` is the authenticated node, and p holds what the signed body claims. Mint, verify and
// reconcile name a node and are refused if it is another one; forfeiting and snapshots name none
// and run for whichever node is signed in. Operations that change the ledger pass through
// quorum_commit before their answer is built.
Result run_privileged(FederatedEpochAuthority& authority, const TrustedClock* clock, const TipCommitter* quorum,
                      uint64_t node_id, const PrivilegedRequest& p) {
  auto nothing = [](json::Writer&) {};
  switch (p.op) {
    case PrivilegedOp::MintLease: {
      if (p.node_id != node_id) return impersonation();
      AuthorityReading reading;
      auto lease = authority.mint_remote_lease(p.node_id, p.amount, lease_time_ns(clock, p.now_ns), &reading);
      if (!lease) return fail(lease.error());
      if (auto c = quorum_commit(authority, quorum, reading); !c) return std::unexpected(std::move(c.error()));
      return with_snapshot(reading, [&](json::Writer& w) { write_net_lease(w.key("lease"), *lease); }, nothing);
    }
    case PrivilegedOp::VerifyLease: {
      if (p.lease.node_id != node_id) return impersonation();
      auto lease = lease_from_record(p.lease, HexTexts::kWidth);
      if (!lease) return fail(std::move(lease.error()));
      // Verification takes no reading, so there is no tip to countersign and the answer carries no
      // snapshot.
      if (auto v = authority.verify_remote_lease(*lease, lease_time_ns(clock, p.now_ns)); !v) return fail(v.error());
      return std::string("{\"ok\":true}");
    }
    case PrivilegedOp::ReconcileAttestedReport: {
      // The claimed node is compared on the raw record, before the work of converting the report
      // and settling it.
      if (p.report.node_id != node_id) return impersonation();
      auto report = attested_report_from_record(p.report, HexTexts::kWidth);
      if (!report) return fail(std::move(report.error()));
      AuthorityReading reading;
      auto settlement = authority.reconcile_attested_report(*report, p.witness_bundle, &reading);
      if (!settlement) return fail(settlement.error());
      if (auto c = quorum_commit(authority, quorum, reading); !c) return std::unexpected(std::move(c.error()));
      return with_snapshot(reading, nothing,
                           [&](json::Writer& w) { write_settlement_record(w.key("settlement"), *settlement); });
    }
    case PrivilegedOp::ForfeitExpiredLeases: {
      AuthorityReading reading;
      auto forfeited = authority.forfeit_expired_leases(lease_time_ns(clock, p.now_ns), &reading);
      if (!forfeited) return fail(forfeited.error());
      // An empty list means nothing was forfeited, so the witnesses are not asked; the answer
      // still carries the snapshot and an empty array.
      if (!forfeited->empty()) {
        if (auto c = quorum_commit(authority, quorum, reading); !c) return std::unexpected(std::move(c.error()));
      }
      return with_snapshot(
          reading,
          [&](json::Writer& w) {
            w.key("forfeited_lease_ids").begin_array();
            for (uint64_t id : *forfeited) w.u64(id);
            w.end_array();
          },
          nothing);
    }
    case PrivilegedOp::Snapshot: {
      auto reading = authority.reading();
      if (!reading) return fail(reading.error());
      return with_snapshot(*reading, nothing, nothing);
    }
  }
  // Every enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  return fail("BAD_PRIVILEGED_REQUEST");
}

// Runs one privileged request for the authenticated node. With 5 expected, a frame 5 whose
// signature fails leaves 5 expected, while a frame 5 that verifies but holds an unreadable body
// moves the count to 6.
Result signed_frame(FederatedEpochAuthority& authority, const TrustedClock* clock, const TipCommitter* quorum,
                    SessionState& session, const NetRequest& q, uint32_t* group) {
  // Every refusal up to the spending of the number is one a worker reads as
  // keeping it (`signed_frame_number_kept`).
  if (!session.authenticated) return fail(std::string(kUnauthenticatedSession));
  AuthenticatedNode& auth = *session.authenticated;
  // Only the exact next number is taken, so a repeated frame and one that skips ahead are both
  // refused.
  if (q.seq != auth.next_frame_seq)
    return fail(str_cat(kFrameSeqMismatch, ": expected ", auth.next_frame_seq, ", got ", q.seq));
  auto sig = decode_hex_fixed<64>(q.sig_hex);
  if (!sig) return fail(std::move(sig.error()));
  if (!p256::signature_in_range(*sig)) return fail(std::string(kInvalidFrameSignature));
  // The signature covers the body's text as received, not a re-encoding of it, and the node id and
  // nonce come from the session, not from the request.
  Bytes msg = signed_frame_msg(authority.epoch_seal(), auth.node_id, auth.session_nonce, q.seq, as_bytes(q.body_json));
  if (!auth.node_key.verify(msg, *sig)) return fail(std::string(kFrameSignatureFailed));
  // For the largest 64-bit number the increment below would wrap to 0 and let old numbers come
  // round again.
  if (q.seq == std::numeric_limits<uint64_t>::max()) return fail(std::string(kFrameSeqOverflow));
  // From here the number is spent, even if the request fails.
  auth.next_frame_seq = q.seq + 1;
  auto privileged = decode_privileged_request(q.body_json);
  if (!privileged) return fail("BAD_PRIVILEGED_REQUEST: " + privileged.error());
  // Replaces the signed_frame group with the operation's own: mint_lease adds 0 to the base,
  // snapshot adds 4. Frames refused before this point stay counted as signed_frame.
  if (group) *group = kRequestGroupPrivileged + static_cast<uint32_t>(privileged->op);
  return run_privileged(authority, clock, quorum, auth.node_id, *privileged);
}

}  // namespace

std::expected<std::string, Refusal> handle_inner_request(FederatedEpochAuthority& authority,
                                                         const TrustedClock* trusted_clock,
                                                         const TipCommitter* quorum, SessionState& session,
                                                         uint64_t connection_id, const NetRequest& request,
                                                             uint32_t* group) {
  if (group) *group = static_cast<uint32_t>(request.op);
  switch (request.op) {
    // Both operations belong to the outer layer, which deals with them before calling here; one
    // that arrives here came inside a tunnel frame.
    case NetOp::TunnelHello:
    case NetOp::EncryptedFrame:
      return fail("NESTED_TUNNEL_FRAME_DISALLOWED");
    case NetOp::IssueChallenge:
      return issue_challenge(authority, request);
    case NetOp::EnrollNodeP256:
      return enroll_node_p256(authority, trusted_clock, quorum, request);
    case NetOp::NetHello:
      return net_hello(authority, session, connection_id, request);
    case NetOp::NetAuthP256:
      return net_auth_p256(authority, session, request);
    case NetOp::SignedFrame:
      return signed_frame(authority, trusted_clock, quorum, session, request, group);
  }
  return fail("BAD_NET_REQUEST");
}

}  // namespace vy::transport
