// Leases and MAC-authenticated terminal reports.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "vy_v2_accounting/ledger.h"

namespace vy {

using accounting::CoordinatorBalances;
using accounting::NodeBalances;
using accounting::Settlement;

struct RemoteLease {
  ByteArray<32> epoch_seal{};
  ByteArray<32> authority_hmac{};
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  uint64_t expiry_ns = 0;
  bool operator==(const RemoteLease&) const = default;
};

struct TerminalReport {
  ByteArray<32> epoch_seal{};
  ByteArray<32> report_hmac{};
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t lease_cap = 0;
  NodeBalances balances;
  bool operator==(const TerminalReport&) const = default;
};

struct ActiveLease {
  uint64_t node_id = 0;
  uint64_t amount = 0;
  bool operator==(const ActiveLease&) const = default;
};

// The node-side operation: MACs the report with the node's report key. It
// checks nothing.
TerminalReport sign_terminal_report(const ByteArray<32>& node_report_key, const RemoteLease& lease,
                                    const NodeBalances& balances);

}  // namespace vy
