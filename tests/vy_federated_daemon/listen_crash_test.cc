// Crash safety of listen mode with a witness quorum, through the real
// executables: workers mint and reconcile concurrently on their own
// connections while the coordinator, journaled and with three witnesses (two
// acknowledgements required), is killed with SIGKILL; it is then started
// again on the same journal and the same running witnesses. Every change a
// worker was told succeeded must be in the journal and at or below the tip of
// at least two witnesses, the restart must pass the witnesses' continuity
// check, and the reopened ledger must be conserved and equal to what the
// journal says.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/str.h"
#include "support/bundle_fixtures.h"
#include "support/filled.h"
#include "support/json_probe.h"
#include "support/net_worker.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/witness_process.h"
#include "vy_federated_authority/journal/journal.h"
#include "vy_federated_authority/quorum/witness_store.h"

namespace vy::daemon {
namespace {

using testing::json_member;

constexpr uint64_t kCap = 1'000'000;
constexpr uint64_t kWorkers = 4;
constexpr size_t kRequiredAcks = 2;
constexpr int kKills = 2;
// Each kill comes once this many changes were acknowledged in its run. A
// worker stops at its first unanswered request, or after kMaxOps (a bound
// the kill comes long before).
constexpr size_t kAcksBeforeKill = 24;
constexpr int kMaxOps = 2000;
constexpr uint64_t kMintAmount = 10;

const ByteArray<32> kSeal = testing::filled(0xaa);
const ByteArray<32> kLeaseKey = testing::filled(0x3c);

// What the workers of one run were told succeeded, by lease id.
struct Acknowledged {
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint64_t> minted, reconciled;
  size_t count = 0;
  size_t workers_done = 0;
  size_t cut_mid_request = 0;    // workers whose last request got no answer
  // Changes made but answered with a witness refusal: one-by-one commits
  // racing each other reach a witness out of order, and it refuses the older
  // tip as a rollback although nothing went back.
  size_t false_rollbacks = 0;
  std::vector<std::string> faults;  // anything else a worker met
};

// One worker: authenticates as `node`, then mints, and closes the oldest of
// its open leases with a proof bundle every third request, until the
// coordinator stops answering.
void work(uint16_t port, uint64_t node, Acknowledged& acked) {
  auto finish = [&](std::string fault, bool cut) {
    std::lock_guard<std::mutex> lk(acked.mu);
    if (!fault.empty()) acked.faults.push_back(str_cat("node ", node, ": ", fault));
    if (cut) ++acked.cut_mid_request;
    ++acked.workers_done;
    acked.cv.notify_all();
  };
  auto w = testing::TestWorker::connect(port);
  if (!w) return finish("connect: " + w.error(), false);
  if (node % 2 == 0) {
    if (auto t = w->open_tunnel(); !t) return finish("tunnel: " + t.error(), false);
  }
  const p256::SigningKey& key = testing::enrolled_node_key(node);
  w->net_hello(node);
  if (std::string a = w->net_auth(node, key); json_member(a, "ok") != "true") return finish("auth: " + a, false);

  std::deque<std::string> open;  // leases of acknowledged mints, oldest first
  for (int op = 0; op < kMaxOps; ++op) {
    const bool reconcile = op % 3 == 2 && !open.empty();
    std::string body;
    if (reconcile) {
      const size_t mints = 1 + static_cast<size_t>(op) % 4;
      auto chain = testing::build_fixture_chain(kSeal, {mints});
      body = testing::attested_report_body(kSeal, key, open.front(), {kMintAmount - mints - 2, 1, 0, mints, 1},
                                           chain.bundle, chain.anchor);
    } else {
      body = str_cat(R"({"op":"mint_lease","node_id":)", node, R"(,"amount":)", kMintAmount, R"(,"now_ns":1})");
    }
    const std::string answer = w->signed_frame(body, key);
    if (answer.empty()) return finish("", true);  // the coordinator is gone
    if (json_member(answer, "ok") != "true") {
      if (answer.find("WAL_ROLLBACK_DETECTED: proposed seq") == std::string::npos)
        return finish(str_cat("op ", op, ": ", answer), false);
      // Applied and journaled, but not acknowledged: not counted, and a
      // lease it closed is no longer open.
      std::lock_guard<std::mutex> lk(acked.mu);
      ++acked.false_rollbacks;
      if (reconcile) open.pop_front();
      continue;
    }
    std::lock_guard<std::mutex> lk(acked.mu);
    if (reconcile) {
      acked.reconciled.insert(std::stoull(json_member(open.front(), "lease_id")));
      open.pop_front();
    } else {
      const std::string lease = json_member(answer, "lease");
      acked.minted.insert(std::stoull(json_member(lease, "lease_id")));
      open.push_back(lease);
    }
    ++acked.count;
    acked.cv.notify_all();
  }
  finish("", false);
}

// Workers against the coordinator at `port`; SIGKILL once enough changes were
// acknowledged (or every worker stopped, or a generous bound passed). Every
// worker thread is joined and the coordinator reaped before this returns.
void load_then_kill(testing::ChildProcess& coordinator, uint16_t port, Acknowledged& acked) {
  std::vector<std::thread> workers;
  for (uint64_t node = 1; node <= kWorkers; ++node) workers.emplace_back(work, port, node, std::ref(acked));
  {
    std::unique_lock<std::mutex> lk(acked.mu);
    acked.cv.wait_for(lk, std::chrono::seconds(60),
                      [&] { return acked.count >= kAcksBeforeKill || acked.workers_done == kWorkers; });
  }
  coordinator.kill(SIGKILL);
  coordinator.wait();
  for (auto& t : workers) t.join();
}

// The ledger the journal's events describe.
struct JournalLedger {
  uint64_t available = kCap, armed = 0, spent = 0, retained = 0;
  std::map<uint64_t, uint64_t> open;  // lease id -> amount
  std::map<uint64_t, uint64_t> seq_of_mint, seq_of_reconcile;  // lease id -> record number
  uint64_t records = 0;              // the journal's wal_seq
};

JournalLedger replay(const VerifiedJournal& j) {
  JournalLedger l;
  l.records = j.next_seq;
  for (size_t i = 0; i < j.events.size(); ++i) {
    const uint64_t seq = i + 1;  // record 0 is the header
    if (auto* m = std::get_if<wal::LeaseMinted>(&j.events[i])) {
      l.available -= m->amount;
      l.armed += m->amount;
      l.open[m->lease_id] = m->amount;
      l.seq_of_mint[m->lease_id] = seq;
    } else if (auto* r = std::get_if<wal::LeaseReconciled>(&j.events[i])) {
      const auto& b = r->balances;
      l.armed -= l.open.at(r->lease_id);
      l.open.erase(r->lease_id);
      l.available += b.available + b.reserved;
      l.spent += b.spent;
      l.retained += b.armed + b.retained_indeterminate;
      l.seq_of_reconcile[r->lease_id] = seq;
    } else if (auto* f = std::get_if<wal::LeaseForfeited>(&j.events[i])) {
      l.armed -= l.open.at(f->lease_id);
      l.retained += l.open.at(f->lease_id);
      l.open.erase(f->lease_id);
    }
  }
  return l;
}

// Reads the journal the killed coordinator left. The only damage a kill may
// leave is a record whose write never completed (then never acknowledged nor
// shown to a witness); it is cut off as an operator would.
std::expected<VerifiedJournal, std::string> read_after_kill(const std::string& path, int& torn) {
  auto j = CoordinatorJournal::read_verified(path, kSeal, kLeaseKey);
  if (j) return std::move(*j);
  if (j.error().to_string().find("incomplete trailing WAL record") == std::string::npos)
    return std::unexpected(j.error().to_string());
  ++torn;
  auto repaired = CoordinatorJournal::truncate_torn_tail(
      path, kSeal, kLeaseKey, [](const VerifiedJournal&) -> std::expected<void, FederatedError> { return {}; });
  if (!repaired) return std::unexpected(repaired.error().to_string());
  return std::move(repaired->journal);
}

// The line a starting coordinator writes after its witness key: its
// continuity check.
std::string start_line(testing::ChildProcess& coordinator) {
  std::string key = coordinator.read_stderr_line(30000).value_or("(no line)");
  if (!key.starts_with("Coordinator witness key: ")) return key;
  return coordinator.read_stderr_line(30000).value_or("(no line)");
}

void kill_under_load_and_restart(const std::string& extra_config, bool pipelined) {
  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  ASSERT_TRUE(testing::write_p256_enrolled_journal(journal, kSeal, kLeaseKey, kCap, UINT64_MAX, kWorkers,
                                                   testing::filled<48>(1), 1750000000));
  const testing::WitnessGroup witnesses(3);
  const std::string config = dir.path() + "/listen.json";
  std::ofstream(config) << str_cat(R"({"epoch_seal_hex":")", encode_hex(kSeal), R"(","global_cap":)", kCap,
                                   R"(,"expiry_ns":18446744073709551615,"lease_key_hex":")", encode_hex(kLeaseKey),
                                   R"(","journal_path":")", journal, R"(","quorum_witnesses":[)", witnesses.addrs_json(),
                                   R"(],"quorum_required_acks":)", kRequiredAcks, extra_config, "}");
  const uint16_t port = testing::free_loopback_port();
  const std::vector<std::string> args = {"--listen", str_cat("127.0.0.1:", port), "--config", config};

  uint64_t expected_seq = kWorkers + 1;  // the header and one enrollment per node
  size_t acknowledged = 0, cut = 0, false_rollbacks = 0;
  int torn = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(str_cat("round ", round));
    Acknowledged acked;
    {
      testing::ChildProcess coordinator(testing::daemon_path(), args);
      // Continuity holds: no witness is ahead of the journal or disagrees.
      ASSERT_EQ(start_line(coordinator),
                str_cat("Quorum startup continuity verified: wal_seq=", expected_seq, " req_acks=", kRequiredAcks));
      ASSERT_TRUE(testing::wait_for_port(port));
      load_then_kill(coordinator, port, acked);
    }
    for (const auto& f : acked.faults) ADD_FAILURE() << f;
    EXPECT_GE(acked.count, kAcksBeforeKill);
    acknowledged += acked.count;
    cut += acked.cut_mid_request;
    false_rollbacks += acked.false_rollbacks;
    // Pipelined tips only grow, so no witness ever sees one go backwards.
    if (pipelined) {
      EXPECT_EQ(acked.false_rollbacks, 0u);
    }

    auto j = read_after_kill(journal, torn);
    ASSERT_TRUE(j) << j.error();
    const JournalLedger l = replay(*j);
    // Every acknowledged change is in the journal; the latest of them bounds
    // what the witnesses must hold.
    uint64_t highest_acked = 0;
    for (uint64_t id : acked.minted) {
      ASSERT_TRUE(l.seq_of_mint.count(id)) << "acknowledged mint of lease " << id << " lost";
      highest_acked = std::max(highest_acked, l.seq_of_mint.at(id));
    }
    for (uint64_t id : acked.reconciled) {
      ASSERT_TRUE(l.seq_of_reconcile.count(id)) << "acknowledged reconciliation of lease " << id << " lost";
      highest_acked = std::max(highest_acked, l.seq_of_reconcile.at(id));
    }
    // Witness tips count records: a tip of n covers record n-1.
    size_t covering = 0;
    for (size_t i = 0; i < witnesses.size(); ++i) {
      auto state = quorum::load_or_new(witnesses[i].state_path());
      ASSERT_TRUE(state) << state.error();
      EXPECT_LE(state->highest_wal_seq, l.records) << witnesses[i].addr() << " is ahead of the journal";
      if (state->highest_wal_seq > highest_acked) ++covering;
    }
    EXPECT_GE(covering, kRequiredAcks) << "acknowledged up to record " << highest_acked;
    EXPECT_EQ(l.available + l.armed + l.spent + l.retained, kCap);
    expected_seq = l.records;
  }

  // A last start: continuity passes on the journal as the kills left it, the
  // ledger is the journal's, and the quorum commits again.
  testing::ChildProcess coordinator(testing::daemon_path(), args);
  ASSERT_EQ(start_line(coordinator),
            str_cat("Quorum startup continuity verified: wal_seq=", expected_seq, " req_acks=", kRequiredAcks));
  ASSERT_TRUE(testing::wait_for_port(port));
  auto w = testing::TestWorker::connect(port);
  ASSERT_TRUE(w) << w.error();
  w->net_hello(1);
  ASSERT_EQ(json_member(w->net_auth(1, testing::enrolled_node_key(1)), "ok"), "true");
  const std::string snap = w->signed_frame(R"({"op":"snapshot"})", testing::enrolled_node_key(1));
  const std::string minted = w->signed_frame(
      str_cat(R"({"op":"mint_lease","node_id":1,"amount":)", kMintAmount, R"(,"now_ns":1})"),
      testing::enrolled_node_key(1));
  coordinator.kill(SIGKILL);
  coordinator.wait();
  auto j = CoordinatorJournal::read_verified(journal, kSeal, kLeaseKey);
  ASSERT_TRUE(j) << j.error().to_string();
  JournalLedger l = replay(*j);
  EXPECT_EQ(l.records, expected_seq + 1);
  EXPECT_EQ(json_member(minted, "ok"), "true") << minted;
  EXPECT_EQ(json_member(snap, "is_conserved"), "true") << snap;
  // The snapshot taken before the last mint is the journal without it.
  const uint64_t last = l.open.rbegin()->first;
  l.available += l.open.at(last);
  l.armed -= l.open.at(last);
  l.open.erase(last);
  EXPECT_EQ(json_member(snap, "unallocated"), std::to_string(l.available)) << snap;
  EXPECT_EQ(json_member(snap, "leased_active"), std::to_string(l.armed)) << snap;
  EXPECT_EQ(json_member(snap, "reconciled_spent"), std::to_string(l.spent)) << snap;
  EXPECT_EQ(json_member(snap, "reconciled_retained_indeterminate"), std::to_string(l.retained)) << snap;
  EXPECT_EQ(json_member(snap, "active_lease_count"), std::to_string(l.open.size())) << snap;
  std::printf(
      "[ crash    ] %d kills, %zu acknowledged changes, %zu false rollbacks, %zu workers cut mid-request, "
      "%d torn tails\n",
      kKills, acknowledged, false_rollbacks, cut, torn);
}

TEST(ListenCrash, AcknowledgedChangesSurviveSigkillWithWitnesses) { kill_under_load_and_restart("", true); }
TEST(ListenCrash, AcknowledgedChangesSurviveSigkillWithWitnessesOneCommitAtATime) {
  kill_under_load_and_restart(R"(,"commit_pipeline":false)", false);
}

}  // namespace
}  // namespace vy::daemon
