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

namespace vy::daemon {

using WireBalances = accounting::NodeBalances;

struct WireLease {
  std::string epoch_seal_hex;
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  uint64_t expiry_ns = 0;
  std::string authority_hmac_hex;
};

struct WireReport {
  std::string epoch_seal_hex;
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  WireBalances balances;
  std::string report_hmac_hex;
};

struct WireAttestedReport {
  std::string epoch_seal_hex;
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  WireBalances balances;
  TrustedAnchor witness_anchor;
  std::string report_ecdsa_sig_hex;
};

bool read_wire_balances(json::Reader& r, WireBalances* out);
bool read_wire_attested_report(json::Reader& r, WireAttestedReport* out);
bool read_wire_lease(json::Reader& r, WireLease* out);
bool read_wire_report(json::Reader& r, WireReport* out);

// Writers: members in ascending name order, hex in lower case.
void write_wire_balances(json::Writer& w, const WireBalances& b);
void write_wire_lease(json::Writer& w, const RemoteLease& lease);  // `to_wire_lease`
void write_wire_report(json::Writer& w, const TerminalReport& report);
void write_settlement(json::Writer& w, const Settlement& s);
void write_enrolled_node(json::Writer& w, const EnrolledNode& node);  // `enrolled_node_json`

// `snapshot_json`: the snapshot object, or the failing read's display text.
std::expected<std::string, std::string> snapshot_json(const FederatedEpochAuthority& authority);

}  // namespace vy::daemon
