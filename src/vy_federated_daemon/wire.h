// JSON forms of the line protocol's nested records. Read strictly (exactly
// the listed members); hex members stay text until `handle` decodes them, so
// the order of hex errors follows each operation.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/types/enrolled_node.h"
#include "vy_federated_authority/authority/lease.h"
#include "vy_federated_authority/authority/record_json.h"
#include "vy_federated_authority/authority/snapshot_json.h"

namespace vy::daemon {

using WireBalances = accounting::NodeBalances;

using WireLease = LeaseRecord;

struct WireReport {
  std::string epoch_seal_hex;
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  WireBalances balances;
  std::string report_hmac_hex;
};

using WireAttestedReport = AttestedReportRecord;

inline bool read_wire_balances(json::Reader& r, WireBalances* out) {
  return read_balances_record(r, out, "struct WireBalances");
}
inline bool read_wire_attested_report(json::Reader& r, WireAttestedReport* out) {
  return read_attested_report_record(r, out, "struct WireAttestedReport", "struct WireBalances");
}
inline bool read_wire_lease(json::Reader& r, WireLease* out) { return read_lease_record(r, out, "struct WireLease"); }
bool read_wire_report(json::Reader& r, WireReport* out);

// Writers: members in ascending name order, hex in lower case.
inline void write_wire_balances(json::Writer& w, const WireBalances& b) { write_balances_record(w, b); }
// `to_wire_lease`
inline void write_wire_lease(json::Writer& w, const RemoteLease& lease) { write_lease_record(w, lease); }
void write_wire_report(json::Writer& w, const TerminalReport& report);
inline void write_settlement(json::Writer& w, const Settlement& s) { write_settlement_record(w, s); }
void write_enrolled_node(json::Writer& w, const EnrolledNode& node);  // `enrolled_node_json`

using line::snapshot_json;

}  // namespace vy::daemon
