/*
 * Builds the JSON objects that show ledger state to workers, with each object's keys written in
 * ascending order. An enrolled node goes into a writer the caller owns, while a snapshot is
 * returned as a finished text.
 */
#include "vy_federated_authority/net_transport/net_views.h"

#include "base/hex.h"

namespace vy::transport {

void write_enrolled_json(json::Writer& w, const EnrolledNode& n) {
  w.begin_object()
      .key("fmspc_hex").hex(n.fmspc)
      .key("mrtd_hex").hex(n.mrtd)
      .key("node_id").u64(n.node_id)
      .key("qe_identity_status").string(n.qe_identity_status)
      .key("tcb_status").string(n.tcb_status)
      .key("tdx_module_status").string(n.tdx_module_status)
      .end_object();
}

std::expected<std::string, std::string> snapshot_json(const FederatedEpochAuthority& a) {
  auto r = a.ledger_readings();
  // A failed reading becomes its display text as the error, so no partial snapshot is produced.
  if (!r) return std::unexpected(r.error().to_string());
  return snapshot_json(*r);
}

// All members come from the one reading passed in; the ledger is not consulted again here.
std::string snapshot_json(const LedgerReadings& r) {
  const CoordinatorBalances* balances = &r.balances;
  json::Writer w;
  w.begin_object()
      .key("active_lease_count").u64(r.active_lease_count)
      .key("is_conserved").boolean(r.is_conserved)
      .key("leased_active").u64(balances->armed)
      .key("reconciled_retained_indeterminate").u64(balances->retained_indeterminate)
      .key("reconciled_spent").u64(balances->spent)
      .key("unallocated").u64(balances->available)
      .end_object();
  return w.take();
}

}  // namespace vy::transport
