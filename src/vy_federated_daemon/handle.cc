/*
 * Turns a decoded request into calls on the authority and writes the outcome as one JSON object,
 * or returns an error text. handle() runs Init and SignReport without an authority; the other
 * operations need the one a successful Init left in the slot. A helper decodes the request's hex
 * fields first, so malformed hex is refused before the authority is asked to act on it. Minting,
 * settling, enrolling and forfeiting end with a snapshot taken after the call, so the reply shows
 * the resulting state.
 */
#include "vy_federated_daemon/handle.h"

#include "base/error.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/secure.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy::daemon {
namespace {

using Result = std::expected<std::string, std::string>;

// N fixes the expected byte count at the call, 32 for seals, MACs and symmetric keys, 33 for a
// compressed P-256 key. The error is already display text, so callers pass it on without fail().
template <size_t N>
std::expected<ByteArray<N>, std::string> hex_field(const std::string& text) {
  return decode_hex_field<N>(text);
}

// {"ok":true,"snapshot":{...}} after a change, or the snapshot's error.
Result snapshot_response(const FederatedEpochAuthority& a) {
  auto snap = snapshot_json(a);
  if (!snap) return std::unexpected(std::move(snap.error()));
  json::Writer w;
  w.begin_object().key("ok").boolean(true).key("snapshot").raw(*snap).end_object();
  return w.take();
}

// The members are written in alphabetical order here and in the other replies, which is why "ok"
// sometimes lands in the middle. Keep that order when adding one, so that the reply text stays
// predictable.
Result settlement_response(const FederatedEpochAuthority& a, const Settlement& s) {
  auto snap = snapshot_json(a);
  if (!snap) return std::unexpected(std::move(snap.error()));
  json::Writer w;
  w.begin_object().key("ok").boolean(true).key("settlement");
  write_settlement(w, s);
  w.key("snapshot").raw(*snap).end_object();
  return w.take();
}

Result do_init(AuthoritySlot& slot, const Request& q) {
  // Tested before anything is decoded or opened, so a second Init leaves the running authority and
  // its journal alone.
  if (slot) return std::unexpected(std::string("ALREADY_INITIALIZED"));
  auto seal = hex_field<32>(q.epoch_seal_hex);
  if (!seal) return std::unexpected(seal.error());
  auto key = hex_field<32>(q.lease_key_hex.str());
  if (!key) return std::unexpected(key.error());
  WipeGuard wipe_key(key->data(), key->size());
  // Stays null when the request has no tdx_policy; the authority is then opened without an
  // admission policy, and do_enroll skips reading the bundle file.
  std::shared_ptr<const TdxAdmissionPolicy> policy;
  if (q.tdx_policy) {
    auto built = build_policy(*q.tdx_policy);
    if (!built) return std::unexpected(std::move(built.error()));
    policy = std::move(*built);
  }
  FederatedEpochAuthority::Params params{*seal, q.global_cap, q.expiry_ns, *key, std::move(policy), q.journal_path};
  // The lease key was copied into params, so this copy needs its own guard beside the one on the
  // decoded key. Both last until the function returns, on the error paths too.
  WipeGuard wipe_params(params.lease_key.data(), params.lease_key.size());
  auto authority = FederatedEpochAuthority::open_inner(std::move(params));
  if (!authority) return fail(authority.error());
  auto response = snapshot_response(**authority);
  if (!response) return response;  // the new authority is dropped; the slot stays empty
  slot = std::move(*authority);
  return response;
}

// With no node enrolled the reply is {"nodes":[],"ok":true}, not an error.
Result do_enrolled_nodes(const FederatedEpochAuthority& a) {
  auto nodes = a.enrolled_nodes();
  if (!nodes) return fail(nodes.error());
  json::Writer w;
  w.begin_object().key("nodes").begin_array();
  for (const EnrolledNode& n : *nodes) write_enrolled_node(w, n);
  w.end_array().key("ok").boolean(true).end_object();
  return w.take();
}

// Mints first, then asks how the node reports, because the reply hands over the lease together
// with the key the node needs to report on it.
Result do_mint(FederatedEpochAuthority& a, const Request& q) {
  auto lease = a.mint_remote_lease(q.node_id, q.amount, q.now_ns);
  if (!lease) return fail(lease.error());
  auto asymmetric = a.node_uses_asymmetric_reporting(q.node_id);
  if (!asymmetric) return fail(asymmetric.error());
  auto snap = snapshot_json(a);
  if (!snap) return std::unexpected(std::move(snap.error()));
  json::Writer w;
  w.begin_object().key("lease");
  write_wire_lease(w, *lease);
  w.key("node_report_key_hex");
  // A node with asymmetric reporting gets no shared key. The member is still written, as null, so
  // the reply has the same members in both cases.
  if (*asymmetric) {
    w.null();
  } else {
    Secret<32> key(a.node_report_key(q.node_id));
    w.hex(key.get());
  }
  w.key("ok").boolean(true).key("snapshot").raw(*snap).end_object();
  return w.take();
}

// Takes the authority as const and judges the lease at the request's own now_ns. Nothing is
// changed, so the reply is a fixed text without a snapshot.
Result do_verify(const FederatedEpochAuthority& a, const Request& q) {
  auto lease = lease_from_record(q.lease, HexTexts::kField);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto r = a.verify_remote_lease(*lease, q.now_ns);
  if (!r) return fail(r.error());
  return std::string("{\"ok\":true}");
}

// Works from the request alone: the key is the node_report_key_hex that a mint reply carries. It
// is decoded before the lease, so when both are malformed the key's error is the one returned.
Result do_sign(const Request& q) {
  auto key = hex_field<32>(q.node_report_key_hex.str());
  if (!key) return std::unexpected(key.error());
  WipeGuard wipe_key(key->data(), key->size());
  auto lease = lease_from_record(q.lease, HexTexts::kField);
  if (!lease) return std::unexpected(std::move(lease.error()));
  TerminalReport report = sign_terminal_report(*key, *lease, q.balances);
  json::Writer w;
  w.begin_object().key("ok").boolean(true).key("report");
  write_wire_report(w, report);
  w.end_object();
  return w.take();
}

Result do_reconcile(FederatedEpochAuthority& a, const Request& q) {
  auto seal = hex_field<32>(q.report.epoch_seal_hex);
  if (!seal) return std::unexpected(seal.error());
  auto mac = hex_field<32>(q.report.report_hmac_hex);
  if (!mac) return std::unexpected(mac.error());
  // Filled by position, so the values must follow the field order of TerminalReport. Only the seal
  // and the MAC are decoded here; ids, cap and balances go to the authority as received, and it
  // decides whether they match.
  TerminalReport report{*seal, *mac, q.report.lease_id, q.report.node_id, q.report.lease_cap, q.report.balances};
  auto settlement = a.reconcile_signed_report(report);
  if (!settlement) return fail(settlement.error());
  return settlement_response(a, *settlement);
}

Result do_reconcile_attested(FederatedEpochAuthority& a, const Request& q) {
  auto report = attested_report_from_record(q.attested_report, HexTexts::kField);
  if (!report) return std::unexpected(std::move(report.error()));
  auto settlement = a.reconcile_attested_report(*report, q.witness_bundle);
  if (!settlement) return fail(settlement.error());
  return settlement_response(a, *settlement);
}

// "enroll_node" and "enroll_node_p256": the quote comes from a captured
// report bundle file, read and decoded before the authority is called so a
// bad file leaves the pending challenge in place. Without an admission
// policy the authority refuses whatever the quote, so the file is not read:
// the authority is asked with an empty quote and gives that refusal.
Result do_enroll(FederatedEpochAuthority& a, const Request& q) {
  const bool p256 = q.op == Op::EnrollNodeP256;
  // Exactly one of the two is filled, chosen by p256, and the enroll call below dereferences the
  // one chosen by the same flag. Keep both choices on that flag: reading the empty optional would
  // be undefined behaviour.
  std::optional<ByteArray<32>> key32;
  std::optional<ByteArray<33>> key33;
  if (p256) {
    auto k = hex_field<33>(q.p256_pubkey_compressed_hex);
    if (!k) return std::unexpected(k.error());
    key33 = *k;
  } else {
    auto k = hex_field<32>(q.node_pubkey_hex);
    if (!k) return std::unexpected(k.error());
    key32 = *k;
  }
  Bytes quote;
  if (a.has_tdx_policy()) {
    // The read is bounded by kMaxTsmBundleFileBytes, and the two prefixes tell a file that could
    // not be read from one that could not be parsed.
    auto content = read_file_up_to(q.tsm_bundle_path, kMaxTsmBundleFileBytes);
    if (!content) return std::unexpected("READ_TSM_BUNDLE: " + content.error().to_string());
    auto bundle = parse_tsm_report_bundle(*content);
    if (!bundle) return std::unexpected("PARSE_TSM_BUNDLE: " + bundle.error());
    quote = std::move(bundle->outblob);
  }
  auto node = p256 ? a.enroll_attested_node_p256(q.node_id, *key33, quote, q.now_unix_secs)
                   : a.enroll_attested_node(q.node_id, *key32, quote, q.now_unix_secs);
  if (!node) return fail(node.error());
  auto snap = snapshot_json(a);
  if (!snap) return std::unexpected(std::move(snap.error()));
  json::Writer w;
  w.begin_object().key("enrolled");
  write_enrolled_node(w, *node);
  w.key("ok").boolean(true).key("snapshot").raw(*snap).end_object();
  return w.take();
}

Result do_forfeit(FederatedEpochAuthority& a, const Request& q) {
  auto r = a.forfeit_unreachable_lease(q.lease_id);
  if (!r) return fail(r.error());
  return snapshot_response(a);
}

Result do_issue_challenge(FederatedEpochAuthority& a, const Request& q) {
  // Both calls give a challenge for the node and share one reply form; the flag only selects which
  // of them produces it.
  auto challenge = q.bind_epoch_seal ? a.stage_epoch_seal_challenge(q.node_id) : a.issue_enrollment_challenge(q.node_id);
  if (!challenge) return fail(challenge.error());
  json::Writer w;
  w.begin_object().key("challenge_hex").hex(*challenge).key("node_id").u64(q.node_id).key("ok").boolean(true).end_object();
  return w.take();
}

}  // namespace

std::expected<std::string, std::string> handle(AuthoritySlot& slot, const Request& q) {
  if (q.op == Op::Init) return do_init(slot, q);
  if (q.op == Op::SignReport) return do_sign(q);
  // The two tests above must come first: Init expects an empty slot, and signing uses none. A
  // MintLease sent before Init stops here.
  if (!slot) return std::unexpected(std::string("NOT_INITIALIZED"));
  FederatedEpochAuthority& a = *slot;
  switch (q.op) {
    case Op::Snapshot: return snapshot_response(a);
    case Op::EnrolledNodes: return do_enrolled_nodes(a);
    case Op::MintLease: return do_mint(a, q);
    case Op::VerifyLease: return do_verify(a, q);
    case Op::ReconcileReport: return do_reconcile(a, q);
    case Op::ForfeitLease: return do_forfeit(a, q);
    case Op::IssueChallenge: return do_issue_challenge(a, q);
    case Op::ReconcileAttestedReport: return do_reconcile_attested(a, q);
    case Op::EnrollNode:
    case Op::EnrollNodeP256: return do_enroll(a, q);
    // Listed although handled above, so that the switch names every operation without a default
    // and the compiler can warn when a new one is not dispatched.
    case Op::Init:
    case Op::SignReport: break;
  }
  return std::unexpected(std::string("NOT_INITIALIZED"));  // unreachable: every op is dispatched above
}

}  // namespace vy::daemon
