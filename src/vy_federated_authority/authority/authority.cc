/*
 * Keeps one epoch's ledger and open leases: it opens or rebuilds the state, mints signed leases
 * against the ledger, and closes them by report or forfeit. Opening checks the parameters, draws a
 * nonce and starts a fresh ledger, onto which any journaled events are replayed in order. After
 * that, ledger and lease changes run as lambdas inside locked, which holds the mutex, refuses once
 * poisoned and, with a journal, answers only when the records are durable. Each change goes
 * through persist before the lease map is updated. replay_wal_event repeats the arithmetic of the
 * live methods, so the two must be changed together.
 */
#include "vy_federated_authority/authority/authority.h"

#include <exception>

#include "base/os.h"
#include "base/str.h"

#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/tdx_policy.h"

namespace vy {

using K = FederatedError::Kind;

namespace {
FederatedError err(K k) { return FederatedError::of(k); }
}  // namespace

// Needs only the node's own report key, not an authority. The identity fields are copied from the
// lease because reconcile_signed_report compares them with the open lease before it looks at the
// MAC.
TerminalReport sign_terminal_report(const ByteArray<32>& node_report_key, const RemoteLease& lease,
                                    const NodeBalances& balances) {
  TerminalReport r;
  r.epoch_seal = lease.epoch_seal;
  r.lease_id = lease.lease_id;
  r.node_id = lease.node_id;
  r.lease_cap = lease.lease_cap;
  r.balances = balances;
  // The temporary message array lives until the end of this full expression, so the view passed to
  // compute_mac stays valid during the call.
  r.report_hmac = compute_mac(node_report_key, kReportLabel,
                              {report_message(r.epoch_seal, r.lease_id, r.node_id, r.lease_cap, balances)});
  return r;
}

FederatedEpochAuthority::FederatedEpochAuthority(Params& p, FederatedState state,
                                                 const ByteArray<32>& instance_nonce)
    : tdx_policy_(std::move(p.tdx_policy)),
      epoch_seal_(p.epoch_seal),
      expiry_ns_(p.expiry_ns),
      lease_key_(p.lease_key),
      instance_nonce_(instance_nonce),
      state_(std::move(state)) {}

// Must run under mu_, inside the frame of locked: it writes journal_failed and may store the
// poison cause.
FedResult<void> FederatedEpochAuthority::persist(FederatedState& s, WalEvent event) const {
  if (!s.journal) return {};
  // Set before the append and cleared only after it succeeds, so an append that throws also leaves
  // the state marked as failed, just like one that returns an error.
  s.journal_failed = true;
  auto r = commit_pipeline() ? s.journal->append_unflushed(std::move(event)) : s.journal->append(std::move(event));
  if (!r) {
    // The cause is recorded before the error is moved out on the next line; afterwards its text
    // could no longer be relied on.
    note_poison_cause("journal append failed: ", &r.error());
    return std::unexpected(std::move(r.error()));
  }
  s.journal_failed = false;
  return {};
}

void FederatedEpochAuthority::note_poison_cause(const char* prefix, std::string_view detail) const noexcept {
  if (poison_cause_) return;  // the first cause is the one that matters
  try {
    poison_cause_ = str_cat(prefix, detail);
  } catch (...) {
    // Out of memory: the authority stays poisoned without a stored cause.
  }
}

// Formatting the error can itself throw, so it happens inside this try as well as in the other
// overload. A null error gives an empty detail, which leaves the prefix alone as the cause.
void FederatedEpochAuthority::note_poison_cause(const char* prefix, const FederatedError* error) const noexcept {
  if (poison_cause_) return;
  try {
    note_poison_cause(prefix, error != nullptr ? error->to_string() : std::string());
  } catch (...) {
  }
}

std::optional<std::string> FederatedEpochAuthority::poison_cause() const {
  // Takes the mutex directly instead of going through locked, which would answer Poisoned in
  // exactly the case where there is a cause to read.
  std::lock_guard<std::mutex> guard(mu_);
  return poison_cause_;
}

FedResult<std::shared_ptr<FederatedEpochAuthority>> FederatedEpochAuthority::create(const ByteArray<32>& epoch_seal,
                                                                                   uint64_t global_cap,
                                                                                   uint64_t expiry_ns,
                                                                                   const ByteArray<32>& lease_key) {
  return open_inner(Params{epoch_seal, global_cap, expiry_ns, lease_key, nullptr, std::nullopt});
}

FedResult<std::shared_ptr<FederatedEpochAuthority>> FederatedEpochAuthority::new_with_tdx_policy(
    const ByteArray<32>& epoch_seal, uint64_t global_cap, uint64_t expiry_ns, const ByteArray<32>& lease_key,
    std::shared_ptr<const TdxAdmissionPolicy> policy) {
  // A null policy is refused here because has_tdx_policy would then be false and minting would
  // skip the enrollment check. open_with_journal accepts null and opens without a policy.
  if (!policy) return std::unexpected(err(K::InvalidConfiguration));
  return open_inner(Params{epoch_seal, global_cap, expiry_ns, lease_key, std::move(policy), std::nullopt});
}

FedResult<std::shared_ptr<FederatedEpochAuthority>> FederatedEpochAuthority::open_with_journal(
    const ByteArray<32>& epoch_seal, uint64_t global_cap, uint64_t expiry_ns, const ByteArray<32>& lease_key,
    std::shared_ptr<const TdxAdmissionPolicy> policy, const std::string& journal_path) {
  return open_inner(Params{epoch_seal, global_cap, expiry_ns, lease_key, std::move(policy), journal_path});
}

namespace {

FedResult<void> check_params(const FederatedEpochAuthority::Params& p) {
  if (is_all_zero(p.epoch_seal) || p.expiry_ns == 0 || is_all_zero(p.lease_key))
    return std::unexpected(err(K::InvalidConfiguration));
  // A policy is optional, but one that is given needs both a root and at least one allowed MRTD.
  // The global cap is not checked here, so a cap of 0 passes.
  if (p.tdx_policy && (p.tdx_policy->trusted_root_pem.empty() || p.tdx_policy->allowed_mrtds.empty()))
    return std::unexpected(err(K::InvalidConfiguration));
  return {};
}

// A failing random device leaves the machine unable to issue anything
// fresh; the text goes with the refusal for whoever looks.
FedResult<ByteArray<32>> draw_instance_nonce() {
  auto nonce = read_os_random<32>();
  if (!nonce) return std::unexpected(FederatedError::with_text(K::InvalidConfiguration, std::move(nonce.error())));
  return *nonce;
}

// Stops at the first event that cannot be applied and leaves the state partly rebuilt; both
// callers then drop that state. Conservation is checked once, after the last event.
FedResult<void> replay_all(FederatedState& state, const std::vector<WalEvent>& events) {
  for (const WalEvent& event : events) {
    auto r = replay_wal_event(state, event);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (!state.ledger.is_conserved())
    return std::unexpected(FederatedError::JournalCorrupted("replayed WAL violated ledger conservation"));
  return {};
}

}  // namespace

FedResult<std::shared_ptr<FederatedEpochAuthority>> FederatedEpochAuthority::open_inner(Params p) {
  // Declared before the first return so that the guard spans each way out. The return expression
  // below is evaluated before the guard is destroyed, so the constructor still copies the intact
  // key.
  WipeGuard wipe_key(p.lease_key.data(), p.lease_key.size());
  if (auto ok = check_params(p); !ok) return std::unexpected(std::move(ok.error()));
  auto nonce = draw_instance_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));

  FederatedState state;
  state.ledger = accounting::CoordinatorLedger::fresh(p.global_cap);

  if (p.journal_path) {
    FileEnv& env = p.file_env != nullptr ? *p.file_env : FileEnv::standard();
    auto opened = CoordinatorJournal::open_or_create(*p.journal_path, p.epoch_seal, p.global_cap, p.expiry_ns,
                                                     p.lease_key, env);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Events are applied straight to the state while it holds no journal, so replay appends
    // nothing. The journal is moved in only after the whole replay has succeeded.
    if (auto r = replay_all(state, opened->events); !r) return std::unexpected(std::move(r.error()));
    state.journal.emplace(std::move(opened->journal));
  }
  // The constructor is private, so std::make_shared could not call it; the object is created here,
  // within a member, and handed to the shared_ptr.
  return std::shared_ptr<FederatedEpochAuthority>(new FederatedEpochAuthority(p, std::move(state), *nonce));
}

FedResult<std::shared_ptr<FederatedEpochAuthority>> FederatedEpochAuthority::replay_events(
    Params p, const std::vector<WalEvent>& events) {
  WipeGuard wipe_key(p.lease_key.data(), p.lease_key.size());
  if (auto ok = check_params(p); !ok) return std::unexpected(std::move(ok.error()));
  auto nonce = draw_instance_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  FederatedState state;
  state.ledger = accounting::CoordinatorLedger::fresh(p.global_cap);
  // The state never receives a journal, so on the resulting authority persist succeeds without
  // recording anything and wal_tip answers with its no-journal value.
  if (auto r = replay_all(state, events); !r) return std::unexpected(std::move(r.error()));
  return std::shared_ptr<FederatedEpochAuthority>(new FederatedEpochAuthority(p, std::move(state), *nonce));
}

FedResult<void> replay_wal_event(FederatedState& s, const WalEvent& event) {
  using R = FedResult<void>;
  return std::visit(
      [&](const auto& e) -> R {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wal::Header>) {
          // The header is not a state change, so meeting one among the events to replay means the
          // journal is malformed.
          return std::unexpected(FederatedError::JournalCorrupted("duplicate header in WAL"));
        } else if constexpr (std::is_same_v<T, wal::ChallengeIssued>) {
          // Written by earlier versions, which journaled every challenge.
          auto challenge = wal_decode_hex<32>(e.challenge_hex);
          if (!challenge) return std::unexpected(std::move(challenge.error()));
          s.pending_challenges.put(e.node_id, *challenge);
          // The counter is only ever raised: with 5 in the state, an event carrying 3 leaves it at
          // 5, so replay cannot move it back to numbers already used.
          if (e.next_challenge_seq > s.next_challenge_seq) s.next_challenge_seq = e.next_challenge_seq;
          return {};
        } else if constexpr (std::is_same_v<T, wal::ChallengeConsumed>) {
          (void)s.pending_challenges.take(e.node_id);
          // A consumption without a pending challenge is no error: issuing a challenge is not
          // journaled, while an enrollment journals its consumption.
          return {};
        } else if constexpr (std::is_same_v<T, wal::NodeEnrolled>) {
          auto node = enrolled_node_from_wal(e.node);
          if (!node) return std::unexpected(std::move(node.error()));
          // A later enrollment of the same node replaces the earlier one, so the last record wins.
          s.enrolled_nodes.insert_or_assign(node->node_id, std::move(*node));
          return {};
        } else if constexpr (std::is_same_v<T, wal::LeaseMinted>) {
          // Same limits as in mint_remote_lease. With 100 available and 20 armed, a lease of 30
          // leaves 70 and 50; the sum stays 120.
          if (s.ledger.available < e.amount)
            return std::unexpected(FederatedError::Accounting(accounting::Error::InsufficientAvailable));
          uint64_t armed;
          // The highest id is refused because the next id, computed below as this one plus 1,
          // would wrap to 0.
          if (__builtin_add_overflow(s.ledger.armed, e.amount, &armed) || e.lease_id == UINT64_MAX)
            return std::unexpected(FederatedError::Accounting(accounting::Error::ArithmeticOverflow));
          s.ledger.available -= e.amount;
          s.ledger.armed = armed;
          s.active_leases.insert_or_assign(e.lease_id, ActiveLease{e.node_id, e.amount});
          s.next_lease_id = e.lease_id + 1;
          return {};
        } else if constexpr (std::is_same_v<T, wal::LeaseReconciled>) {
          auto it = s.active_leases.find(e.lease_id);
          if (it == s.active_leases.end())
            return std::unexpected(FederatedError::JournalCorrupted("reconcile for unknown lease in WAL"));
          // The amount comes from the replayed mint, since the closing event carries only the id
          // and the balances. It is copied out before the erase invalidates the iterator.
          uint64_t amount = it->second.amount;
          s.active_leases.erase(it);
          auto r = s.ledger.reconcile_verified_report(amount, e.balances);
          if (!r) return std::unexpected(FederatedError::Accounting(r.error()));
          return {};
        } else {
          // Makes the compiler reject a new event type in the variant until it gets a branch of
          // its own, instead of treating it as a forfeit.
          static_assert(std::is_same_v<T, wal::LeaseForfeited>);
          auto it = s.active_leases.find(e.lease_id);
          if (it == s.active_leases.end())
            return std::unexpected(FederatedError::JournalCorrupted("forfeit for unknown lease in WAL"));
          uint64_t amount = it->second.amount;
          s.active_leases.erase(it);
          auto r = s.ledger.forfeit_unreachable_lease(amount);
          if (!r) return std::unexpected(FederatedError::Accounting(r.error()));
          return {};
        }
      },
      event);
}

// ---- reads ----

AuthorityReading FederatedEpochAuthority::read_state(const FederatedState& s) {
  // Works on a state whose lock is already held and must not call the public readers: they would
  // lock mu_ a second time, and std::mutex is not recursive. locked itself calls this to fill a
  // caller's reading.
  AuthorityReading r;
  r.ledger = LedgerReadings{s.ledger.balances(), s.active_leases.size(), s.ledger.is_conserved()};
  r.enrolled_node_count = s.enrolled_nodes.size();
  if (s.journal) {
    r.wal_seq = s.journal->next_seq();
    r.head_mac = s.journal->head_mac();
  }
  return r;
}

FedResult<AuthorityReading> FederatedEpochAuthority::reading() const {
  return locked([](FederatedState& s) -> FedResult<AuthorityReading> { return read_state(s); });
}

FedResult<bool> FederatedEpochAuthority::is_conserved() const {
  return locked([](FederatedState& s) -> FedResult<bool> { return s.ledger.is_conserved(); });
}

FedResult<CoordinatorBalances> FederatedEpochAuthority::balances() const {
  return locked([](FederatedState& s) -> FedResult<CoordinatorBalances> { return s.ledger.balances(); });
}

FedResult<uint64_t> FederatedEpochAuthority::active_lease_count() const {
  return locked([](FederatedState& s) -> FedResult<uint64_t> { return s.active_leases.size(); });
}

FedResult<LedgerReadings> FederatedEpochAuthority::ledger_readings() const {
  return locked([](FederatedState& s) -> FedResult<LedgerReadings> { return read_state(s).ledger; });
}

FedResult<std::vector<EnrolledNode>> FederatedEpochAuthority::enrolled_nodes() const {
  return locked([](FederatedState& s) -> FedResult<std::vector<EnrolledNode>> {
    // Copies the nodes under the lock, so the caller can use the list while enrollments go on. The
    // map's order makes it ascending by node id.
    std::vector<EnrolledNode> out;
    out.reserve(s.enrolled_nodes.size());
    for (const auto& [id, node] : s.enrolled_nodes) out.push_back(node);
    return out;
  });
}

FedResult<uint64_t> FederatedEpochAuthority::enrolled_node_count() const {
  return locked([](FederatedState& s) -> FedResult<uint64_t> { return s.enrolled_nodes.size(); });
}

FedResult<std::optional<ByteArray<33>>> FederatedEpochAuthority::node_p256_verifying_key(uint64_t node_id) const {
  return locked([&](FederatedState& s) -> FedResult<std::optional<ByteArray<33>>> {
    auto it = s.enrolled_nodes.find(node_id);
    // An unknown node and an enrolled node without a P-256 key both yield an empty optional, so
    // callers cannot tell them apart here. For both, node_uses_asymmetric_reporting answers false.
    if (it == s.enrolled_nodes.end()) return std::nullopt;
    return it->second.p256_verifying_key;
  });
}

FedResult<bool> FederatedEpochAuthority::node_uses_asymmetric_reporting(uint64_t node_id) const {
  auto key = node_p256_verifying_key(node_id);
  if (!key) return std::unexpected(std::move(key.error()));
  return key->has_value();
}

FedResult<std::pair<uint64_t, ByteArray<32>>> FederatedEpochAuthority::wal_tip() const {
  return locked([](FederatedState& s) -> FedResult<std::pair<uint64_t, ByteArray<32>>> {
    if (!s.journal) return std::pair<uint64_t, ByteArray<32>>{0, ByteArray<32>{}};
    return std::pair<uint64_t, ByteArray<32>>{s.journal->next_seq(), s.journal->head_mac()};
  });
}

FedResult<ByteArray<32>> FederatedEpochAuthority::wal_head_mac_at(uint64_t wal_seq) const {
  return locked([wal_seq](FederatedState& s) -> FedResult<ByteArray<32>> {
    if (!s.journal) {
      // Without a journal only the empty history exists: sequence 0 has an answer, 1 or more is an
      // error.
      if (wal_seq == 0) return ByteArray<32>{};
      return std::unexpected(FederatedError::JournalCorrupted("WAL has no record at that sequence"));
    }
    return s.journal->head_mac_at(wal_seq);
  });
}

ByteArray<32> FederatedEpochAuthority::node_report_key(uint64_t node_id) const {
  // Derived on each call from values fixed at construction, so no key is stored per node.
  // reconcile_signed_report derives the same key to check a report.
  return derive_node_report_key(lease_key_.get(), epoch_seal_, node_id);
}

// ---- leases ----

// The ledger changes on a copy that replaces the real one only once the
// event is journaled, so a failed append leaves the counters as they were.
FedResult<Settlement> FederatedEpochAuthority::settle_lease(FederatedState& s, LeaseIter it,
                                                            const NodeBalances& balances) const {
  accounting::CoordinatorLedger ledger = s.ledger;
  // The arithmetic is tried before journaling. Balances the ledger rejects leave the lease open,
  // write no record and do not poison the authority.
  auto settlement = ledger.reconcile_verified_report(it->second.amount, balances);
  if (!settlement) return std::unexpected(FederatedError::Accounting(settlement.error()));
  auto r = persist(s, wal::LeaseReconciled{it->first, balances});
  if (!r) return std::unexpected(std::move(r.error()));
  s.ledger = ledger;
  // Erased last because the iterator supplies the amount and the id above. It is invalid from here
  // on, so callers must not use theirs again.
  s.active_leases.erase(it);
  return *settlement;
}

FedResult<void> FederatedEpochAuthority::forfeit_lease(FederatedState& s, LeaseIter it) const {
  accounting::CoordinatorLedger ledger = s.ledger;
  // Follows the order of settle_lease: arithmetic on the copy, then the journal, then the live
  // ledger and the map. An error leaves the lease open.
  auto f = ledger.forfeit_unreachable_lease(it->second.amount);
  if (!f) return std::unexpected(FederatedError::Accounting(f.error()));
  auto r = persist(s, wal::LeaseForfeited{it->first});
  if (!r) return std::unexpected(std::move(r.error()));
  s.ledger = ledger;
  s.active_leases.erase(it);
  return {};
}

FedResult<RemoteLease> FederatedEpochAuthority::mint_remote_lease(uint64_t node_id, uint64_t amount,
                                                                  uint64_t now_ns, AuthorityReading* reading) {
  // The expiry never changes after construction, so this test needs no lock.
  if (now_ns > expiry_ns_) return std::unexpected(err(K::Expired));
  auto lease_id = locked([&](FederatedState& s) -> FedResult<uint64_t> {
    // Enrollment is required only when there is an admission policy; without one, any node id can
    // receive a lease.
    if (tdx_policy_ && !s.enrolled_nodes.contains(node_id)) return std::unexpected(err(K::AttestationRequired));
    // Keeps the id increment below from wrapping, and avoids writing a record that replay would
    // refuse.
    if (s.next_lease_id == UINT64_MAX)
      return std::unexpected(FederatedError::Accounting(accounting::Error::ArithmeticOverflow));
    // With 100 available, an amount of 100 passes and 101 is refused, so the subtraction below
    // cannot underflow.
    if (s.ledger.available < amount)
      return std::unexpected(FederatedError::Accounting(accounting::Error::InsufficientAvailable));
    uint64_t armed;
    if (__builtin_add_overflow(s.ledger.armed, amount, &armed))
      return std::unexpected(FederatedError::Accounting(accounting::Error::ArithmeticOverflow));
    s.ledger.available -= amount;
    s.ledger.armed = armed;
    uint64_t id = s.next_lease_id;
    auto r = persist(s, wal::LeaseMinted{id, node_id, amount});
    if (!r) return std::unexpected(std::move(r.error()));
    s.active_leases.emplace(id, ActiveLease{node_id, amount});
    s.next_lease_id = id + 1;
    return id;
  }, reading);
  if (!lease_id) return std::unexpected(std::move(lease_id.error()));
  // locked has returned, so the lease is already durable if there is a journal; a failed mint is
  // never counted.
  if (stats_) stats_->leases_minted.fetch_add(1, std::memory_order_relaxed);
  RemoteLease lease;
  lease.epoch_seal = epoch_seal_;
  lease.lease_id = *lease_id;
  lease.node_id = node_id;
  lease.lease_cap = amount;
  lease.expiry_ns = expiry_ns_;
  // Signed outside the lock, since the message uses only the new lease's values and fixed epoch
  // values. The field order must match verify_remote_lease.
  lease.authority_hmac = compute_mac(lease_key_.get(), kLeaseLabel,
                                     {lease_message(epoch_seal_, lease.lease_id, node_id, amount, expiry_ns_)});
  return lease;
}

// Judges the lease by its own fields and MAC, without the lock or the lease map. Success therefore
// does not say that the lease is still open.
FedResult<void> FederatedEpochAuthority::verify_remote_lease(const RemoteLease& lease, uint64_t now_ns) const {
  if (lease.epoch_seal != epoch_seal_) return std::unexpected(err(K::EpochMismatch));
  // The expiry is read before the MAC is checked, but the MAC covers it: a lease with an altered
  // expiry that passes here still fails below. An expiry of 100 is accepted at time 100 and
  // refused at 101.
  if (lease.expiry_ns < now_ns) return std::unexpected(err(K::Expired));
  auto message = lease_message(lease.epoch_seal, lease.lease_id, lease.node_id, lease.lease_cap, lease.expiry_ns);
  if (!verify_mac(lease_key_.get(), kLeaseLabel, message, lease.authority_hmac))
    return std::unexpected(err(K::InvalidSignature));
  return {};
}

FedResult<Settlement> FederatedEpochAuthority::reconcile_signed_report(const TerminalReport& report) {
  if (report.epoch_seal != epoch_seal_) return std::unexpected(err(K::EpochMismatch));
  auto settled = locked([&](FederatedState& s) -> FedResult<Settlement> {
    auto it = s.active_leases.find(report.lease_id);
    if (it == s.active_leases.end()) return std::unexpected(err(K::UnknownOrClosedLease));
    // Node and cap are compared with what the authority recorded at minting, so a report cannot
    // settle another node's lease or claim a different cap.
    const ActiveLease lease = it->second;
    if (report.node_id != lease.node_id) return std::unexpected(err(K::NodeMismatch));
    if (report.lease_cap != lease.amount) return std::unexpected(err(K::CapMismatch));
    // A node enrolled with a P-256 key may not close its lease by HMAC. A node that is not
    // enrolled, possible without a policy, goes on to the MAC check.
    auto node = s.enrolled_nodes.find(lease.node_id);
    if (node != s.enrolled_nodes.end() && node->second.p256_verifying_key)
      return std::unexpected(err(K::AsymmetricSignatureRequired));
    Secret<32> key(derive_node_report_key(lease_key_.get(), epoch_seal_, lease.node_id));
    auto message =
        report_message(report.epoch_seal, report.lease_id, report.node_id, report.lease_cap, report.balances);
    if (!verify_mac(key.get(), kReportLabel, message, report.report_hmac))
      return std::unexpected(err(K::InvalidSignature));
    // Settling erases the lease, so the same report sent again ends in UnknownOrClosedLease and
    // cannot credit the ledger twice.
    return settle_lease(s, it, report.balances);
  });
  if (settled && stats_) stats_->leases_reconciled_mac.fetch_add(1, std::memory_order_relaxed);
  return settled;
}

FedResult<void> FederatedEpochAuthority::forfeit_unreachable_lease(uint64_t lease_id) {
  auto done = locked([&](FederatedState& s) -> FedResult<void> {
    auto it = s.active_leases.find(lease_id);
    if (it == s.active_leases.end()) return std::unexpected(err(K::UnknownOrClosedLease));
    return forfeit_lease(s, it);
  });
  if (done && stats_) stats_->leases_forfeited.fetch_add(1, std::memory_order_relaxed);
  return done;
}

FedResult<std::vector<uint64_t>> FederatedEpochAuthority::forfeit_expired_leases(uint64_t now_ns,
                                                                                AuthorityReading* reading) {
  auto done = locked([&](FederatedState& s) -> FedResult<std::vector<uint64_t>> {
    std::vector<uint64_t> forfeited;
    // Leases get the epoch's own expiry, so either none is due or all are; no expiry is kept per
    // lease.
    if (now_ns < expiry_ns_) return forfeited;
    // Restarts from the first entry each time because forfeit_lease erases it. The id is read
    // beforehand for the same reason, and leases close in ascending id order. All of it runs in
    // one locked section, so the caller waits for the records together.
    while (!s.active_leases.empty()) {
      uint64_t id = s.active_leases.begin()->first;
      auto r = forfeit_lease(s, s.active_leases.begin());
      // Leases closed earlier in the loop stay closed when a later one fails.
      if (!r) return std::unexpected(std::move(r.error()));
      forfeited.push_back(id);
    }
    return forfeited;
  }, reading);
  if (done && stats_) stats_->leases_forfeited.fetch_add(done->size(), std::memory_order_relaxed);
  return done;
}

void FederatedEpochAuthority::set_stats(std::shared_ptr<AuthorityStats> stats) {
  std::lock_guard<std::mutex> guard(mu_);
  stats_ = std::move(stats);
  // The journal gets a raw pointer into the object that stats_ keeps alive, so both must change
  // together. stats_ is declared before state_, so on destruction the journal goes first.
  if (state_.journal) state_.journal->set_stats(stats_ ? &stats_->journal : nullptr);
}

}  // namespace vy
