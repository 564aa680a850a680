// Eight workers on eight connections against one journaled authority:
// minting, reporting with proof bundles, forfeiting. The ledger stays
// conserved and a replay of the journal gives the same state.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/str.h"

#include "support/bundle_fixtures.h"
#include "support/json_probe.h"
#include "vy_federated_authority/net_transport/served_ledger.h"

namespace vy::transport::test {
namespace {

using testing::json_member;

// A signed reconcile_attested_report body for `lease` proving the mints of
// a chain per node and round.
std::string report_body(const ByteArray<32>& seal, uint64_t node, std::string_view lease_json, size_t round) {
  auto chain = testing::build_fixture_chain(seal, {node % 3 + 1, 0, round + 1});
  uint64_t cap = std::stoull(json_member(lease_json, "lease_cap"));
  uint64_t spent = node % 3 + 1 + round + 1;
  return testing::attested_report_body(seal, node_key(node), lease_json, {cap - spent - 2, 0, 1, spent, 1},
                                       chain.bundle, chain.anchor);
}

TEST(TransportConcurrency, EightWorkersKeepTheLedgerConserved) {
  constexpr size_t kRounds = 3;
  ServedLedger ledger;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (uint64_t node = 1; node <= kNodes; ++node) {
    threads.emplace_back([&, node] {
      auto w = ledger.authenticated(node, /*tunnel=*/node % 2 == 0);
      const auto& key = node_key(node);
      for (size_t round = 0; round < kRounds; ++round) {
        std::string closed = w.signed_frame(str_cat("{\"op\":\"mint_lease\",\"node_id\":", node, ",\"amount\":20,\"now_ns\":1}"), key);
        std::string open = w.signed_frame(str_cat("{\"op\":\"mint_lease\",\"node_id\":", node, ",\"amount\":9,\"now_ns\":1}"), key);
        std::string settled = w.signed_frame(report_body(ledger.seal(), node, json_member(closed, "lease"), round), key);
        std::string snap = w.signed_frame(R"({"op":"snapshot"})", key);
        if (json_member(closed, "ok") != "true" || json_member(open, "ok") != "true" ||
            json_member(settled, "ok") != "true" || json_member(snap, "is_conserved") != "true") {
          ++failures;
          ADD_FAILURE() << "node " << node << " round " << round << ": " << closed << " | " << open << " | " << settled;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  {
    auto w = ledger.authenticated(1);
    std::string forfeited =
        w.signed_frame(R"({"op":"forfeit_expired_leases","now_ns":18446744073709551615})", node_key(1));
    ASSERT_EQ(json_member(forfeited, "ok"), "true") << forfeited;
    // One id per open lease: one per node and round.
    std::string ids = json_member(forfeited, "forfeited_lease_ids");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ',') + 1, static_cast<long>(kNodes * kRounds)) << ids;
  }
  FederatedEpochAuthority& a = ledger.authority();
  EXPECT_TRUE(*a.is_conserved());
  EXPECT_EQ(*a.active_lease_count(), 0u);
  auto balances = *a.balances();
  // Each round: a forfeited lease of 9, and 2 locked by a settled report.
  EXPECT_EQ(balances.retained_indeterminate, kNodes * kRounds * (9 + 2));
  EXPECT_EQ(balances.available + balances.armed + balances.spent + balances.retained_indeterminate, kCap);

  // The journal alone rebuilds the same ledger.
  ledger.stop_and_release();
  auto reopened = FederatedEpochAuthority::open_with_journal(ledger.seal(), kCap, UINT64_MAX, ledger.lease_key(),
                                                             world_policy(), ledger.journal_path());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(*(*reopened)->balances(), balances);
  EXPECT_EQ(*(*reopened)->active_lease_count(), 0u);
}

// Sixteen connections (two per node, half of them tunnelled) minting one
// unit at a time. Each answer's snapshot is one reading taken with the
// change: conserved, with as many open leases as units leased (a torn
// reading, balances and count taken at different moments while others
// mint, breaks that), and counting the lease just minted (ids start at 1
// and none is closed, so the count is at least the id).
TEST(TransportConcurrency, SixteenWorkersEachSeeOneReadingThatHoldsTheirLease) {
  constexpr int kWorkers = 16;
  constexpr int kMints = 25;
  ServedLedger ledger;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      const uint64_t node = static_cast<uint64_t>(i) % kNodes + 1;
      auto w = ledger.authenticated(node, /*tunnel=*/i % 2 == 1);
      for (int m = 0; m < kMints; ++m) {
        std::string answer = w.signed_frame(str_cat("{\"op\":\"mint_lease\",\"node_id\":", node, ",\"amount\":1,\"now_ns\":1}"), node_key(node));
        const std::string snap = json_member(answer, "snapshot");
        const uint64_t lease_id = std::stoull(json_member(json_member(answer, "lease"), "lease_id"));
        auto n = [&](const char* member) { return std::stoull(json_member(snap, member)); };
        const bool holds = json_member(answer, "ok") == "true" && json_member(snap, "is_conserved") == "true" &&
                           n("unallocated") + n("leased_active") + n("reconciled_spent") +
                                   n("reconciled_retained_indeterminate") == kCap &&
                           n("leased_active") == n("active_lease_count") && n("active_lease_count") >= lease_id;
        if (!holds) {
          ++failures;
          ADD_FAILURE() << "worker " << i << ": " << answer;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*ledger.authority().active_lease_count(), static_cast<uint64_t>(kWorkers * kMints));
}

}  // namespace
}  // namespace vy::transport::test
