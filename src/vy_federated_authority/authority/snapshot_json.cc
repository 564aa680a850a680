/*
 * Takes one reading of the authority and writes it as a flat JSON object, renaming balances on the
 * way: armed becomes "leased_active" and available becomes "unallocated".
 */
#include "vy_federated_authority/authority/snapshot_json.h"

#include "base/json.h"

namespace vy::line {

std::expected<std::string, std::string> snapshot_json(const FederatedEpochAuthority& a) {
  // One reading, so the counts and balances describe the same moment.
  auto reading = a.reading();
  // A failed reading ends here, before any JSON is begun, so a caller gets a complete object or an
  // error text. The policy flag below is asked of the authority itself, not of the reading.
  if (!reading) return std::unexpected(reading.error().to_string());
  const LedgerReadings* readings = &reading->ledger;
  const CoordinatorBalances* balances = &readings->balances;
  json::Writer w;
  w.begin_object()
      .key("active_lease_count").u64(readings->active_lease_count)
      .key("enrolled_node_count").u64(reading->enrolled_node_count)
      .key("is_conserved").boolean(readings->is_conserved)
      .key("leased_active").u64(balances->armed)
      .key("reconciled_retained_indeterminate").u64(balances->retained_indeterminate)
      .key("reconciled_spent").u64(balances->spent)
      .key("tdx_attestation_required").boolean(a.has_tdx_policy())
      .key("unallocated").u64(balances->available)
      .end_object();
  return w.take();
}

}  // namespace vy::line
