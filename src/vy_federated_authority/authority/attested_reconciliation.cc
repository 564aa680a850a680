// Settling a lease with an ECDSA-signed report whose spent units are proven,
// one to one, by mint leaves in the node's commitment chain.
//
// A maximal proof bundle takes a long time to hash, so it is verified
// without the state lock: what the checks need (the lease and the node's
// key) is read under the lock, the signature and bundle are checked outside
// it, and under the lock again the state checks are repeated before the
// outcome is decided. The error is the one the whole sequence would give if
// it ran at the moment of that second look: when the lease or the node
// changed in between, the state's error comes first, as it would have.
#include <optional>

#include "vy_federated_authority/authority/authority.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy {

using K = FederatedError::Kind;

namespace {

// The lease and node checks, in order; the node's key on success.
FedResult<ByteArray<33>> check_lease_and_node(const FederatedState& s, const AttestedReport& report) {
  auto it = s.active_leases.find(report.lease_id);
  if (it == s.active_leases.end()) return std::unexpected(FederatedError::of(K::UnknownOrClosedLease));
  const ActiveLease& lease = it->second;
  if (report.node_id != lease.node_id) return std::unexpected(FederatedError::of(K::NodeMismatch));
  if (report.lease_cap != lease.amount) return std::unexpected(FederatedError::of(K::CapMismatch));
  auto node = s.enrolled_nodes.find(lease.node_id);
  if (node == s.enrolled_nodes.end() || !node->second.p256_verifying_key)
    return std::unexpected(FederatedError::of(K::AttestationRequired));
  return *node->second.p256_verifying_key;
}

// The proof checks that follow the state checks, in order.
FedResult<void> check_proof(const ByteArray<33>& key, const AttestedReport& report, const ProofBundle& bundle) {
  auto sig = verify_attested_report_signature(key, report);
  if (!sig) return std::unexpected(std::move(sig.error()));
  auto verified = verify_bundle(bundle, report.witness_anchor);
  if (!verified)
    return std::unexpected(FederatedError::with_text(K::WitnessVerificationFailed, verified.error().to_string()));
  if (report.balances.spent != verified->mint_count)
    return std::unexpected(FederatedError::WitnessMintCountMismatch(report.balances.spent, verified->mint_count));
  return {};
}

}  // namespace

FedResult<Settlement> FederatedEpochAuthority::reconcile_attested_report(const AttestedReport& report,
                                                                         const ProofBundle& bundle,
                                                                         AuthorityReading* reading) {
  if (report.epoch_seal != epoch_seal_ || report.witness_anchor.epoch_seal != epoch_seal_)
    return std::unexpected(FederatedError::of(K::EpochMismatch));

  // A node that re-enrolls with another key while its report is being
  // checked sends the check round again; after a few rounds the proof is
  // checked under the lock, so the outcome is always decided.
  constexpr int kRoundsOutsideLock = 3;
  for (int round = 1;; ++round) {
    auto key = locked([&](FederatedState& s) { return check_lease_and_node(s, report); });
    if (!key) return std::unexpected(std::move(key.error()));

    // The long part, with the lock released.
    const FedResult<void> proof = check_proof(*key, report, bundle);
    if (after_proof_check_) after_proof_check_();

    auto settled = locked([&](FederatedState& s) -> FedResult<std::optional<Settlement>> {
      auto now_key = check_lease_and_node(s, report);
      if (!now_key) return std::unexpected(std::move(now_key.error()));
      if (*now_key != *key) {
        if (round < kRoundsOutsideLock) return std::nullopt;
        if (auto p = check_proof(*now_key, report, bundle); !p) return std::unexpected(std::move(p.error()));
      } else if (!proof) {
        return std::unexpected(proof.error());
      }
      auto settlement = settle_lease(s, s.active_leases.find(report.lease_id), report.balances);
      if (!settlement) return std::unexpected(std::move(settlement.error()));
      return *settlement;
    }, reading);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) {
      if (stats_) stats_->leases_reconciled_attested.fetch_add(1, std::memory_order_relaxed);
      return **settled;
    }
  }
}

}  // namespace vy
