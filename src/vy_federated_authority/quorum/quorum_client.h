// The coordinator's side of the witness quorum: after each journaled change
// it has every witness advance to the new journal tip and counts the signed
// acknowledgements; at start-up it refuses a journal that is behind a
// witness or disagrees with one, which is how a restored or replaced journal
// is caught.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fault.h"
#include "base/p256.h"
#include "base/stats.h"
#include "vy_federated_authority/authority/tdx_policy.h"
#include "vy_federated_authority/quorum/witness_protocol.h"

namespace vy::quorum {

class WitnessAeadSession;

// What the quorum reports to monitoring, updated without locks. Commits are
// timed from the request to its outcome, failed ones included.
struct QuorumStats {
  explicit QuorumStats(size_t witness_count) : witnesses(witness_count) {}

  struct Witness {
    std::atomic<uint64_t> acks{0};
    std::atomic<uint64_t> acked_seq{0};  // highest tip acknowledged
  };
  // A valid ack of `wal_seq` by the witness at `index` (in the client's order).
  void note_ack(size_t index, uint64_t wal_seq);
  // Runs `commit` (returning an expected), timed and counted when `stats`
  // is there.
  template <typename F>
  static auto timed_commit(QuorumStats* stats, F&& commit) -> decltype(commit()) {
    if (!stats) return commit();
    const auto started = std::chrono::steady_clock::now();
    auto result = commit();
    stats->commit_ns.observe(elapsed_ns(started));
    if (!result) stats->commits_failed.fetch_add(1, std::memory_order_relaxed);
    return result;
  }

  std::vector<Witness> witnesses;
  AtomicHistogram commit_ns{kLatencyBucketsNs};
  std::atomic<uint64_t> commits_failed{0};
  // Pipelined requests whose tip was older than one already on its way to
  // the witnesses: sent in arrival order it would have reached a witness
  // after the newer one and been refused as a rollback.
  std::atomic<uint64_t> false_rollbacks_avoided{0};
  // Exceptions caught at the top of the pipeline's committer threads.
  FaultLog committer_faults;
};

// Why a commit failed: the code it is counted under and the text reported.
// The code is the failure's own name: "QUORUM_COMMIT_FAILED", or the name a
// witness gave its refusal ("WAL_ROLLBACK_DETECTED") where the text puts
// the witness's address first.
struct QuorumFailure {
  std::string code;
  std::string text;
};

// One witness's answer to an AdvanceTip over an open session.
struct WitnessAdvance {
  enum class Kind {
    Ack,          // a valid signed ack of exactly the tip sent
    Refused,      // counted as this witness's error: "{addr}: {text}"
    SessionLost,  // the exchange failed: "{addr}: {text}"; the session is unusable
    Stop,         // rollback or equivocation ("{addr}: {text}"), or no randomness: the commit fails at once
  };
  Kind kind = Kind::Refused;
  std::string text;  // the full text, address prefixed where the commit reports it so
  std::string code;  // the name of the failure, without the address
};

// Sends one AdvanceTip with a fresh rpc nonce, signed with the
// coordinator's witness key, and judges the answer.
WitnessAdvance advance_witness(WitnessAeadSession& session, const std::string& addr,
                               const p256::SigningKey& coordinator_key, const ByteArray<32>& epoch_seal,
                               uint64_t wal_seq, const ByteArray<32>& head_mac);

// The halves of advance_witness, for advances kept outstanding on one
// session. send_advance gives the rpc nonce sent, or the outcome to report
// when nothing could be sent; judge_advance reads the answer to it (or the
// failure to receive one).
std::expected<ByteArray<32>, WitnessAdvance> send_advance(WitnessAeadSession& session, const std::string& addr,
                                                          const p256::SigningKey& coordinator_key,
                                                          const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                          const ByteArray<32>& head_mac);
WitnessAdvance judge_advance(std::expected<WitnessAnswer, std::string> answer, const p256::PublicKey& witness_key,
                             const std::string& addr, const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                             const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce);

// The coordinator's witness key for one epoch: derived from the lease key
// and the epoch seal, so it is the same after every restart and needs no
// file of its own. The error is "COORDINATOR_WITNESS_KEY_FAILED".
std::expected<p256::SigningKey, std::string> derive_coordinator_witness_key(const ByteArray<32>& lease_key,
                                                                           const ByteArray<32>& epoch_seal);

// A witness's tip as it answered a query.
struct WitnessTip {
  std::string addr;
  uint64_t wal_seq = 0;
};

// The start-up comparison's outcome: the witnesses whose tips the local
// journal passed through, and each other witness's error ("{addr}: {text}").
struct ContinuityCheck {
  std::vector<WitnessTip> agreeing;
  std::vector<std::string> errors;
};

class QuorumClient {
 public:
  // Error: "QUORUM_INVALID_THRESHOLD" when required_acks is 0 or more than
  // the number of witnesses. With `stats` (one entry per witness, in list
  // order) acks and commits are counted there, by this client and by any
  // pipeline built on it.
  // Every advance is signed with `coordinator_key`.
  static std::expected<std::shared_ptr<QuorumClient>, std::string> create(
      std::vector<std::string> witnesses, size_t required_acks,
      std::shared_ptr<const p256::SigningKey> coordinator_key,
      std::shared_ptr<const TdxAdmissionPolicy> tdx_policy = nullptr, std::shared_ptr<QuorumStats> stats = nullptr);

  // Advances every witness, in order, to (wal_seq, head_mac) and returns the
  // number of valid acks. Errors: "{addr}: {text}" at once when a witness
  // reports a rollback or equivocation, the random source's text, or
  // "QUORUM_COMMIT_FAILED ({acks}/{required}): {errors joined by "; "}".
  std::expected<size_t, QuorumFailure> commit_tip(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                  const ByteArray<32>& head_mac);

  // Checks a tip answer: its key is the session's and its signature covers
  // exactly the expected tip and nonce.
  static std::expected<void, std::string> verify_ack_signature(const ByteArray<33>& witness_key,
                                                               const WitnessAnswer& answer,
                                                               const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                               const ByteArray<32>& head_mac,
                                                               const ByteArray<32>& rpc_nonce);
  // The same with the witness key parsed already (a session's), which
  // spares the point decompression on every ack.
  static std::expected<void, std::string> verify_ack_signature(const p256::PublicKey& witness_key,
                                                               const WitnessAnswer& answer,
                                                               const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                               const ByteArray<32>& head_mac,
                                                               const ByteArray<32>& rpc_nonce);

  // The local journal's head MAC when it held `wal_seq` records (the MAC of
  // record wal_seq - 1), or the error reading it.
  using LocalHeadMacAt = std::function<std::expected<ByteArray<32>, std::string>(uint64_t wal_seq)>;

  // The start-up comparison alone: every witness is asked for its tip
  // (QueryTip) and none is moved. Errors: "WAL_ROLLBACK_DETECTED: ...",
  // the local journal's error, the random source's text, or
  // "QUORUM_STARTUP_UNAVAILABLE ({good}/{required}): {errors joined by "; "}".
  std::expected<ContinuityCheck, std::string> check_continuity(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                               const ByteArray<32>& head_mac, uint64_t now_unix_secs,
                                                               const LocalHeadMacAt& local_head_mac_at);

  // The start-up check of the local journal tip against every witness
  // (check_continuity), then a commit of that tip so lagging witnesses catch
  // up. A witness behind
  // the local tip must hold a tip the local journal passed through: a
  // journal restored from a backup and grown without the witnesses is a
  // fork, caught by comparing the local MAC at the witness's tip.
  std::expected<void, std::string> verify_startup_continuity(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                             const ByteArray<32>& head_mac,
                                                             uint64_t now_unix_secs,
                                                             const LocalHeadMacAt& local_head_mac_at);

  // Opens a session for a commit: a witness is asked for its quote (under a
  // policy) until its key is pinned, and pinned on its first success.
  std::expected<WitnessAeadSession, std::string> connect_for_commit(const std::string& addr,
                                                                    uint64_t now_unix_secs);

  // The commit's result from its counts: the acks, or
  // "QUORUM_COMMIT_FAILED ({acks}/{required}): {errors joined by "; "}".
  std::expected<size_t, QuorumFailure> acks_or_failure(size_t acks, const std::vector<std::string>& errors) const;

  const std::vector<std::string>& witnesses() const { return witnesses_; }
  size_t required_acks() const { return required_acks_; }
  const p256::SigningKey& coordinator_key() const { return *coordinator_key_; }
  std::optional<ByteArray<33>> pinned_key(const std::string& addr) const;
  // Null when nothing is counted.
  QuorumStats* stats() const { return stats_.get(); }

 private:
  QuorumClient(std::vector<std::string> witnesses, size_t required_acks,
               std::shared_ptr<const p256::SigningKey> coordinator_key,
               std::shared_ptr<const TdxAdmissionPolicy> tdx_policy, std::shared_ptr<QuorumStats> stats)
      : witnesses_(std::move(witnesses)),
        required_acks_(required_acks),
        coordinator_key_(std::move(coordinator_key)),
        tdx_policy_(std::move(tdx_policy)),
        stats_(std::move(stats)) {}

  void pin(const std::string& addr, const ByteArray<33>& key);
  std::expected<size_t, QuorumFailure> commit_one_by_one(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                         const ByteArray<32>& head_mac);

  const std::vector<std::string> witnesses_;
  const size_t required_acks_;
  const std::shared_ptr<const p256::SigningKey> coordinator_key_;
  const std::shared_ptr<const TdxAdmissionPolicy> tdx_policy_;
  const std::shared_ptr<QuorumStats> stats_;
  // Locked only around single lookups and inserts, never across traffic.
  mutable std::mutex pinned_mu_;
  std::map<std::string, ByteArray<33>> pinned_keys_;
};

}  // namespace vy::quorum
