// The coordinator's capacity ledger: pure arithmetic on five counters, with
// conservation (available + armed + spent + retained_indeterminate =
// global_cap, summed without wrap-around).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace vy::accounting {

enum class Error : uint8_t {
  InvalidState = 0,
  InsufficientAvailable = 1,
  InsufficientReserved = 2,
  InsufficientArmed = 3,
  ArithmeticOverflow = 4,
};

std::string_view error_name(Error e);

// What a node reports for one lease when it closes it; sums to the lease cap.
struct NodeBalances {
  uint64_t available = 0;
  uint64_t reserved = 0;
  uint64_t armed = 0;
  uint64_t spent = 0;
  uint64_t retained_indeterminate = 0;
  bool operator==(const NodeBalances&) const = default;
};

struct CoordinatorBalances {
  uint64_t available = 0;
  uint64_t armed = 0;
  uint64_t spent = 0;
  uint64_t retained_indeterminate = 0;
  bool operator==(const CoordinatorBalances&) const = default;
};

struct Settlement {
  uint64_t returned_unminted = 0;
  uint64_t settled_spent = 0;
  uint64_t locked_indeterminate = 0;
  bool operator==(const Settlement&) const = default;
};

struct CoordinatorLedger {
  uint64_t available = 0;
  uint64_t armed = 0;
  uint64_t spent = 0;
  uint64_t retained_indeterminate = 0;
  uint64_t global_cap = 0;

  static CoordinatorLedger fresh(uint64_t global_cap) { return {global_cap, 0, 0, 0, global_cap}; }

  bool is_conserved() const;
  CoordinatorBalances balances() const { return {available, armed, spent, retained_indeterminate}; }

  // Moves a whole lease from armed to retained-indeterminate.
  std::expected<void, Error> forfeit_unreachable_lease(uint64_t amount);
  // Settles a verified report; every check runs before any counter changes.
  std::expected<Settlement, Error> reconcile_verified_report(uint64_t lease_amount, const NodeBalances& b);

  bool operator==(const CoordinatorLedger&) const = default;
};

}  // namespace vy::accounting
