// Settling a lease with an ECDSA-signed report whose spent units are proven,
// one to one, by mint leaves in the node's commitment chain.
#include "vy_federated_authority/authority/authority.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy {

using K = FederatedError::Kind;

FedResult<Settlement> FederatedEpochAuthority::reconcile_attested_report(const AttestedReport& report,
                                                                         const ProofBundle& bundle) {
  if (report.epoch_seal != epoch_seal_ || report.witness_anchor.epoch_seal != epoch_seal_)
    return std::unexpected(FederatedError::of(K::EpochMismatch));
  return locked([&](FederatedState& s) -> FedResult<Settlement> {
    auto it = s.active_leases.find(report.lease_id);
    if (it == s.active_leases.end()) return std::unexpected(FederatedError::of(K::UnknownOrClosedLease));
    const ActiveLease lease = it->second;
    if (report.node_id != lease.node_id) return std::unexpected(FederatedError::of(K::NodeMismatch));
    if (report.lease_cap != lease.amount) return std::unexpected(FederatedError::of(K::CapMismatch));
    auto node = s.enrolled_nodes.find(lease.node_id);
    if (node == s.enrolled_nodes.end() || !node->second.p256_verifying_key)
      return std::unexpected(FederatedError::of(K::AttestationRequired));
    auto sig = verify_attested_report_signature(*node->second.p256_verifying_key, report);
    if (!sig) return std::unexpected(std::move(sig.error()));
    auto verified = verify_bundle(bundle, report.witness_anchor);
    if (!verified)
      return std::unexpected(FederatedError::with_text(K::WitnessVerificationFailed, verified.error().to_string()));
    if (report.balances.spent != verified->mint_count)
      return std::unexpected(FederatedError::WitnessMintCountMismatch(report.balances.spent, verified->mint_count));
    return settle_lease(s, it, report.balances);
  });
}

}  // namespace vy
