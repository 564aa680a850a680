// The witness's rules for a tip request: who may move it (the coordinator's
// signature), and where to (never backwards, one head MAC per sequence
// number, one epoch). The record itself is the store's.
#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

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
std::expected<ByteArray<33>, std::string_view> signing_coordinator(WitnessServerState& state,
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
  auto verifying = state.coordinator_key_cache.get(*key);
  if (!verifying) return std::unexpected("invalid coordinator key");
  if (!p256::signature_in_range(*sig) ||
      !verifying->verify(coordinator_advance_msg(seal, advance.wal_seq, mac, nonce), *sig))
    return std::unexpected("bad coordinator signature");
  return *key;
}

}  // namespace

namespace {

// One request after the checks that need no lock: its decoded members and,
// for an advance, the coordinator that signed it; or its refusal.
struct Checked {
  std::optional<std::string> refusal;
  const AdvanceTip* advance = nullptr;
  ByteArray<32> seal{};
  ByteArray<32> mac{};
  ByteArray<32> nonce{};
  std::string_view nonce_hex;
  std::optional<ByteArray<33>> coordinator;
};

Checked check_request(WitnessServerState& state, const WitnessInnerRequest& request) {
  Checked c;
  c.advance = std::get_if<AdvanceTip>(&request);
  const std::string& seal_hex = c.advance ? c.advance->epoch_seal_hex : std::get<QueryTip>(request).epoch_seal_hex;
  c.nonce_hex = c.advance ? c.advance->rpc_nonce_hex : std::get<QueryTip>(request).rpc_nonce_hex;

  // The members are decoded first, in the order they are listed, so a
  // malformed request is told as such whoever sent it.
  auto seal = decode_hex_fixed<32>(seal_hex);
  if (!seal) {
    c.refusal = refuse(state, R::kBadFrame, "INVALID_EPOCH_SEAL");
    return c;
  }
  c.seal = *seal;
  if (c.advance) {
    auto mac = decode_hex_fixed<32>(c.advance->head_mac_hex);
    if (!mac) {
      c.refusal = refuse(state, R::kBadFrame, "INVALID_HEAD_MAC");
      return c;
    }
    c.mac = *mac;
  }
  auto nonce = decode_hex_fixed<32>(c.nonce_hex);
  if (!nonce) {
    c.refusal = refuse(state, R::kBadFrame, "INVALID_RPC_NONCE");
    return c;
  }
  c.nonce = *nonce;

  // Only the coordinator moves the tip; anyone may read it.
  if (c.advance) {
    auto signer = signing_coordinator(state, *c.advance, c.seal, c.mac, c.nonce);
    if (!signer) {
      c.refusal = unauthenticated(state, signer.error());
      return c;
    }
    c.coordinator = *signer;
  }
  return c;
}

// The seal and tip rules for one checked request against `staged`, the
// record as the requests before it in the batch left it; an accepted
// change is made to `staged`. The refusal, or nothing for an answer with
// the tip `staged` then holds.
std::optional<std::string> apply_rules(WitnessServerState& state, const Checked& c, WitnessInner& staged,
                                       bool* changed) {
  const bool pinning = state.coordinator_keys.empty();
  if (c.coordinator && pinning && staged.coordinator_pubkey && *staged.coordinator_pubkey != *c.coordinator)
    return unauthenticated(state, "coordinator key not accepted");
  if (staged.epoch_seal && !ct_equal(*staged.epoch_seal, c.seal))
    return refuse(state, R::kEpochMismatch, "WITNESS_EPOCH_MISMATCH");
  if (!c.advance) return std::nullopt;

  const uint64_t proposed = c.advance->wal_seq;
  const uint64_t held_seq = staged.highest_wal_seq;
  if (proposed < held_seq)
    return refuse(state, R::kRollback,
                  str_cat("WAL_ROLLBACK_DETECTED: proposed seq ", proposed, " < witness seq ", held_seq));
  if (proposed == held_seq && held_seq != 0 && !ct_equal(c.mac, staged.head_mac))
    return refuse(state, R::kEquivocation, "WAL_EQUIVOCATION_DETECTED: head_mac mismatch at identical seq");
  // Without configured keys the first accepted signer is pinned, by the
  // same write that stores its tip (or by a write of its own on a record
  // bound before pins existed).
  const bool pin_now = pinning && !staged.coordinator_pubkey;
  if (proposed > held_seq || !staged.epoch_seal || pin_now) {
    staged.epoch_seal = c.seal;
    staged.highest_wal_seq = proposed;
    staged.head_mac = c.mac;
    // With configured keys nothing is pinned: the file keeps three members.
    staged.coordinator_pubkey = pinning ? c.coordinator : std::nullopt;
    *changed = true;
  }
  return std::nullopt;
}

std::string tip_answer(const WitnessServerState& state, const ByteArray<64>& sig, uint64_t seq,
                       const ByteArray<32>& mac, std::string_view nonce_hex) {
  json::Writer w;
  w.begin_object()
      .key("head_mac_hex")
      .hex(mac)
      .key("highest_wal_seq")
      .u64(seq)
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

}  // namespace

std::vector<std::string> handle_inner_witness_batch(WitnessServerState& state,
                                                    std::span<const WitnessInnerRequest> requests) {
  WitnessStats* stats = state.stats.get();
  std::vector<Checked> checked;
  checked.reserve(requests.size());
  for (const WitnessInnerRequest& request : requests) checked.push_back(check_request(state, request));

  // The tip each answer reports, and whether it (or the refusal) was judged
  // after a change of this batch, so rests on its write.
  struct Tip {
    uint64_t seq = 0;
    ByteArray<32> mac{};
    bool after_change = false;
  };
  std::vector<Tip> tips(requests.size());
  std::optional<std::string> store_error;
  {
    WitnessStore::Locked held = state.store->lock();
    WitnessInner staged = held.record();
    bool changed = false;
    for (size_t i = 0; i < checked.size(); ++i) {
      Checked& c = checked[i];
      if (c.refusal) continue;
      c.refusal = apply_rules(state, c, staged, &changed);
      tips[i] = Tip{staged.highest_wal_seq, staged.head_mac, changed};
    }
    // One durable write for every change of the batch, before any answer
    // that reports one of them leaves.
    if (changed) {
      const auto started = std::chrono::steady_clock::now();
      auto stored = held.replace(std::move(staged));
      if (stats) stats->persist_ns.observe(elapsed_ns(started));
      if (stored) {
        if (stats) stats->highest_wal_seq.store(held.record().highest_wal_seq, std::memory_order_relaxed);
      } else {
        store_error = std::move(stored.error());
      }
    }
  }

  std::vector<std::string> answers;
  answers.reserve(requests.size());
  for (size_t i = 0; i < checked.size(); ++i) {
    const Checked& c = checked[i];
    // A failed write leaves the record as it was: nothing judged against
    // the changes it was to store may be answered.
    if (store_error && tips[i].after_change) {
      answers.push_back(witness_refusal(*store_error));
      continue;
    }
    if (c.refusal) {
      answers.push_back(*c.refusal);
      continue;
    }
    auto signed_ack = state.signing_key.sign(quorum_ack_signing_msg(c.seal, tips[i].seq, tips[i].mac, c.nonce));
    if (!signed_ack) {
      answers.push_back(witness_refusal(signed_ack.error()));
      continue;
    }
    if (c.advance && stats) stats->advances_accepted.fetch_add(1, std::memory_order_relaxed);
    answers.push_back(tip_answer(state, *signed_ack, tips[i].seq, tips[i].mac, c.nonce_hex));
  }
  return answers;
}

std::string handle_inner_witness_req(WitnessServerState& state, const WitnessInnerRequest& request) {
  return std::move(handle_inner_witness_batch(state, std::span<const WitnessInnerRequest>(&request, 1)).front());
}

}  // namespace vy::quorum
