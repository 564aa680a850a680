// How the worker transport shows ledger objects: leases as NetLease, an
// enrolled node as its "enrolled" object, the authority as the "snapshot"
// object. These differ from the line protocol's forms on purpose: workers
// see fewer members.
#pragma once

#include <expected>
#include <string>

#include "base/json.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/net_transport/net_request.h"

namespace vy::transport {

// Leases convert with `lease_from_record` (the width family of hex texts)
// and `lease_record`.
// Writes a lease as a NetLease object.
inline void write_net_lease(json::Writer& w, const RemoteLease& lease) { write_lease_record(w, lease); }

// {"fmspc_hex","mrtd_hex","node_id","qe_identity_status","tcb_status","tdx_module_status"}.
void write_enrolled_json(json::Writer& w, const EnrolledNode& node);

// {"active_lease_count","is_conserved","leased_active",
// "reconciled_retained_indeterminate","reconciled_spent","unallocated"}.
std::string snapshot_json(const LedgerReadings& readings);
// The same from one reading taken now, or the reading's display text.
std::expected<std::string, std::string> snapshot_json(const FederatedEpochAuthority& authority);

}  // namespace vy::transport
