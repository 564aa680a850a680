// The witness's rules for a tip request: who may move it (the coordinator's
// signature), and where to (never backwards, one head MAC per sequence
// number, one epoch). The record itself is the store's.
#include <algorithm>
#include <chrono>

#include "base/hex.h"
#include "base/json.h"
#include "base/secure.h"
#include "base/str.h"
#include "vy_federated_authority/quorum/witness_server.h"
#include "vy_federated_authority/quorum/witness_store.h"

namespace vy::quorum {
namespace {

using R = WitnessStats::Refusal;

std::string refuse(WitnessServerState& state, R why, std::string_view text) {
  if (state.stats) state.stats->refuse(why);
  return witness_refusal(text);
}

std::string unauthenticated(WitnessServerState& state, std::string_view reason) {
  return refuse(state, R::kUnauthenticated, str_cat("WITNESS_ADVANCE_UNAUTHENTICATED: ", reason));
}

// The coordinator key that signed `advance`, when its signature over the
// decoded tip verifies and (with configured keys) the key is one of them;
// else the reason for the refusal. Whether a pinned key matches is decided
// under the store's lock.
std::expected<ByteArray<33>, std::string_view> signing_coordinator(const WitnessServerState& state,
                                                                   const AdvanceTip& advance,
                                                                   const ByteArray<32>& seal,
                                                                   const ByteArray<32>& mac,
                                                                   const ByteArray<32>& nonce) {
  if (!advance.coordinator_pubkey_hex || !advance.coordinator_sig_hex) return std::unexpected("unsigned advance");
  auto key = decode_hex_fixed<33>(*advance.coordinator_pubkey_hex);
  if (!key) return std::unexpected("malformed coordinator key");
  auto sig = decode_hex_fixed<64>(*advance.coordinator_sig_hex);
  if (!sig) return std::unexpected("malformed coordinator signature");
  const auto& accepted = state.coordinator_keys;
  if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), *key) == accepted.end())
    return std::unexpected("coordinator key not accepted");
  auto verifying = p256::PublicKey::from_compressed(*key);
  if (!verifying) return std::unexpected("invalid coordinator key");
  if (!p256::signature_in_range(*sig) ||
      !verifying->verify(coordinator_advance_msg(seal, advance.wal_seq, mac, nonce), *sig))
    return std::unexpected("bad coordinator signature");
  return *key;
}

}  // namespace

std::string handle_inner_witness_req(WitnessServerState& state, const WitnessInnerRequest& request) {
  WitnessStats* stats = state.stats.get();
  const AdvanceTip* advance = std::get_if<AdvanceTip>(&request);
  const std::string& seal_hex = advance ? advance->epoch_seal_hex : std::get<QueryTip>(request).epoch_seal_hex;
  const std::string& nonce_hex = advance ? advance->rpc_nonce_hex : std::get<QueryTip>(request).rpc_nonce_hex;

  // The members are decoded first, in the order they are listed, so a
  // malformed request is told as such whoever sent it.
  auto seal = decode_hex_fixed<32>(seal_hex);
  if (!seal) return refuse(state, R::kBadFrame, "INVALID_EPOCH_SEAL");
  ByteArray<32> proposed_mac{};
  if (advance) {
    auto mac = decode_hex_fixed<32>(advance->head_mac_hex);
    if (!mac) return refuse(state, R::kBadFrame, "INVALID_HEAD_MAC");
    proposed_mac = *mac;
  }
  auto nonce = decode_hex_fixed<32>(nonce_hex);
  if (!nonce) return refuse(state, R::kBadFrame, "INVALID_RPC_NONCE");

  // Only the coordinator moves the tip; anyone may read it.
  std::optional<ByteArray<33>> coordinator;
  if (advance) {
    auto signer = signing_coordinator(state, *advance, *seal, proposed_mac, *nonce);
    if (!signer) return unauthenticated(state, signer.error());
    coordinator = *signer;
  }

  WitnessStore::Locked held = state.store->lock();
  const WitnessInner& inner = held.record();
  const bool pinning = state.coordinator_keys.empty();
  if (coordinator && pinning && inner.coordinator_pubkey && *inner.coordinator_pubkey != *coordinator)
    return unauthenticated(state, "coordinator key not accepted");
  if (inner.epoch_seal && !ct_equal(*inner.epoch_seal, *seal))
    return refuse(state, R::kEpochMismatch, "WITNESS_EPOCH_MISMATCH");

  if (advance) {
    const uint64_t proposed = advance->wal_seq;
    const uint64_t held_seq = inner.highest_wal_seq;
    if (proposed < held_seq)
      return refuse(state, R::kRollback,
                    str_cat("WAL_ROLLBACK_DETECTED: proposed seq ", proposed, " < witness seq ", held_seq));
    if (proposed == held_seq && held_seq != 0 && !ct_equal(proposed_mac, inner.head_mac))
      return refuse(state, R::kEquivocation, "WAL_EQUIVOCATION_DETECTED: head_mac mismatch at identical seq");
    // Without configured keys the first accepted signer is pinned, by the
    // same write that stores its tip (or by a write of its own on a record
    // bound before pins existed).
    const bool pin_now = pinning && !inner.coordinator_pubkey;
    if (proposed > held_seq || !inner.epoch_seal || pin_now) {
      WitnessInner next = inner;
      next.epoch_seal = *seal;
      next.highest_wal_seq = proposed;
      next.head_mac = proposed_mac;
      // With configured keys nothing is pinned: the file keeps three members.
      next.coordinator_pubkey = pinning ? coordinator : std::nullopt;
      const auto started = std::chrono::steady_clock::now();
      auto stored = held.replace(std::move(next));
      if (stats) stats->persist_ns.observe(elapsed_ns(started));
      if (!stored) return witness_refusal(stored.error());
      if (stats) stats->highest_wal_seq.store(inner.highest_wal_seq, std::memory_order_relaxed);
    }
  }

  auto signed_ack =
      state.signing_key.sign(quorum_ack_signing_msg(*seal, inner.highest_wal_seq, inner.head_mac, *nonce));
  if (!signed_ack) return witness_refusal(signed_ack.error());
  const ByteArray<64> sig = *signed_ack;
  if (advance && stats) stats->advances_accepted.fetch_add(1, std::memory_order_relaxed);
  json::Writer w;
  w.begin_object()
      .key("head_mac_hex")
      .hex(inner.head_mac)
      .key("highest_wal_seq")
      .u64(inner.highest_wal_seq)
      .key("ok")
      .boolean(true)
      .key("pubkey_compressed_hex")
      .hex(state.pubkey_compressed)
      .key("rpc_nonce_hex")
      .string(nonce_hex)
      .key("sig_hex")
      .hex(sig)
      .key("witness_id")
      .string(state.witness_id)
      .end_object();
  return w.take();
}

}  // namespace vy::quorum
