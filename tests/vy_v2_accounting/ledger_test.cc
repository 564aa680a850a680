/*
 * Checks the arithmetic of a ledger of five numbers, given by position: available, armed, spent,
 * retained and the cap that the first four must add up to. Forfeiting moves an armed lease to
 * retained, while reconciling splits it between available, spent and retained. A refused call must
 * leave the ledger as it was.
 */
#include "vy_v2_accounting/ledger.h"

#include <gtest/gtest.h>

namespace vy::accounting {
namespace {

TEST(Ledger, ConservationCountsOverflowAsBroken) {
  EXPECT_TRUE(CoordinatorLedger::fresh(0).is_conserved());
  EXPECT_TRUE(CoordinatorLedger::fresh(UINT64_MAX).is_conserved());
  // Wrapped sum would equal the cap: still not conserved.
  CoordinatorLedger l{UINT64_MAX, 2, 0, 0, 1};
  // UINT64_MAX + 2 wraps to 1, which is the cap given here.
  EXPECT_FALSE(l.is_conserved());
  CoordinatorLedger off{10, 0, 0, 0, 11};
  EXPECT_FALSE(off.is_conserved());
}

TEST(Ledger, ForfeitMovesArmedToRetained) {
  CoordinatorLedger l{70, 30, 0, 0, 100};
  ASSERT_TRUE(l.forfeit_unreachable_lease(30));
  EXPECT_EQ(l, (CoordinatorLedger{70, 0, 0, 30, 100}));
  EXPECT_EQ(l.forfeit_unreachable_lease(1).error(), Error::InvalidState);
  EXPECT_EQ(l, (CoordinatorLedger{70, 0, 0, 30, 100}));
  // UINT64_MAX - 4 + 5 is one more than fits, so armed must keep its 5.
  CoordinatorLedger full{0, 5, 0, UINT64_MAX - 4, 0};
  EXPECT_EQ(full.forfeit_unreachable_lease(5).error(), Error::ArithmeticOverflow);
  EXPECT_EQ(full.armed, 5u);
}

TEST(Ledger, ReconcileSettlesAndChecksBeforeChanging) {
  CoordinatorLedger l{80, 20, 0, 0, 100};
  // The report sums to the lease of 20. Of it 3 + 2 return to available (80 to 85), 10 are spent
  // and 1 + 4 are retained.
  auto s = l.reconcile_verified_report(20, {3, 2, 1, 10, 4});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Settlement{5, 10, 5}));
  EXPECT_EQ(l, (CoordinatorLedger{85, 0, 10, 5, 100}));
  EXPECT_TRUE(l.is_conserved());

  struct Case {
    CoordinatorLedger ledger;
    uint64_t lease;
    NodeBalances b;
    Error error;
  };
  const Case cases[] = {
      {{80, 20, 0, 0, 100}, 20, {3, 2, 1, 10, 3}, Error::InvalidState},                     // sums to 19
      {{80, 20, 0, 0, 100}, 20, {3, 2, 1, 10, 5}, Error::InvalidState},                     // sums to 21
      {{80, 20, 0, 0, 100}, 20, {UINT64_MAX, 1, 0, 0, 0}, Error::InvalidState},              // overflowing sum
      {{80, 19, 0, 0, 99}, 20, {20, 0, 0, 0, 0}, Error::InvalidState},                      // ledger armed too small
      {{UINT64_MAX, 20, 0, 0, 0}, 20, {20, 0, 0, 0, 0}, Error::ArithmeticOverflow},         // available overflows
      {{0, 20, UINT64_MAX, 0, 0}, 20, {0, 0, 0, 20, 0}, Error::ArithmeticOverflow},         // spent overflows
      {{0, 20, 0, UINT64_MAX, 0}, 20, {0, 0, 20, 0, 0}, Error::ArithmeticOverflow},         // retained overflows
  };
  for (const Case& c : cases) {
    // Works on a copy, so the untouched case shows whether a refusal changed anything.
    CoordinatorLedger copy = c.ledger;
    auto r = copy.reconcile_verified_report(c.lease, c.b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(copy, c.ledger);
  }
  CoordinatorLedger zero = CoordinatorLedger::fresh(0);
  // A zero lease with an empty report is valid and settles nothing.
  auto z = zero.reconcile_verified_report(0, {});
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, Settlement{});
}

}  // namespace
}  // namespace vy::accounting
