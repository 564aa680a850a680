// Crash safety through the real executable: a journaled line-mode process is
// fed mints, reconciliations and forfeits and killed with SIGKILL at random
// moments, again and again. Every reopen must show every change whose
// response line arrived, at most the one change that was in flight, a
// conserved ledger, and no damage other than a torn last record.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/str.h"
#include "support/paths.h"
#include "support/process.h"

namespace vy {
namespace {

const std::string kSealHex(64, '1');
const std::string kKeyHex(64, '2');
constexpr uint64_t kCap = 1'000'000;
constexpr uint64_t kExpiry = 1'000'000'000'000'000'000ull;
// At most kKills kills; past kMinKills the loop stops after kBudget, so that
// slow (sanitizer) builds stay quick too.
constexpr int kKills = 40;
constexpr int kMinKills = 15;
constexpr auto kBudget = std::chrono::seconds(4);

// The ledger as the test knows it from the responses it has read.
struct Model {
  uint64_t available = kCap, armed = 0, spent = 0, retained = 0;
  uint64_t next_lease_id = 1;
  struct Lease {
    uint64_t amount = 0;
    std::string lease_json;   // empty when the mint's response never arrived
    std::string key_json;     // node report key, as JSON text
  };
  std::map<uint64_t, Lease> leases;
};

struct Snapshot {
  uint64_t active = 0, armed = 0, spent = 0, retained = 0, available = 0;
  bool conserved = false;
};

// The raw JSON text of member `name` of the top-level object `json`, and of
// `sub` inside it when given.
std::optional<std::string> member(const std::string& json, const std::string& name, const std::string& sub = "") {
  json::Reader r(json);
  std::string_view key;
  if (!r.begin_object()) return std::nullopt;
  while (r.next_key(&key)) {
    std::string_view raw;
    if (!r.read_raw(&raw)) return std::nullopt;
    if (key == name) return sub.empty() ? std::optional<std::string>(std::string(raw)) : member(std::string(raw), sub);
  }
  return std::nullopt;
}

uint64_t number(const std::string& json, const std::string& name, const std::string& sub = "") {
  auto m = member(json, name, sub);
  return m ? std::strtoull(m->c_str(), nullptr, 10) : ~uint64_t{0};
}

std::optional<Snapshot> parse_snapshot(const std::string& response) {
  auto snap = member(response, "snapshot");
  if (!snap) return std::nullopt;
  Snapshot s;
  s.active = number(*snap, "active_lease_count");
  s.armed = number(*snap, "leased_active");
  s.spent = number(*snap, "reconciled_spent");
  s.retained = number(*snap, "reconciled_retained_indeterminate");
  s.available = number(*snap, "unallocated");
  s.conserved = member(*snap, "is_conserved") == std::optional<std::string>("true");
  return s;
}

bool matches(const Model& m, const Snapshot& s) {
  return m.available == s.available && m.armed == s.armed && m.spent == s.spent && m.retained == s.retained &&
         m.leases.size() == s.active;
}

// A state-changing request and what it does to the model if it took effect.
struct Change {
  std::string line;
  std::function<void(Model&)> apply;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vy-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/coordinator.wal";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string init_line() const {
    return str_cat(R"({"op":"init","epoch_seal_hex":")", kSealHex, R"(","global_cap":)", kCap, R"(,"expiry_ns":)",
                   kExpiry, R"(,"lease_key_hex":")", kKeyHex, R"(","journal_path":")", path_, R"("})");
  }
  std::string dir_, path_;
};

// The only damage a kill may leave: a last record without its LF. Cuts it
// off as an operator would; the next open then checks all that precedes it.
void expect_torn_tail_only_and_repair(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  ASSERT_FALSE(content.empty());
  ASSERT_NE(content.back(), '\n');
  const size_t keep = content.rfind('\n') + 1;
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(keep)), 0);
}

TEST_F(CrashTest, EveryAcknowledgedChangeSurvivesSigkill) {
  const std::string daemon = vy::testing::daemon_path();
  ASSERT_TRUE(std::filesystem::exists(daemon)) << daemon;
  const unsigned seed = 20261215;
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(str_cat("seed ", seed));

  Model model;
  std::optional<Change> in_flight;  // sent, response not read when the process died
  int torn = 0, in_flight_applied = 0, in_flight_lost = 0, acknowledged = 0;

  const auto started = std::chrono::steady_clock::now();
  int kills = 0;
  for (int round = 0; round < kKills; ++round) {
    if (round >= kMinKills && std::chrono::steady_clock::now() - started > kBudget) break;
    SCOPED_TRACE(str_cat("round ", round));
    vy::testing::ChildProcess child(daemon);
    auto init = child.request(init_line());
    ASSERT_TRUE(init.has_value());
    if (init->find("\"ok\":true") == std::string::npos) {
      // Only a torn last record is acceptable, and only with this text.
      ASSERT_NE(init->find("incomplete trailing WAL record (missing newline)"), std::string::npos) << *init;
      ++torn;
      child.close_stdin();
      child.wait();
      expect_torn_tail_only_and_repair(path_);
      --round;
      continue;
    }

    // The reopened state is the acknowledged state, plus perhaps the one
    // change in flight when the process died.
    auto snap = parse_snapshot(*init);
    ASSERT_TRUE(snap.has_value()) << *init;
    EXPECT_TRUE(snap->conserved);
    EXPECT_EQ(snap->available + snap->armed + snap->spent + snap->retained, kCap);
    if (in_flight) {
      Model applied = model;
      in_flight->apply(applied);
      if (matches(applied, *snap)) {
        model = applied;
        ++in_flight_applied;
      } else {
        ASSERT_TRUE(matches(model, *snap)) << "in flight: " << in_flight->line << "\n" << *init;
        ++in_flight_lost;
      }
      in_flight.reset();
    } else {
      ASSERT_TRUE(matches(model, *snap)) << *init;
    }

    // Kill at a random moment, while requests stream in one after another.
    // Every other round the clock starts only at the round's first
    // acknowledgement, so a slow disk cannot leave the test with kills and
    // nothing acknowledged between them.
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(rng));
    const bool after_first_ack = round % 2 == 1;
    std::atomic<bool> stop{false};
    std::atomic<bool> acked_this_round{false};
    std::thread killer([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (after_first_ack && !stop.load() && !acked_this_round.load() &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      auto until = std::chrono::steady_clock::now() + delay;
      while (!stop.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      child.kill(SIGKILL);
    });
    struct Join {  // also on a failed assertion's early return
      std::atomic<bool>& stop;
      std::thread& t;
      ~Join() {
        stop = true;
        if (t.joinable()) t.join();
      }
    } join{stop, killer};

    bool alive = true;
    while (alive) {
      // Pick the next change.
      Change change;
      const double dice = std::uniform_real_distribution<double>(0, 1)(rng);
      if ((model.leases.empty() || dice < 0.45) && model.available > 0) {
        const uint64_t node = std::uniform_int_distribution<uint64_t>(1, 5)(rng);
        const uint64_t amount = std::uniform_int_distribution<uint64_t>(1, std::min<uint64_t>(model.available, 500))(rng);
        const uint64_t id = model.next_lease_id;
        change.line = str_cat(R"({"op":"mint_lease","node_id":)", node, R"(,"amount":)", amount, R"(,"now_ns":0})");
        change.apply = [id, amount](Model& m) {
          m.available -= amount;
          m.armed += amount;
          m.leases[id] = Model::Lease{amount, "", ""};
          m.next_lease_id = id + 1;
        };
      } else {
        auto it = model.leases.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, model.leases.size() - 1)(rng));
        const uint64_t id = it->first;
        const Model::Lease lease = it->second;
        if (!lease.lease_json.empty() && dice < 0.8) {
          // Reconcile: have the process sign the node's report (no state
          // change), then settle it.
          uint64_t parts[5] = {};
          uint64_t left = lease.amount;
          for (int i = 0; i < 4; ++i) {
            parts[i] = std::uniform_int_distribution<uint64_t>(0, left)(rng);
            left -= parts[i];
          }
          parts[4] = left;
          const std::string balances =
              str_cat(R"({"available":)", parts[0], R"(,"reserved":)", parts[1], R"(,"armed":)", parts[2],
                      R"(,"spent":)", parts[3], R"(,"retained_indeterminate":)", parts[4], "}");
          auto signed_report = child.request(str_cat(R"({"op":"sign_report","node_report_key_hex":)", lease.key_json,
                                                     R"(,"lease":)", lease.lease_json, R"(,"balances":)", balances, "}"));
          if (!signed_report) break;  // killed; nothing changed
          auto report = member(*signed_report, "report");
          ASSERT_TRUE(report.has_value()) << *signed_report;
          change.line = str_cat(R"({"op":"reconcile_report","report":)", *report, "}");
          change.apply = [id, parts](Model& m) {
            const uint64_t amount = m.leases[id].amount;
            m.leases.erase(id);
            m.armed -= amount;
            m.available += parts[0] + parts[1];
            m.spent += parts[3];
            m.retained += parts[2] + parts[4];
          };
        } else {
          change.line = str_cat(R"({"op":"forfeit_lease","lease_id":)", id, "}");
          change.apply = [id](Model& m) {
            const uint64_t amount = m.leases[id].amount;
            m.leases.erase(id);
            m.armed -= amount;
            m.retained += amount;
          };
        }
      }

      auto response = child.request(change.line);
      if (!response) {
        in_flight = change;  // may or may not have reached the journal
        alive = false;
        break;
      }
      ASSERT_NE(response->find("\"ok\":true"), std::string::npos) << change.line << "\n" << *response;
      ++acknowledged;
      acked_this_round = true;
      change.apply(model);
      if (change.line.find("mint_lease") != std::string::npos) {
        // Keep what a later reconciliation needs, and check the id.
        auto lease = member(*response, "lease");
        ASSERT_TRUE(lease.has_value());
        const uint64_t id = number(*lease, "lease_id");
        ASSERT_EQ(id, model.next_lease_id - 1);
        model.leases[id].lease_json = *lease;
        model.leases[id].key_json = *member(*response, "node_report_key_hex");
      }
      auto after = parse_snapshot(*response);
      ASSERT_TRUE(after.has_value());
      ASSERT_TRUE(matches(model, *after)) << change.line << "\n" << *response;
    }
    stop = true;
    killer.join();
    child.wait();
    ++kills;
  }

  // What a power cut in the middle of a write could leave: half a record.
  // The process refuses the journal with the torn-record text and nothing
  // else; cut back to the last LF, it opens with the same ledger.
  {
    std::ofstream(path_, std::ios::binary | std::ios::app) << R"({"seq":999,"prev_mac_hex":"00)";
    vy::testing::ChildProcess torn_child(daemon);
    auto refused = torn_child.request(init_line());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused,
              R"J({"error":"JournalCorrupted(\"incomplete trailing WAL record (missing newline)\")","ok":false})J");
    torn_child.close_stdin();
    EXPECT_EQ(torn_child.wait(), 0);
    expect_torn_tail_only_and_repair(path_);
  }

  // A final clean open sees the same ledger.
  vy::testing::ChildProcess child(daemon);
  auto init = child.request(init_line());
  ASSERT_TRUE(init.has_value());
  auto snap = parse_snapshot(*init);
  ASSERT_TRUE(snap.has_value()) << *init;
  if (in_flight) {
    Model applied = model;
    in_flight->apply(applied);
    EXPECT_TRUE(matches(model, *snap) || matches(applied, *snap));
  } else {
    EXPECT_TRUE(matches(model, *snap));
  }
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  std::printf("[ crash    ] %d kills, %d acknowledged changes, in-flight changes kept %d / lost %d, torn tails %d\n",
              kills, acknowledged, in_flight_applied, in_flight_lost, torn);
  EXPECT_GE(kills, kMinKills);
  EXPECT_GE(acknowledged, kills / 2);
}

TEST_F(CrashTest, SecondProcessOnTheJournalIsBusyUntilTheFirstExits) {
  const std::string daemon = vy::testing::daemon_path();
  vy::testing::ChildProcess first(daemon);
  auto opened = first.request(init_line());
  ASSERT_TRUE(opened.has_value());
  ASSERT_NE(opened->find("\"ok\":true"), std::string::npos) << *opened;
  auto minted = first.request(R"({"op":"mint_lease","node_id":1,"amount":30,"now_ns":0})");
  ASSERT_TRUE(minted.has_value());
  {
    vy::testing::ChildProcess second(daemon);
    auto busy = second.request(init_line());
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(*busy, R"({"error":"JournalBusy","ok":false})");
    second.close_stdin();
    EXPECT_EQ(second.wait(), 0);
  }
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);

  vy::testing::ChildProcess third(daemon);
  auto reopened = third.request(init_line());
  ASSERT_TRUE(reopened.has_value());
  auto snap = parse_snapshot(*reopened);
  ASSERT_TRUE(snap.has_value()) << *reopened;
  EXPECT_EQ(snap->armed, 30u);
  EXPECT_EQ(snap->active, 1u);
  third.close_stdin();
  EXPECT_EQ(third.wait(), 0);
}

}  // namespace
}  // namespace vy
