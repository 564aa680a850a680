/*
 * Moves amounts between the ledger's counters so that their overflow-checked sum stays at
 * global_cap. Both transitions work out the new totals in locals and assign the counters after the
 * last check, so an error return leaves the ledger as it was. is_conserved states the invariant
 * these moves preserve; neither transition calls it, so a ledger that starts out unbalanced stays
 * unbalanced by the same amount.
 */
#include "vy_v2_accounting/ledger.h"

namespace vy::accounting {
namespace {
// True when the sum fits. On overflow *out holds the wrapped value, so a caller must not use it
// after false.
inline bool add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
}  // namespace

std::string_view error_name(Error e) {
  switch (e) {
    case Error::InvalidState: return "InvalidState";
    case Error::InsufficientAvailable: return "InsufficientAvailable";
    case Error::InsufficientReserved: return "InsufficientReserved";
    case Error::InsufficientArmed: return "InsufficientArmed";
    case Error::ArithmeticOverflow: return "ArithmeticOverflow";
  }
  return "InvalidState";
}

bool CoordinatorLedger::is_conserved() const {
  uint64_t sum;
  if (!add(available, armed, &sum) || !add(sum, spent, &sum) || !add(sum, retained_indeterminate, &sum)) return false;
  return sum == global_cap;
}

std::expected<void, Error> CoordinatorLedger::forfeit_unreachable_lease(uint64_t amount) {
  // An amount equal to armed passes and empties it; a larger one would wrap the subtraction below.
  if (armed < amount) return std::unexpected(Error::InvalidState);
  uint64_t retained;
  if (!add(retained_indeterminate, amount, &retained)) return std::unexpected(Error::ArithmeticOverflow);
  armed -= amount;
  retained_indeterminate = retained;
  return {};
}

std::expected<Settlement, Error> CoordinatorLedger::reconcile_verified_report(uint64_t lease_amount,
                                                                               const NodeBalances& b) {
  uint64_t returned, total;
  if (!add(b.available, b.reserved, &returned) || !add(returned, b.armed, &total) || !add(total, b.spent, &total) ||
      !add(total, b.retained_indeterminate, &total))
    return std::unexpected(Error::InvalidState);
  if (total != lease_amount) return std::unexpected(Error::InvalidState);
  // Example: a lease of 100 reported as 40 available, 10 reserved, 20 armed, 25 spent and 5
  // retained gives returned 50, spent 25 and locked 25. Armed loses 100 and the other three
  // counters gain 100.
  uint64_t locked;
  if (!add(b.retained_indeterminate, b.armed, &locked)) return std::unexpected(Error::ArithmeticOverflow);
  if (armed < lease_amount) return std::unexpected(Error::InvalidState);
  uint64_t new_available, new_spent, new_retained;
  if (!add(available, returned, &new_available)) return std::unexpected(Error::ArithmeticOverflow);
  if (!add(spent, b.spent, &new_spent)) return std::unexpected(Error::ArithmeticOverflow);
  if (!add(retained_indeterminate, locked, &new_retained)) return std::unexpected(Error::ArithmeticOverflow);
  available = new_available;
  armed -= lease_amount;
  spent = new_spent;
  retained_indeterminate = new_retained;
  return Settlement{returned, b.spent, locked};
}

}  // namespace vy::accounting
