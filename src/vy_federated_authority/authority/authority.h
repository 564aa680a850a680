// The epoch authority: the ledger of one epoch, its open leases, pending
// challenges and enrolled nodes, behind one mutex, optionally journaled.
//
// Every operation that touches the state runs in a locked frame that fails
// closed: once an operation has been aborted by an exception inside the
// frame, or a journal append has failed, every later locked operation
// answers Poisoned until the authority is reopened from its journal. The
// first cause is kept for diagnostics (poison_cause); clients only ever see
// Poisoned.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secure.h"
#include "base/writable_file.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/types/enrolled_node.h"
#include "vy_federated_authority/types/federated_error.h"
#include "vy_federated_authority/journal/journal.h"
#include "vy_federated_authority/authority/lease.h"
#include "vy_federated_authority/authority/pending_challenges.h"
#include "vy_federated_authority/journal/wal_event.h"
#include "vy_v2_accounting/ledger.h"

namespace vy {

struct TdxAdmissionPolicy;
struct ProofBundle;
namespace testing {
struct AuthorityPeer;  // tests' access to the state and the seams between steps
}

struct FederatedState {
  uint64_t next_lease_id = 1;
  uint64_t next_challenge_seq = 1;
  accounting::CoordinatorLedger ledger;
  std::map<uint64_t, ActiveLease> active_leases;
  PendingChallenges pending_challenges;
  std::map<uint64_t, EnrolledNode> enrolled_nodes;
  std::optional<CoordinatorJournal> journal;
  bool journal_failed = false;
};

template <typename T>
using FedResult = std::expected<T, FederatedError>;

// What the authority reports to monitoring. Attached only where someone
// reads it (listen mode); counts only changes that were made durable.
struct AuthorityStats {
  std::atomic<uint64_t> leases_minted{0};
  std::atomic<uint64_t> leases_reconciled_mac{0};
  std::atomic<uint64_t> leases_reconciled_attested{0};
  std::atomic<uint64_t> leases_forfeited{0};
  std::atomic<uint64_t> enrollments_accepted{0};
  std::array<std::atomic<uint64_t>, kFederatedErrorKinds> enrollments_refused{};  // by error kind
  JournalStats journal;
};

// What every snapshot shows of the ledger.
struct LedgerReadings {
  CoordinatorBalances balances;
  uint64_t active_lease_count = 0;
  bool is_conserved = false;
};

// One look at the ledger and the journal tip, taken in a single locked
// section: the balances, the counts and the tip all describe the same
// moment, and when the section also made a change, that moment is just
// after it.
struct AuthorityReading {
  LedgerReadings ledger;
  uint64_t enrolled_node_count = 0;
  uint64_t wal_seq = 0;       // records in the journal; 0 without one
  ByteArray<32> head_mac{};   // MAC of the last record; zeros without a journal
};

class FederatedEpochAuthority {
 public:
  // Opening parameters shared by every way of creating an authority.
  struct Params {
    ByteArray<32> epoch_seal{};
    uint64_t global_cap = 0;
    uint64_t expiry_ns = 0;
    ByteArray<32> lease_key{};
    std::shared_ptr<const TdxAdmissionPolicy> tdx_policy;  // null: no policy
    std::optional<std::string> journal_path;
    FileEnv* file_env = nullptr;  // where the journal writes through; null: the operating system
  };

  // `new`: no policy, no journal.
  static FedResult<std::shared_ptr<FederatedEpochAuthority>> create(const ByteArray<32>& epoch_seal,
                                                                    uint64_t global_cap, uint64_t expiry_ns,
                                                                    const ByteArray<32>& lease_key);
  static FedResult<std::shared_ptr<FederatedEpochAuthority>> new_with_tdx_policy(
      const ByteArray<32>& epoch_seal, uint64_t global_cap, uint64_t expiry_ns, const ByteArray<32>& lease_key,
      std::shared_ptr<const TdxAdmissionPolicy> policy);
  static FedResult<std::shared_ptr<FederatedEpochAuthority>> open_with_journal(
      const ByteArray<32>& epoch_seal, uint64_t global_cap, uint64_t expiry_ns, const ByteArray<32>& lease_key,
      std::shared_ptr<const TdxAdmissionPolicy> policy, const std::string& journal_path);
  // The shared procedure behind the three above.
  static FedResult<std::shared_ptr<FederatedEpochAuthority>> open_inner(Params params);
  // An authority rebuilt from the events of a journal read elsewhere (the
  // operator's journal tool), holding no journal: the parameters are checked
  // and the events replayed exactly as when opening from the journal.
  // `params.journal_path` is ignored.
  static FedResult<std::shared_ptr<FederatedEpochAuthority>> replay_events(Params params,
                                                                          const std::vector<WalEvent>& events);

  FederatedEpochAuthority(const FederatedEpochAuthority&) = delete;
  FederatedEpochAuthority& operator=(const FederatedEpochAuthority&) = delete;

  // Read-only epoch values (no lock).
  const ByteArray<32>& epoch_seal() const { return epoch_seal_; }
  // Fresh random bytes drawn when this authority was opened and mixed into
  // what it hands to unauthenticated peers (challenges, session nonces), so
  // that nothing issued by an earlier process, which restarted its counters,
  // is ever issued or accepted again. Not secret.
  const ByteArray<32>& instance_nonce() const { return instance_nonce_; }
  uint64_t expiry_ns() const { return expiry_ns_; }
  bool has_tdx_policy() const { return tdx_policy_ != nullptr; }
  const TdxAdmissionPolicy* tdx_policy() const { return tdx_policy_.get(); }

  // Locked reads.
  FedResult<bool> is_conserved() const;
  FedResult<CoordinatorBalances> balances() const;
  FedResult<uint64_t> active_lease_count() const;
  // balances, active_lease_count and is_conserved, read together.
  FedResult<LedgerReadings> ledger_readings() const;
  // The ledger and the journal tip, read together; the answer waits, once,
  // until everything it saw is durable.
  FedResult<AuthorityReading> reading() const;
  FedResult<std::vector<EnrolledNode>> enrolled_nodes() const;
  FedResult<uint64_t> enrolled_node_count() const;
  FedResult<std::optional<ByteArray<33>>> node_p256_verifying_key(uint64_t node_id) const;
  FedResult<bool> node_uses_asymmetric_reporting(uint64_t node_id) const;
  // (next journal sequence, MAC of the last record); (0, zeros) without a journal.
  FedResult<std::pair<uint64_t, ByteArray<32>>> wal_tip() const;
  // The journal's head MAC when it held `wal_seq` records
  // (CoordinatorJournal::head_mac_at); zeros for 0 without a journal.
  FedResult<ByteArray<32>> wal_head_mac_at(uint64_t wal_seq) const;

  // Leases. The changes that take an `AuthorityReading*` fill it, when given
  // and the change succeeds, in the locked section that made the change; a
  // request that answers with a snapshot and commits the tip to witnesses
  // then takes the lock and waits for the journal once.
  FedResult<RemoteLease> mint_remote_lease(uint64_t node_id, uint64_t amount, uint64_t now_ns,
                                           AuthorityReading* reading = nullptr);
  FedResult<void> verify_remote_lease(const RemoteLease& lease, uint64_t now_ns) const;
  FedResult<Settlement> reconcile_signed_report(const TerminalReport& report);
  // Closes a P-256 node's lease with an ECDSA-signed report backed by a
  // proof bundle. The signature and bundle are checked without the state
  // lock; the lease and node checks are repeated under it before settling.
  FedResult<Settlement> reconcile_attested_report(const AttestedReport& report, const ProofBundle& bundle,
                                                  AuthorityReading* reading = nullptr);
  FedResult<void> forfeit_unreachable_lease(uint64_t lease_id);
  FedResult<std::vector<uint64_t>> forfeit_expired_leases(uint64_t now_ns, AuthorityReading* reading = nullptr);

  // Enrollment challenges (need an admission policy). Pending challenges
  // are kept in memory only (PendingChallenges); nothing is journaled.
  FedResult<ByteArray<32>> issue_enrollment_challenge(uint64_t node_id);
  FedResult<ByteArray<32>> stage_epoch_seal_challenge(uint64_t node_id);
  // Enrollment by TDX quote. The challenge is consumed under the lock; the
  // quote is verified without it; the node is recorded under it again, and
  // only then is anything journaled (the consumption and the node).
  FedResult<EnrolledNode> enroll_attested_node(uint64_t node_id, const ByteArray<32>& node_pubkey, ByteView quote,
                                               uint64_t now_unix_secs);
  FedResult<EnrolledNode> enroll_attested_node_p256(uint64_t node_id, const ByteArray<33>& p256_key, ByteView quote,
                                                    uint64_t now_unix_secs, AuthorityReading* reading = nullptr);
  FedResult<EnrolledNode> enroll_inner(uint64_t node_id, const ByteArray<32>& node_pubkey,
                                       const std::optional<ByteArray<33>>& p256_key, ByteView quote,
                                       uint64_t now_unix_secs, AuthorityReading* reading = nullptr);

  // On (the default): journal flushes are shared between concurrent
  // operations. Off: each record is flushed by its own append, under the lock.
  void set_commit_pipeline(bool on) { commit_pipeline_.store(on, std::memory_order_relaxed); }
  bool commit_pipeline() const { return commit_pipeline_.load(std::memory_order_relaxed); }

  // Counts from now on go to `stats` (null: nowhere), journal included. Set
  // before the authority is shared between threads.
  void set_stats(std::shared_ptr<AuthorityStats> stats);

  // Needs no lock; works for any node id.
  ByteArray<32> node_report_key(uint64_t node_id) const;

  // Why the authority is poisoned ("exception: <what>", "journal append
  // failed: <error>", "journal flush failed: <error>"), or nothing while it
  // is healthy.
  std::optional<std::string> poison_cause() const;

 private:
  friend struct testing::AuthorityPeer;

  FederatedEpochAuthority(Params& params, FederatedState state, const ByteArray<32>& instance_nonce);

  // The common frame: lock, refuse when poisoned or after a journal failure,
  // run `f`, and poison the state if `f` throws. With a journal, the answer
  // waits (after the lock is released) until every record written up to the
  // end of `f` is on stable storage: changes are applied in memory in
  // journal order under the lock, but no caller sees one before it is
  // durable. A failed flush poisons the state; it fails the call with the
  // journal's error when the call wrote a record itself, Poisoned otherwise.
  // With `reading`, a successful `f` is followed, still under the lock, by
  // a reading of the state it left.
  template <typename F>
  auto locked(F&& f, AuthorityReading* reading = nullptr) const -> decltype(f(std::declval<FederatedState&>()));
  static AuthorityReading read_state(const FederatedState& s);

  using LeaseIter = std::map<uint64_t, ActiveLease>::iterator;
  // Closing a lease: ledger arithmetic, journal, then the maps.
  FedResult<Settlement> settle_lease(FederatedState& s, LeaseIter it, const NodeBalances& balances) const;
  FedResult<void> forfeit_lease(FederatedState& s, LeaseIter it) const;
  FedResult<EnrolledNode> count_enrollment(FedResult<EnrolledNode> result) const;

  // Journals a change before it is applied (no-op without a journal). With
  // the commit pipeline the record is only written here; the locked frame
  // waits for its flush, shared with concurrent writers.
  FedResult<void> persist(FederatedState& s, WalEvent event) const;

  const std::shared_ptr<const TdxAdmissionPolicy> tdx_policy_;
  const ByteArray<32> epoch_seal_;
  const uint64_t expiry_ns_;
  const Secret<32> lease_key_;
  ByteArray<32> instance_nonce_;

  // Record the first cause of a poisoning (under mu_); never throw (a cause
  // that cannot be stored is left out, the poisoning stands).
  void note_poison_cause(const char* prefix, std::string_view detail) const noexcept;
  void note_poison_cause(const char* prefix, const FederatedError* error) const noexcept;

  mutable std::mutex mu_;
  mutable bool poisoned_ = false;
  mutable std::optional<std::string> poison_cause_;
  std::atomic<bool> commit_pipeline_{true};
  // Runs between the lock-free proof checks of an attested reconciliation
  // and the second look at the state; only tests set it, to act there.
  std::function<void()> after_proof_check_;
  std::shared_ptr<AuthorityStats> stats_;
  mutable FederatedState state_;
};

template <typename F>
inline auto FederatedEpochAuthority::locked(F&& f, AuthorityReading* reading) const
    -> decltype(f(std::declval<FederatedState&>())) {
  using R = decltype(f(std::declval<FederatedState&>()));
  std::optional<R> result;
  JournalSync* sync = nullptr;
  uint64_t horizon = 0;
  bool wrote = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (poisoned_ || state_.journal_failed || (state_.journal && state_.journal->sync().failed())) {
      if (!poisoned_ && !state_.journal_failed) note_poison_cause("journal flush failed", nullptr);
      return R(std::unexpect, FederatedError::of(FederatedError::Kind::Poisoned));
    }
    const uint64_t before = state_.journal ? state_.journal->next_seq() : 0;
    try {
      result.emplace(f(state_));
      if (reading && result->has_value()) *reading = read_state(state_);
    } catch (const std::exception& e) {
      // The state may be half-changed: fail closed from now on.
      poisoned_ = true;
      note_poison_cause("exception: ", e.what());
      return R(std::unexpect, FederatedError::of(FederatedError::Kind::Poisoned));
    } catch (...) {
      poisoned_ = true;
      note_poison_cause("exception: ", "not derived from std::exception");
      return R(std::unexpect, FederatedError::of(FederatedError::Kind::Poisoned));
    }
    // A failed append has already failed the state closed; nothing this
    // call saw can be answered as durable, and its error says so.
    if (!state_.journal || state_.journal_failed) return std::move(*result);
    sync = &state_.journal->sync();
    horizon = state_.journal->next_seq();
    wrote = horizon != before;
  }
  // Everything this call saw, its own records included, reaches stable
  // storage before it answers, so no answer reflects a change a crash could
  // still take back.
  if (auto d = sync->wait_durable(horizon); !d) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      note_poison_cause("journal flush failed: ", &d.error());
    }
    if (wrote) return R(std::unexpect, std::move(d.error()));
    return R(std::unexpect, FederatedError::of(FederatedError::Kind::Poisoned));
  }
  return std::move(*result);
}

// Re-applies one journal event to a state being rebuilt.
FedResult<void> replay_wal_event(FederatedState& s, const WalEvent& event);

}  // namespace vy
