// The nemesis: a local federation of the real executables, the faults it
// injects on a schedule drawn from a seed, and the checks over what the
// workers were told. See docs/operations.md, "What we test against".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fault_proxy.h"
#include "federation.h"
#include "history.h"
#include "vy_roughtime_sim/roughtime_server.h"

namespace vy::nemesis {

inline constexpr size_t kWitnesses = 3;
inline constexpr size_t kRequiredAcks = 2;
inline constexpr size_t kWorkerLink = kWitnesses;  // proxies 0..2 lead to witnesses
inline constexpr const char* kSeal = "4e454d4553495346454445524154494f4e4e454d4553495346454445524154ff";
inline constexpr const char* kMrtd =
    "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0";

// The kinds of fault.
enum class Kind {
  kKillCoordinator,
  kKillWitness,
  kStopCoordinator,
  kStopWitness,
  kDropUp,
  kDropDown,
  kDelay,
  kReset,
  kBlackhole,
  kPartition,
  kTimeJump,
  kDiskFull,
  kCount
};
const char* kind_name(Kind k);

struct Fault {
  uint64_t id = 0;
  Kind kind = Kind::kDelay;
  std::vector<size_t> targets;  // witness indexes, or link indexes (kWorkerLink: the workers' link)
  int64_t param = 0;            // delay in ms, time jump in seconds
  double injected = 0, heal_at = 0;
  std::string describe() const;  // "#3 partition on w1,w2"
};

struct Options {
  uint64_t seed = 1;
  double seconds = 60;
  size_t workers = 8;
  bool keep = false;
  bool verbose = false;
};

class Nemesis {
 public:
  explicit Nemesis(Options o) : opt_(o), rng_(o.seed) {}
  int run();

 private:
  // set-up
  bool setup();
  bool setup_disk();
  std::string exe(const std::string& subdir, const std::string& name);
  // workers
  void worker_loop(uint64_t node);
  Entry call(uint64_t node, Op op, const std::vector<std::string>& args, std::string* raw = nullptr,
             uint64_t lease_id = 0);
  // faults
  void tick();
  void inject();
  void heal(Fault f);
  bool target_busy(Kind k, size_t target) const;
  void set_link(size_t link, LinkMode m, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  bool start_coordinator(const std::string& why);
  void restart_coordinator(const std::string& why);
  void fill_disk();
  void free_disk();
  void check_deaths();
  bool blocked(std::string* why) const;
  void check_liveness();
  void check_witness_tips_monotonic();
  void log(const std::string& line);
  // end
  void final_phase();
  // `final_snapshot`: the ledger the coordinator answered last ("" when none).
  void final_checks(const std::string& final_snapshot);
  // Every change acknowledged (`acked`) is in the journal and at or below
  // the tip of the required witnesses, whose tips are on the journal's
  // chain; at the end also that no mint was acknowledged while too few
  // witnesses could acknowledge it.
  void check_acknowledged(const std::string& journal_text, const std::vector<std::string>& witness_states,
                          const std::vector<Entry>& acked, bool final);
  void check_online();
  std::vector<std::string> read_witness_states() const;
  std::vector<Entry> acked_changes();
  std::string active_list() const;

  Options opt_;
  std::mt19937_64 rng_;
  std::string dir_;
  std::string daemon_, worker_exe_, sim_exe_, journal_exe_;
  std::unique_ptr<roughtime_sim::RoughtimeTestServer> roughtime_;
  std::atomic<int64_t> time_offset_s_{0};
  std::vector<std::unique_ptr<Proc>> witnesses_;
  std::unique_ptr<Proc> coordinator_;
  std::vector<std::unique_ptr<FaultProxy>> proxies_;
  uint16_t coordinator_port_ = 0;
  std::vector<uint16_t> witness_ports_;
  std::string journal_dir_, journal_path_, lease_key_path_;
  bool disk_faults_ = false;
  std::string disk_skip_reason_;
  uint64_t expiry_ns_ = 0;

  std::unique_ptr<History> history_;
  Violations violations_;
  std::vector<std::string> schedule_;
  std::ofstream schedule_file_;
  std::vector<Fault> active_;
  uint64_t next_fault_id_ = 1;
  double next_inject_ = 0;
  std::map<Kind, uint64_t> injected_count_;
  // Per witness: when it surely could not acknowledge (from the fault's
  // injection to the start of its heal).
  std::vector<std::vector<std::pair<double, double>>> witness_down_;
  std::vector<std::map<uint64_t, double>> witness_down_open_;
  std::vector<uint64_t> witness_seen_seq_;
  // Coordinator state.
  bool coordinator_wanted_ = true;
  bool coordinator_clock_skewed_ = false;
  bool coordinator_restart_owed_ = false;
  double next_start_try_ = 0;
  double max_startup_s_ = 0;
  // Liveness.
  double unblocked_since_ = 0;
  bool was_blocked_ = true;
  std::string last_heal_;
  double liveness_reported_for_ = -1;
  double longest_gap_ = 0;
  std::string longest_gap_during_;
  // Disk.
  double disk_full_since_ = -1;
  std::atomic<uint64_t> poisoned_seen_{0};

  std::atomic<bool> workers_stop_{false};
  std::atomic<bool> final_phase_{false};
};

}  // namespace vy::nemesis
