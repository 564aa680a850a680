// JSON forms of the lease, balances and attested-report records that both
// the line protocol and the worker transport carry. Read strictly (exactly
// the listed members, any order); hex members stay text so each protocol
// decodes them with its own error texts and in its own order. `what` names
// the record in type errors ("struct WireLease", "struct NetLease").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/json.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/authority/lease.h"
#include "vy_zk_witness/commitments/commitment.h"

namespace vy {

struct LeaseRecord {
  std::string epoch_seal_hex;
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  uint64_t expiry_ns = 0;
  std::string authority_hmac_hex;
};

struct AttestedReportRecord {
  std::string epoch_seal_hex;
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  NodeBalances balances;
  TrustedAnchor witness_anchor;
  std::string report_ecdsa_sig_hex;
};

bool read_balances_record(json::Reader& r, NodeBalances* out, std::string_view what);
bool read_lease_record(json::Reader& r, LeaseRecord* out, std::string_view what);
// `balances_what` names the nested balances record.
bool read_attested_report_record(json::Reader& r, AttestedReportRecord* out, std::string_view what,
                                 std::string_view balances_what);

// The one conversion of each record to its ledger value and back. Hex
// members are decoded with the caller's family of texts (each protocol keeps
// its own); the error is the first failing member's text, "epoch_seal_hex"
// first.
std::expected<RemoteLease, std::string> lease_from_record(const LeaseRecord& record, HexTexts texts);
LeaseRecord lease_record(const RemoteLease& lease);
std::expected<AttestedReport, std::string> attested_report_from_record(const AttestedReportRecord& record,
                                                                       HexTexts texts);

// Writers: members in ascending name order, hex in lower case.
void write_balances_record(json::Writer& w, const NodeBalances& b);
void write_lease_record(json::Writer& w, const RemoteLease& lease);
void write_settlement_record(json::Writer& w, const Settlement& s);
// A signed report as its record (what a node sends to close a lease).
void write_attested_report_record(json::Writer& w, const AttestedReport& report);

}  // namespace vy
