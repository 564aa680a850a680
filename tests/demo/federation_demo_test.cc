// The local federation demo, run end to end as a user runs it, judged by the
// final state it reports: the ledger conserved, the expected leases settled
// and forfeited, the running witnesses at the coordinator's journal tip, and
// the restart verified.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/json_probe.h"
#include "support/paths.h"
#include "support/process.h"

namespace vy {
namespace {

using testing::json_member;

TEST(FederationDemo, RunsEndToEnd) {
  testing::TempDir tmp;
  const std::string summary_path = tmp.path() + "/summary.json";
  const std::string build_dir = std::filesystem::path(testing::daemon_path()).parent_path().string();
  testing::ChildProcess demo("/bin/bash", {testing::source_dir() + "/scripts/demo", "--bin-dir", build_dir, "--summary",
                                           summary_path, "--epoch-secs", VY_DEMO_EPOCH_SECS});
  demo.close_stdin();
  const std::string out = demo.read_rest();
  const std::string err = demo.read_stderr();
  ASSERT_EQ(demo.wait(), 0) << out << err;
  EXPECT_NE(out.find("ledger unchanged across the restart"), std::string::npos) << out;
  // The witnesses were given the coordinator's key: none trusts on first use.
  EXPECT_NE(out.find("coordinator witness key "), std::string::npos) << out;

  auto summary = testing::read_test_file(summary_path);
  ASSERT_TRUE(summary) << summary.error();
  const std::string& s = *summary;
  // Conserved: the four balances sum to the cap, nothing left armed.
  const std::string snapshot = json_member(s, "snapshot");
  EXPECT_EQ(json_member(snapshot, "is_conserved"), "true") << s;
  EXPECT_EQ(json_member(snapshot, "leased_active"), "0");
  EXPECT_EQ(json_member(snapshot, "active_lease_count"), "0");
  EXPECT_EQ(std::stoull(json_member(snapshot, "unallocated")) + std::stoull(json_member(snapshot, "reconciled_spent")) +
                std::stoull(json_member(snapshot, "reconciled_retained_indeterminate")),
            std::stoull(json_member(s, "cap")));
  // Four leases reported with proof bundles (7 + 16 + 8 + 40 units spent), the
  // fifth forfeited at the epoch's end (its 80 units retained, with the 17
  // the nodes declared).
  EXPECT_EQ(json_member(s, "leases_settled"), "4");
  EXPECT_EQ(json_member(s, "forfeited_lease_ids"), "[5]");
  EXPECT_EQ(json_member(snapshot, "reconciled_spent"), "71");
  EXPECT_EQ(json_member(snapshot, "reconciled_retained_indeterminate"), "97");
  // The restart: continuity with the witnesses verified, the ledger unchanged.
  EXPECT_EQ(json_member(s, "restart_continuity"), "true");
  EXPECT_EQ(json_member(s, "restart_ledger_unchanged"), "true");
  // Witnesses 1 and 2 at the journal's tip; witness 3, stopped midway, behind.
  EXPECT_EQ(json_member(s, "at_tip"), "2");
  const std::string tip = json_member(s, "tip_wal_seq");
  const std::string witnesses = json_member(s, "witnesses");
  const std::string running = "{\"at_tip\":true,\"running\":true,\"wal_seq\":" + tip + "}";
  const std::string stopped = "{\"at_tip\":false,\"running\":false,\"wal_seq\":";
  ASSERT_TRUE(witnesses.starts_with("[" + running + "," + running + "," + stopped)) << witnesses;
  const uint64_t stopped_seq = std::stoull(witnesses.substr(witnesses.rfind(':') + 1));
  EXPECT_GT(stopped_seq, 0u);
  EXPECT_LT(stopped_seq, std::stoull(tip));
}

}  // namespace
}  // namespace vy
