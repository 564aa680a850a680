#include "vy_federated_authority/net_transport/net_views.h"

#include "base/hex.h"

namespace vy::transport {

NetLease to_net_lease(const RemoteLease& lease) {
  NetLease out;
  out.epoch_seal_hex = encode_hex(lease.epoch_seal);
  out.lease_id = lease.lease_id;
  out.node_id = lease.node_id;
  out.lease_cap = lease.lease_cap;
  out.expiry_ns = lease.expiry_ns;
  out.authority_hmac_hex = encode_hex(lease.authority_hmac);
  return out;
}

std::expected<RemoteLease, std::string> from_net_lease(const NetLease& lease) {
  auto seal = decode_hex_fixed<32>(lease.epoch_seal_hex);
  if (!seal) return std::unexpected(std::move(seal.error()));
  auto hmac = decode_hex_fixed<32>(lease.authority_hmac_hex);
  if (!hmac) return std::unexpected(std::move(hmac.error()));
  RemoteLease out;
  out.epoch_seal = *seal;
  out.authority_hmac = *hmac;
  out.lease_id = lease.lease_id;
  out.node_id = lease.node_id;
  out.lease_cap = lease.lease_cap;
  out.expiry_ns = lease.expiry_ns;
  return out;
}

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
  if (!r) return std::unexpected(r.error().to_string());
  const CoordinatorBalances* balances = &r->balances;
  json::Writer w;
  w.begin_object()
      .key("active_lease_count").u64(r->active_lease_count)
      .key("is_conserved").boolean(r->is_conserved)
      .key("leased_active").u64(balances->armed)
      .key("reconciled_retained_indeterminate").u64(balances->retained_indeterminate)
      .key("reconciled_spent").u64(balances->spent)
      .key("unallocated").u64(balances->available)
      .end_object();
  return w.take();
}

}  // namespace vy::transport
