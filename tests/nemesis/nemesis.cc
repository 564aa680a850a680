// vy_nemesis: a whole local federation (Roughtime, three witnesses, a
// coordinator in listen mode, command-line workers) under a schedule of
// overlapping faults drawn from a seed, with a checker over every answer the
// workers were given. See docs/operations.md, "What we test against".
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/cli.h"
#include "base/json.h"
#include "base/str.h"
#include "fault_proxy.h"
#include "federation.h"
#include "support/json_probe.h"
#include "support/process.h"
#include "support/witness_process.h"
#include "vy_roughtime_sim/roughtime_server.h"

namespace vy::nemesis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::json_member;
using testing::json_string_member;

constexpr uint64_t kCap = 1'000'000'000;
constexpr size_t kWitnesses = 3;
// With three witnesses this leaves room for one to be unusable; blocked() expects no progress once
// two are.
constexpr size_t kRequiredAcks = 2;
constexpr size_t kWorkerLink = kWitnesses;  // proxies 0..2 lead to witnesses
constexpr const char* kSeal = "4e454d4553495346454445524154494f4e4e454d4553495346454445524154ff";
constexpr const char* kMrtd =
    "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0";

const Clock::time_point g_t0 = Clock::now();
double now_s() { return std::chrono::duration<double>(Clock::now() - g_t0).count(); }
uint64_t wall_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Gives UINT64_MAX when the member is missing or does not parse, so 0 remains a real value.
// check_witness_tips_monotonic tests for it, and final_checks reads it as a tip ahead of the
// journal.
uint64_t member_u64(std::string_view json, std::string_view name) {
  uint64_t v = 0;
  if (!parse_u64(json_member(json, name), &v)) return UINT64_MAX;
  return v;
}

// Collects runs of digits and treats other characters as separators, which suits an array of plain
// unsigned integers: "[12,7]" gives 12 at the comma and 7 at the bracket. An empty text gives an
// empty list.
std::vector<uint64_t> u64_list(std::string_view json, std::string_view name) {
  std::string text = json_member(json, name);
  std::vector<uint64_t> out;
  uint64_t cur = 0;
  bool in = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<uint64_t>(c - '0');
      in = true;
    } else if (in) {
      out.push_back(cur);
      cur = 0;
      in = false;
    }
  }
  return out;
}

// ---------------------------------------------------------------- history

enum class Op { kEnroll, kMint, kReport, kSnapshot, kForfeit };
const char* op_name(Op op) {
  switch (op) {
    case Op::kEnroll: return "enroll";
    case Op::kMint: return "mint";
    case Op::kReport: return "report";
    case Op::kSnapshot: return "snapshot";
    case Op::kForfeit: return "forfeit-expired";
  }
  return "?";
}

struct Entry {
  double t_start = 0, t_end = 0;
  uint64_t node = 0;
  Op op = Op::kSnapshot;
  int exit_code = 0;
  bool ok = false;
  std::string error;
  uint64_t lease_id = 0, amount = 0;
  std::vector<uint64_t> forfeited;
  std::string snapshot;
};

// Everything the workers were told, and what the nemesis did.
class History {
 public:
  explicit History(const std::string& path) : out_(path) {}

  // Worker threads call this at the same time. The JSON is built before the lock is taken; the
  // file line and the entry are then added together, so both keep the same order.
  void add(const Entry& e, const std::string& raw) {
    json::Writer w;
    w.begin_object().key("answer").raw(raw.empty() ? std::string("null") : raw).key("exit").u64(static_cast<uint64_t>(e.exit_code));
    w.key("node").u64(e.node).key("op").string(op_name(e.op));
    w.key("t_end_ms").u64(static_cast<uint64_t>(e.t_end * 1000)).key("t_start_ms").u64(static_cast<uint64_t>(e.t_start * 1000));
    w.end_object();
    std::lock_guard lock(mu_);
    out_ << w.str() << '\n';
    entries_.push_back(e);
    // Acknowledged changes move last_ack_; a snapshot changes nothing and would hide a stall from
    // check_liveness. The max is needed because calls overlap and may be added out of the order in
    // which they ended.
    if (e.ok && e.op != Op::kSnapshot) last_ack_ = std::max(last_ack_, e.t_end);
  }
  double last_ack() {
    std::lock_guard lock(mu_);
    return last_ack_;
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
  std::vector<Entry> entries_;
  double last_ack_ = 0;
};

class Violations {
 public:
  void add(std::string v) {
    std::lock_guard lock(mu_);
    std::printf("[%7.1fs] VIOLATION: %s\n", now_s(), v.c_str());
    std::fflush(stdout);
    list_.push_back(std::move(v));
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return list_.size();
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

// A snapshot seen in any answer must balance to the cap.
std::optional<std::string> snapshot_problem(const std::string& snap) {
  // The flag and the sum are checked separately, so a snapshot that claims to be conserved must
  // still add up. A missing amount enters the sum as UINT64_MAX, which acts as minus one:
  // 700,000,000 + 200,000,000 + 100,000,000 with the fourth absent gives 999,999,999 and is
  // reported.
  if (json_member(snap, "is_conserved") != "true") return "snapshot not conserved: " + snap;
  const uint64_t sum = member_u64(snap, "unallocated") + member_u64(snap, "leased_active") +
                       member_u64(snap, "reconciled_spent") + member_u64(snap, "reconciled_retained_indeterminate");
  if (sum != kCap) return str_cat("snapshot sums to ", sum, " of ", kCap, ": ", snap);
  return std::nullopt;
}

// ---------------------------------------------------------------- faults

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
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kKillCoordinator: return "kill_coordinator";
    case Kind::kKillWitness: return "kill_witness";
    case Kind::kStopCoordinator: return "stop_coordinator";
    case Kind::kStopWitness: return "stop_witness";
    case Kind::kDropUp: return "drop_request_direction";
    case Kind::kDropDown: return "drop_answer_direction";
    case Kind::kDelay: return "delay";
    case Kind::kReset: return "reset";
    case Kind::kBlackhole: return "black_hole";
    case Kind::kPartition: return "partition";
    case Kind::kTimeJump: return "roughtime_jump";
    case Kind::kDiskFull: return "disk_full";
    case Kind::kCount: break;
  }
  return "?";
}

// One drawn fault. Its id ties together the entry in active_, the open down intervals and the log
// lines; targets stays empty for coordinator, time and disk faults.
struct Fault {
  uint64_t id = 0;
  Kind kind = Kind::kDelay;
  std::vector<size_t> targets;  // witness indexes, or link indexes (kWorkerLink: the workers' link)
  int64_t param = 0;            // delay in ms, time jump in seconds
  double injected = 0, heal_at = 0;
  // Gives texts such as "#3 delay on w1 57ms", "#4 partition on w1,w3" and "#5 roughtime_jump
  // +55s". Witness indexes are shown from one, and a negative jump brings its own sign.
  std::string describe() const {
    std::string t;
    for (size_t x : targets) str_append(t, t.empty() ? "" : ",", x == kWorkerLink ? std::string("workers") : str_cat("w", x + 1));
    std::string s = str_cat("#", id, " ", kind_name(kind));
    if (!t.empty()) str_append(s, " on ", t);
    if (kind == Kind::kDelay) str_append(s, " ", param, "ms");
    if (kind == Kind::kTimeJump) str_append(s, " ", param > 0 ? "+" : "", param, "s");
    return s;
  }
};

struct Options {
  uint64_t seed = 1;
  double seconds = 60;
  size_t workers = 8;
  bool keep = false;
  bool verbose = false;
};

// ---------------------------------------------------------------- the run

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
  void set_link(size_t link, LinkMode m, std::chrono::milliseconds delay = 0ms);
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
  void final_checks();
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
  // Wall-clock end of the epoch: written into the configuration, used to limit forward time jumps
  // and waited for in run before the forfeits. With 60 seconds of faults it lies 90 seconds after
  // set-up computes it.
  uint64_t expiry_ns_ = 0;

  // Shared between the workers and the main thread, with locks inside. schedule_, active_ and the
  // process objects have no lock and belong to the main thread.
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
  // Intervals still open, one map per witness keyed by fault id: a kill and a partition can
  // overlap on one witness, and each must close its own interval.
  std::vector<std::map<uint64_t, double>> witness_down_open_;
  std::vector<uint64_t> witness_seen_seq_;
  // Coordinator state.
  bool coordinator_wanted_ = true;
  // True when the running coordinator started while the time offset was not zero; healing the jump
  // restarts it only then.
  bool coordinator_clock_skewed_ = false;
  double next_start_try_ = 0;
  // The slowest start so far widens the bounds in check_liveness and final_phase, so a slow
  // start-up is not reported as lost progress.
  double max_startup_s_ = 0;
  // Liveness.
  double unblocked_since_ = 0;
  bool was_blocked_ = true;
  std::string last_heal_;
  // The start of the last stall reported, so one stall gives one violation and not one per tick.
  double liveness_reported_for_ = -1;
  double longest_gap_ = 0;
  std::string longest_gap_during_;
  // Disk.
  double disk_full_since_ = -1;
  uint64_t poisoned_seen_ = 0;

  std::atomic<bool> workers_stop_{false};
  std::atomic<bool> final_phase_{false};
};

// For the main thread only, as schedule_ has no lock. std::endl flushes the line, so the file is
// complete up to the last event even if the run dies.
void Nemesis::log(const std::string& line) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%7.1fs] ", now_s());
  const std::string l = stamp + line;
  schedule_.push_back(l);
  schedule_file_ << l << std::endl;
  if (opt_.verbose) {
    std::printf("%s\n", l.c_str());
    std::fflush(stdout);
  }
}

// A subdir of "." means the directory of the daemon itself. A missing program ends the run here
// with code 2, before setup has made its directory or started a child.
std::string Nemesis::exe(const std::string& subdir, const std::string& name) {
  std::string p = subdir == "." ? (fs::path(testing::daemon_path()).parent_path() / name).string()
                                : testing::built_tool(subdir, name);
  if (p.empty() || !fs::exists(p)) {
    std::fprintf(stderr, "nemesis: %s is missing beside %s (build it first)\n", name.c_str(), testing::daemon_path().c_str());
    std::exit(2);
  }
  return p;
}

// Returning false is not a failure of the run: disk_skip_reason_ is printed and inject drops the
// disk faults. This must run before children and threads are started, since they take over the
// mount namespace in force when they are created.
bool Nemesis::setup_disk() {
  // A small tmpfs under the journal, in a mount namespace of our own so
  // nothing outside this process tree sees it; every child inherits it.
  if (geteuid() != 0) {
    disk_skip_reason_ = "not root";
    return false;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    disk_skip_reason_ = str_cat("unshare(CLONE_NEWNS): ", std::strerror(errno));
    return false;
  }
  // A new namespace can still share mount events with its parent; without this step the tmpfs
  // could also appear outside.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    disk_skip_reason_ = str_cat("making mounts private: ", std::strerror(errno));
    return false;
  }
  // The small size lets fill_disk reach the end quickly. The journal's directory alone sits on it,
  // so logs, the lease key and the history still have room when it is full.
  if (mount("tmpfs", journal_dir_.c_str(), "tmpfs", 0, "size=128m,mode=0700") != 0) {
    disk_skip_reason_ = str_cat("mounting a tmpfs: ", std::strerror(errno));
    return false;
  }
  return true;
}

// Builds the federation in the order its parts depend on each other: programs, directory, mount,
// simulated platform data, time server, configuration, coordinator key, witnesses, proxies,
// coordinator. On failure it returns false, and the destructors stop what already runs.
bool Nemesis::setup() {
  daemon_ = testing::daemon_path();
  worker_exe_ = exe(".", "vy_tdx_worker");
  sim_exe_ = exe("src/tools", "vy_tdx_sim");
  journal_exe_ = exe("src/vy_journal_tool", "vy_journal");
  std::string tmpl = (fs::temp_directory_path() / "vy-nemesis.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return false;
  dir_ = tmpl;
  journal_dir_ = dir_ + "/journal";
  fs::create_directories(journal_dir_);
  journal_path_ = journal_dir_ + "/coordinator.journal";
  lease_key_path_ = dir_ + "/lease.key";
  schedule_file_.open(dir_ + "/schedule.txt");
  history_ = std::make_unique<History>(dir_ + "/history.jsonl");
  disk_faults_ = setup_disk();
  if (!disk_faults_) std::printf("nemesis: full-disk faults skipped: %s\n", disk_skip_reason_.c_str());

  auto init = testing::run_program(sim_exe_, {"init", "--dir", dir_ + "/tdx", "--seed", "nemesis", "--mrtd", kMrtd});
  if (init.exit_code != 0) {
    std::fprintf(stderr, "nemesis: vy_tdx_sim init: %s\n", init.err.c_str());
    return false;
  }
  // Roughtime is served from this process so its clock can jump.
  auto udp = roughtime_sim::bind_loopback_udp(0);
  if (!udp) return false;
  roughtime_ = std::make_unique<roughtime_sim::RoughtimeTestServer>(
      std::move(*udp), roughtime_sim::RoughtimeResponder::from_text_seed("nemesis"));
  // The time is in microseconds. A negative offset wraps when cast, and the unsigned addition
  // wraps back: an offset of -30 takes 30,000,000 from the time.
  roughtime_->set_time_source([this] {
    return wall_ns() / 1000 + static_cast<uint64_t>(time_offset_s_.load() * 1'000'000);
  });

  {
    // The block closes the script before its permissions are set and a witness runs it; executing
    // a file still open for writing fails on Linux.
    std::ofstream h(dir_ + "/quote-helper");
    h << "#!/bin/sh\nexec \"" << sim_exe_ << "\" quote --dir \"" << dir_ << "/tdx\" --report-data \"$1\"\n";
  }
  fs::permissions(dir_ + "/quote-helper", fs::perms::owner_all);

  coordinator_port_ = testing::free_loopback_port();
  std::vector<uint16_t> proxy_ports;
  // One port more than there are witnesses: the last proxy, at index kWorkerLink, stands in front
  // of the coordinator.
  for (size_t i = 0; i <= kWitnesses; ++i) proxy_ports.push_back(testing::free_loopback_port());
  for (size_t i = 0; i < kWitnesses; ++i) witness_ports_.push_back(testing::free_loopback_port());

  // The epoch ends shortly after the faults stop, so the open leases can be
  // forfeited at the end through the real transport.
  expiry_ns_ = wall_ns() + static_cast<uint64_t>((opt_.seconds + 30) * 1e9);
  const auto spec = roughtime_->spec("nemesis-roughtime");
  json::Writer cfg;
  cfg.begin_object().key("epoch_seal_hex").string(kSeal).key("global_cap").u64(kCap).key("expiry_ns").u64(expiry_ns_);
  cfg.key("lease_key_file").string(lease_key_path_).key("journal_path").string(journal_path_);
  cfg.key("require_encrypted_tunnel").boolean(true).key("require_roughtime").boolean(true);
  cfg.key("roughtime_servers").begin_array().begin_object().key("address").string(spec.address);
  cfg.key("name").string(spec.name).key("root_pubkey_hex").string(spec.root_pubkey_hex).end_object().end_array();
  cfg.key("tdx_policy").begin_object().key("trusted_root_pem_path").string(dir_ + "/tdx/root_ca.pem");
  cfg.key("pcs_collateral_dir").string(dir_ + "/tdx/collateral");
  cfg.key("allowed_mrtds_hex").begin_array().string(kMrtd).end_array().end_object();
  cfg.key("quorum_witnesses").begin_array();
  // The coordinator is given the proxies' ports, not the witnesses' own, so its quorum traffic
  // passes through the links the faults act on.
  for (size_t i = 0; i < kWitnesses; ++i) cfg.string(str_cat("127.0.0.1:", proxy_ports[i]));
  cfg.end_array().key("quorum_required_acks").u64(kRequiredAcks).end_object();
  { std::ofstream(dir_ + "/coordinator.json") << cfg.str() << '\n'; }

  auto key = testing::run_program(daemon_, {"--coordinator-witness-key", "--config", dir_ + "/coordinator.json"});
  if (key.exit_code != 0) {
    std::fprintf(stderr, "nemesis: coordinator witness key: %s\n", key.err.c_str());
    return false;
  }
  std::string ck(trim_white_space(key.out));
  // Takes the last word of the output. If there is no space, rfind gives npos, npos + 1 is 0, and
  // the whole text is kept.
  ck = ck.substr(ck.rfind(' ') + 1);

  witness_down_.resize(kWitnesses);
  witness_down_open_.resize(kWitnesses);
  witness_seen_seq_.assign(kWitnesses, 0);
  for (size_t i = 0; i < kWitnesses; ++i) {
    witnesses_.push_back(std::make_unique<Proc>(
        str_cat("witness ", i + 1), daemon_,
        std::vector<std::string>{"--witness", str_cat("127.0.0.1:", witness_ports_[i]), "--state",
                                 str_cat(dir_, "/witness-", i + 1, ".json"), "--tdx-quote-helper", dir_ + "/quote-helper",
                                 "--coordinator-key", ck},
        str_cat(dir_, "/witness-", i + 1, ".log"), witness_ports_[i]));
    // start succeeds once the witness accepts connections, so the coordinator's first start finds
    // all three witnesses up.
    if (auto s = witnesses_.back()->start(); !s) {
      std::fprintf(stderr, "nemesis: %s\n", s.error().c_str());
      return false;
    }
  }
  for (size_t i = 0; i <= kWitnesses; ++i) {
    // A proxy connects to its target when a client arrives, so the one for the workers can start
    // before the coordinator does.
    auto p = FaultProxy::start(proxy_ports[i], i < kWitnesses ? witness_ports_[i] : coordinator_port_);
    if (!p) {
      std::fprintf(stderr, "nemesis: %s\n", p.error().c_str());
      return false;
    }
    proxies_.push_back(std::move(*p));
  }
  coordinator_ = std::make_unique<Proc>(
      "coordinator", daemon_,
      std::vector<std::string>{"--listen", str_cat("127.0.0.1:", coordinator_port_), "--config", dir_ + "/coordinator.json"},
      dir_ + "/coordinator.log", coordinator_port_);
  return start_coordinator("first start");
}

// ---------------------------------------------------------------- workers

Entry Nemesis::call(uint64_t node, Op op, const std::vector<std::string>& args, std::string* raw, uint64_t lease_id) {
  // Requests go to the proxy's port, so faults on the workers' link reach them. A node's key file
  // has the same path in each call, which lets run make its final calls as node 1 with the key
  // that worker used.
  std::vector<std::string> argv = {"--coordinator", str_cat("127.0.0.1:", proxies_[kWorkerLink]->port()),
                                   "--node-id",     str_cat(node),
                                   "--key",         str_cat(dir_, "/node-", node, ".key"),
                                   "--timeout-ms",  "4000"};
  argv.insert(argv.end(), args.begin(), args.end());
  Entry e;
  e.node = node;
  e.op = op;
  e.lease_id = lease_id;
  // The two stamps enclose the whole worker process, so an acknowledgement lies between them;
  // final_checks relies on this when it compares the interval with a witness's down time.
  e.t_start = now_s();
  auto r = testing::run_program(worker_exe_, argv);
  e.t_end = now_s();
  e.exit_code = r.exit_code;
  std::string out(trim_white_space(r.out));
  // Both the exit code and the answer must say success before the final checks hold the
  // coordinator to the change.
  e.ok = r.exit_code == 0 && json_member(out, "ok") == "true";
  e.error = e.ok ? "" : json_string_member(out, "error");
  if (!e.ok && e.error.empty()) e.error = str_cat("exit ", r.exit_code, ": ", trim_white_space(r.err));
  if (op == Op::kMint && e.ok) {
    e.lease_id = member_u64(out, "lease_id");
    e.amount = member_u64(out, "lease_cap");
  }
  if (op == Op::kForfeit && e.ok) e.forfeited = u64_list(out, "forfeited_lease_ids");
  e.snapshot = json_member(out, "snapshot");
  if (!e.snapshot.empty())
    if (auto p = snapshot_problem(e.snapshot)) violations_.add(str_cat("node ", node, " ", op_name(op), ": ", *p));
  // Output that does not begin with a brace is recorded as null, since raw text would break the
  // line's JSON.
  history_->add(e, out.empty() || out.front() != '{' ? std::string() : out);
  if (raw) *raw = out;
  return e;
}

void Nemesis::worker_loop(uint64_t node) {
  std::mt19937_64 rng(opt_.seed * 1000003 + node);
  bool enrolled = false;
  uint64_t cycle = 0;
  while (!workers_stop_) {
    if (!enrolled) {
      enrolled = call(node, Op::kEnroll, {"--simulated-tdx", dir_ + "/tdx", "enroll"}).ok;
      if (!enrolled) std::this_thread::sleep_for(200ms);  // pacing only: the next attempt is a new request
      continue;
    }
    ++cycle;
    if (cycle % 6 == 0) call(node, Op::kSnapshot, {"snapshot"});
    const uint64_t amount = 20 + rng() % 60;
    std::string out;
    Entry m = call(node, Op::kMint, {"mint", str_cat(amount)}, &out);
    if (!m.ok) {
      // A mint refused as expired ends this worker for good; after other failures it pauses
      // briefly and sends a new request.
      if (m.error.find("expired") != std::string::npos || m.error.find("Expired") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (rng() % 8 == 0) continue;  // left open: forfeited when the epoch ends
    const std::string lease_file = str_cat(dir_, "/lease-", m.lease_id, ".json");
    { std::ofstream(lease_file) << out << '\n'; }
    // Each batch stays below a third of the amount, so the two together stay below the whole: an
    // amount of 20 gives 0 to 5 per batch and at most 10 together, and 79 gives at most 50.
    const uint64_t b1 = rng() % (amount / 3), b2 = rng() % (amount / 3);
    auto bundle = testing::run_program(sim_exe_, {"bundle", "--epoch-seal", kSeal, "--batches", str_cat(b1, ",", b2),
                                                  "--offset", str_cat(m.lease_id * 1000)});
    if (bundle.exit_code != 0) {
      violations_.add(str_cat("vy_tdx_sim bundle failed: ", bundle.err));
      continue;
    }
    const std::string bundle_file = str_cat(dir_, "/bundle-", m.lease_id, ".json");
    { std::ofstream(bundle_file) << bundle.out; }
    // Up to three tries. An exit code other than 0 or 1 leaves the outcome unknown, so the same
    // lease is sent again; code 1 is an answer and ends the loop.
    for (int attempt = 0; attempt < 3 && !workers_stop_; ++attempt) {
      Entry r = call(node, Op::kReport, {"report", lease_file, "--bundle", bundle_file, "--retained", str_cat(rng() % 3)},
                     nullptr, m.lease_id);
      if (r.ok) fs::remove(lease_file);
      if (r.ok || r.exit_code == 1) break;  // answered: settled, or refused (perhaps settled by an earlier attempt)
      std::this_thread::sleep_for(100ms);
    }
    fs::remove(bundle_file);
  }
}

// ---------------------------------------------------------------- faults

bool Nemesis::target_busy(Kind k, size_t target) const {
  auto is_process = [](Kind x) {
    return x == Kind::kKillCoordinator || x == Kind::kKillWitness || x == Kind::kStopCoordinator ||
           x == Kind::kStopWitness;
  };
  // Process faults and wire faults are compared only within their own group, so a witness can be
  // killed and partitioned at once. Time jumps and full disks clash only with a fault of their own
  // kind.
  for (const auto& f : active_) {
    if (f.kind == k && (k == Kind::kTimeJump || k == Kind::kDiskFull)) return true;
    const bool f_proc = is_process(f.kind), k_proc = is_process(k);
    if (f_proc != k_proc) continue;
    const bool f_coord = f.kind == Kind::kKillCoordinator || f.kind == Kind::kStopCoordinator;
    const bool k_coord = k == Kind::kKillCoordinator || k == Kind::kStopCoordinator;
    if (f_proc) {
      if (f_coord && k_coord) return true;
      if (!f_coord && !k_coord && std::find(f.targets.begin(), f.targets.end(), target) != f.targets.end()) return true;
      continue;
    }
    if (f.kind == Kind::kTimeJump || f.kind == Kind::kDiskFull || k == Kind::kTimeJump || k == Kind::kDiskFull) continue;
    // A proxy has a single mode: a second wire fault on the same link would overwrite the first,
    // and the first heal would end both.
    if (std::find(f.targets.begin(), f.targets.end(), target) != f.targets.end()) return true;
  }
  return false;
}

void Nemesis::set_link(size_t link, LinkMode m, std::chrono::milliseconds delay) { proxies_[link]->set_mode(m, delay); }

bool Nemesis::start_coordinator(const std::string& why) {
  const double t = now_s();
  auto s = coordinator_->start(60s);
  if (s) {
    max_startup_s_ = std::max(max_startup_s_, now_s() - t);
    coordinator_clock_skewed_ = time_offset_s_ != 0;
    log(str_cat("coordinator started (", why, ") in ", static_cast<uint64_t>((now_s() - t) * 1000), " ms"));
    return true;
  }
  log(str_cat("coordinator start refused (", why, "): ", s.error()));
  // A refusal is the design while a fault keeps the quorum or the disk
  // away; with none in force, or a journal judged rolled back or torn by a
  // kill, it is a fault of ours.
  const bool disk = std::any_of(active_.begin(), active_.end(), [](const Fault& f) { return f.kind == Kind::kDiskFull; });
  // Three cases count as violations: a detected rollback whatever the faults, a corrupted journal
  // without a full disk, and any refusal when active_ is empty. In heal the healed fault has
  // already left active_, so it no longer excuses a refusal.
  if (s.error().find("WAL_ROLLBACK_DETECTED") != std::string::npos ||
      (!disk && s.error().find("JournalCorrupted") != std::string::npos) || active_.empty())
    violations_.add(str_cat("coordinator start refused (", why, ") with faults in force [", active_list(), "]: ", s.error()));
  next_start_try_ = now_s() + 1;
  return false;
}

void Nemesis::restart_coordinator(const std::string& why) {
  coordinator_->terminate();
  start_coordinator(why);
}

void Nemesis::fill_disk() {
  // Fills the tmpfs to the last byte: big writes, then single bytes.
  FILE* f = std::fopen((journal_dir_ + "/filler").c_str(), "wb");
  if (!f) return;
  // Unbuffered, so fwrite reports a full disk on the write itself; the loop below stops on that
  // short count and moves to the next smaller size.
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::vector<char> chunk(1 << 20, 'x');
  for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{1}})
    while (std::fwrite(chunk.data(), 1, size, f) == size) {
    }
  std::fclose(f);
}

void Nemesis::free_disk() { fs::remove(journal_dir_ + "/filler"); }

void Nemesis::inject() {
  // Weights: process faults, wire faults, then time and disk.
  static const std::vector<std::pair<Kind, int>> weights = {
      {Kind::kKillCoordinator, 3}, {Kind::kKillWitness, 4}, {Kind::kStopCoordinator, 2}, {Kind::kStopWitness, 3},
      {Kind::kDropUp, 2},          {Kind::kDropDown, 2},    {Kind::kDelay, 3},           {Kind::kReset, 2},
      {Kind::kBlackhole, 2},       {Kind::kPartition, 3},   {Kind::kTimeJump, 1},        {Kind::kDiskFull, 1}};
  int total = 0;
  for (auto& [k, w] : weights) total += w;
  // The weights add up to 28. A pick of 8 loses 3 and then 4, leaving 1, which is below the 2 of
  // kStopCoordinator, so that kind is chosen.
  int pick = static_cast<int>(rng_() % static_cast<uint64_t>(total));
  Kind kind = weights.back().first;
  for (auto& [k, w] : weights) {
    if (pick < w) {
      kind = k;
      break;
    }
    pick -= w;
  }
  // From 1.0 to 7.999 seconds. These values are drawn before the checks below can return, so a
  // fault that is turned down consumes them as well.
  const double duration = 1.0 + static_cast<double>(rng_() % 7000) / 1000.0;
  const size_t witness = rng_() % kWitnesses;
  const size_t link = rng_() % (kWitnesses + 1);
  const int64_t param_draw = static_cast<int64_t>(rng_() % 1000);
  if (kind == Kind::kDiskFull && !disk_faults_) return;
  if (kind == Kind::kDiskFull && !coordinator_->running()) return;

  Fault f;
  f.kind = kind;
  f.injected = now_s();
  f.heal_at = f.injected + duration;
  // This first switch checks and fills in targets and param; no process, link or clock is touched
  // until the fault is accepted, so a return here leaves no trace but the draws used.
  switch (kind) {
    case Kind::kKillCoordinator:
    case Kind::kStopCoordinator:
      if (target_busy(kind, 0) || !coordinator_->running()) return;
      break;
    case Kind::kKillWitness:
    case Kind::kStopWitness:
      if (target_busy(kind, witness) || !witnesses_[witness]->running()) return;
      f.targets = {witness};
      break;
    case Kind::kDropUp:
    case Kind::kDropDown:
    case Kind::kDelay:
    case Kind::kReset:
    case Kind::kBlackhole:
      if (target_busy(kind, link)) return;
      f.targets = {link};
      // 20 to 419 ms: a draw of 437 gives 57.
      if (kind == Kind::kDelay) f.param = 20 + param_draw % 400;
      break;
    case Kind::kPartition: {
      const size_t n = 1 + rng_() % 2;
      // Takes one or two free witness links, walking round from the drawn one: with witness 2 the
      // candidates are 2, 0, 1. Fewer free links than n drops the fault.
      for (size_t i = 0; f.targets.size() < n && i < kWitnesses; ++i) {
        const size_t w = (witness + i) % kWitnesses;
        if (!target_busy(kind, w)) f.targets.push_back(w);
      }
      if (f.targets.size() < n) return;
      std::sort(f.targets.begin(), f.targets.end());
      break;
    }
    case Kind::kTimeJump: {
      if (target_busy(kind, 0)) return;
      // Forward only as far as leaves the epoch open: the coordinator's
      // leases must stay mintable; back as far as a quarter hour.
      const int64_t room = static_cast<int64_t>((expiry_ns_ - wall_ns()) / 1'000'000'000) - 40;
      // With 100 seconds left room is 60, and an even draw of 600 gives 5 + 600 % 55 = 55 seconds
      // forward, still inside it. An odd draw of 601 gives 631 seconds back. When room is 10 or
      // less the jump goes back whatever the draw.
      f.param = (param_draw % 2 == 0 && room > 10) ? 5 + param_draw % std::min<int64_t>(room - 5, 120)
                                                   : -(30 + param_draw % 870);
      break;
    }
    case Kind::kDiskFull:
      if (target_busy(kind, 0)) return;
      break;
    case Kind::kCount: return;
  }
  f.id = next_fault_id_++;
  ++injected_count_[kind];
  switch (kind) {
    case Kind::kKillCoordinator: coordinator_->kill_hard(); break;
    case Kind::kStopCoordinator: coordinator_->stop(); break;
    case Kind::kKillWitness: witnesses_[witness]->kill_hard(); break;
    case Kind::kStopWitness: witnesses_[witness]->stop(); break;
    case Kind::kDropUp: set_link(link, LinkMode::kDropUp); break;
    case Kind::kDropDown: set_link(link, LinkMode::kDropDown); break;
    case Kind::kDelay: set_link(link, LinkMode::kDelay, std::chrono::milliseconds(f.param)); break;
    case Kind::kReset: set_link(link, LinkMode::kReset); break;
    case Kind::kBlackhole: set_link(link, LinkMode::kBlackhole); break;
    case Kind::kPartition:
      for (size_t w : f.targets) set_link(w, LinkMode::kPartition);
      break;
    case Kind::kTimeJump: time_offset_s_ = f.param; break;
    case Kind::kDiskFull:
      fill_disk();
      disk_full_since_ = now_s();
      break;
    case Kind::kCount: break;
  }
  // Which witnesses surely cannot acknowledge from now until the heal.
  std::vector<size_t> down;
  // Delay and reset are left out because a witness may still answer under them; counting it as
  // down would accuse valid mints in final_checks.
  if (kind == Kind::kKillWitness || kind == Kind::kStopWitness || kind == Kind::kPartition) down = f.targets;
  // A dropped answer direction counts, since the witness may store the change but its
  // acknowledgement does not arrive. The workers' link is excluded: it leads to no witness.
  if ((kind == Kind::kDropUp || kind == Kind::kDropDown || kind == Kind::kBlackhole) && link < kWitnesses) down = {link};
  // Stamped after the fault is in place, so the interval does not start too early.
  for (size_t w : down) witness_down_open_[w][f.id] = now_s();
  log("inject " + f.describe() + str_cat(" for ", static_cast<uint64_t>(duration * 1000), " ms"));
  // Listed before the restart below, so that a refused start is judged with this fault in force.
  active_.push_back(f);
  // A jump matters to the coordinator only when it reads the time, at start-up.
  if (kind == Kind::kTimeJump && coordinator_->running() && !coordinator_->stopped() && rng_() % 2 == 0)
    restart_coordinator("to read the jumped time");
}

// Takes the fault by value because final_phase passes active_.front(), which is erased below while
// the rest of the method still needs it.
void Nemesis::heal(Fault f) {
  // Read before anything is restored, so the closed down interval ends while the witness is still
  // cut off.
  const double t = now_s();
  for (size_t w = 0; w < kWitnesses; ++w) {
    auto it = witness_down_open_[w].find(f.id);
    if (it == witness_down_open_[w].end()) continue;
    witness_down_[w].push_back({it->second, t});
    witness_down_open_[w].erase(it);
  }
  active_.erase(std::remove_if(active_.begin(), active_.end(), [&](const Fault& a) { return a.id == f.id; }), active_.end());
  switch (f.kind) {
    case Kind::kKillCoordinator:
      // tick skips its retries while a kill is in force, but another heal, such as that of a full
      // disk, may already have started the coordinator.
      if (!coordinator_->running()) start_coordinator("after its kill");
      break;
    case Kind::kStopCoordinator: coordinator_->resume(); break;
    case Kind::kKillWitness:
      if (auto s = witnesses_[f.targets[0]]->start(); !s) violations_.add("witness restart failed: " + s.error());
      // The coordinator pins each witness's key for its process's life and a
      // restarted witness has a new one: the runbook restarts the coordinator.
      if (coordinator_->running() && !coordinator_->stopped()) restart_coordinator("witness restarted with a new key");
      break;
    case Kind::kStopWitness: witnesses_[f.targets[0]]->resume(); break;
    case Kind::kPartition:
      for (size_t w : f.targets) set_link(w, LinkMode::kPass);
      break;
    case Kind::kTimeJump:
      time_offset_s_ = 0;
      // The trusted time is anchored at start-up: a coordinator that read
      // the jumped time keeps it until it restarts.
      if (coordinator_clock_skewed_ && coordinator_->running() && !coordinator_->stopped())
        restart_coordinator("to read the healed time");
      break;
    case Kind::kDiskFull: {
      free_disk();
      // A full disk poisons the authority and may leave a torn last record;
      // the runbook stops it, trims the torn tail and starts it again.
      coordinator_->terminate();
      auto trimmed = testing::run_program(journal_exe_, {"truncate-torn-tail", "--journal", journal_path_, "--epoch-seal-hex",
                                                         kSeal, "--lease-key-file", lease_key_path_});
      if (trimmed.exit_code != 0) violations_.add("journal repair after a full disk failed: " + trimmed.out + trimmed.err);
      for (const auto& e : fs::directory_iterator(journal_dir_))
        if (e.path().filename().string().find("torn-backup") != std::string::npos) fs::remove(e.path());
      log("journal after the full disk: " + std::string(trim_white_space(trimmed.out)));
      start_coordinator("after the full disk");
      disk_full_since_ = -1;
      break;
    }
    default:
      if (!f.targets.empty()) set_link(f.targets[0], LinkMode::kPass);
      break;
  }
  last_heal_ = f.describe();
  log("heal " + f.describe());
  check_witness_tips_monotonic();
}

void Nemesis::check_witness_tips_monotonic() {
  for (size_t i = 0; i < kWitnesses; ++i) {
    auto state = testing::read_test_file(str_cat(dir_, "/witness-", i + 1, ".json"));
    if (!state) continue;
    const uint64_t seq = member_u64(*state, "highest_wal_seq");
    // UINT64_MAX means no number was read; kept as a tip it would make later real ones look like a
    // step back.
    if (seq == UINT64_MAX) continue;
    if (seq < witness_seen_seq_[i])
      violations_.add(str_cat("witness ", i + 1, " tip went back from ", witness_seen_seq_[i], " to ", seq));
    // Keeps the highest tip seen, so a witness that fell back is measured against its best and not
    // its last.
    witness_seen_seq_[i] = std::max(witness_seen_seq_[i], seq);
  }
}

void Nemesis::check_deaths() {
  // A process the nemesis killed was reaped there and has no pid, so ended_by_itself gives nothing
  // for it; what is found here ended on its own.
  auto died = [&](Proc& p) {
    if (auto ended = p.ended_by_itself())
      violations_.add(str_cat(p.name(), " died by itself (", *ended, ") with faults in force [", active_list(),
                              "]: ", p.last_log_line()));
  };
  died(*coordinator_);
  for (auto& w : witnesses_) died(*w);
}

std::string Nemesis::active_list() const {
  std::string s;
  for (const auto& f : active_) str_append(s, s.empty() ? "" : "; ", f.describe());
  if (!coordinator_->running()) str_append(s, s.empty() ? "" : "; ", "coordinator not running");
  return s.empty() ? "none" : s;
}

bool Nemesis::blocked(std::string* why) const {
  // What keeps every change from being acknowledged, by design.
  std::vector<bool> usable(kWitnesses, true);
  // Faults are gathered per witness, so two on the same one cost a single vote: a kill and a drop
  // on w1 leave two usable, and a further fault on w2 leaves one, below the two required. Delays
  // and time jumps do not count as blocking.
  for (const auto& f : active_) {
    switch (f.kind) {
      case Kind::kKillCoordinator:
      case Kind::kStopCoordinator:
      case Kind::kDiskFull:
        *why = f.describe();
        return true;
      case Kind::kKillWitness:
      case Kind::kStopWitness:
      case Kind::kPartition:
        for (size_t w : f.targets) usable[w] = false;
        break;
      case Kind::kDropUp:
      case Kind::kDropDown:
      // A reset link lets new connections pass, but it is counted as unusable here so that slow
      // progress under it is not reported.
      case Kind::kReset:
      case Kind::kBlackhole:
        if (f.targets[0] == kWorkerLink) {
          *why = f.describe();
          return true;
        }
        usable[f.targets[0]] = false;
        break;
      default: break;
    }
  }
  if (!coordinator_->running()) {
    *why = "coordinator not running";
    return true;
  }
  if (std::count(usable.begin(), usable.end(), true) < static_cast<long>(kRequiredAcks)) {
    *why = "fewer than the required witnesses reachable";
    return true;
  }
  return false;
}

void Nemesis::check_liveness() {
  std::string why;
  const bool b = blocked(&why);
  const double t = now_s();
  if (b) {
    was_blocked_ = true;
    return;
  }
  // The clock starts anew when a block ends, so time spent blocked is not held against the
  // federation.
  if (was_blocked_) {
    was_blocked_ = false;
    unblocked_since_ = t;
  }
  // Measured from the later of the two: unblocked at 40 s, with the last acknowledgement at 43 s
  // and a slowest start of 3 s, the bound is 13 s and a violation comes after 56 s.
  const double since = std::max(unblocked_since_, history_->last_ack());
  const double bound = 10.0 + max_startup_s_;
  if (t - since > bound && liveness_reported_for_ != since) {
    liveness_reported_for_ = since;
    violations_.add(str_cat("no change acknowledged for ", static_cast<uint64_t>(t - since), " s (bound ",
                            static_cast<uint64_t>(bound), " s) after the heal of ", last_heal_.empty() ? "nothing" : last_heal_,
                            "; in force: [", active_list(), "]"));
  }
}

void Nemesis::tick() {
  const double t = now_s();
  // Heal what is due, oldest first.
  std::vector<Fault> due;
  // Collected first because heal erases from active_, which would break a loop over it.
  for (const auto& f : active_)
    if (f.heal_at <= t) due.push_back(f);
  std::sort(due.begin(), due.end(), [](const Fault& a, const Fault& b) { return a.heal_at < b.heal_at; });
  for (const auto& f : due) heal(f);
  // A coordinator that is down for another reason than a kill in force, such as a refused start,
  // is tried again here; during a kill its absence is the fault itself.
  if (coordinator_wanted_ && !coordinator_->running() && t >= next_start_try_ &&
      std::none_of(active_.begin(), active_.end(), [](const Fault& f) { return f.kind == Kind::kKillCoordinator; }))
    start_coordinator("retry");
  if (!final_phase_ && t >= next_inject_) {
    // At most three faults overlap. The next draw comes 0.3 to 2.499 seconds later, whether or not
    // a fault was accepted.
    if (active_.size() < 3) inject();
    next_inject_ = t + 0.3 + static_cast<double>(rng_() % 2200) / 1000.0;
  }
  check_deaths();
  check_liveness();
  const double gap = t - history_->last_ack();
  if (gap > longest_gap_) {
    longest_gap_ = gap;
    longest_gap_during_ = active_list();
  }
}

void Nemesis::final_phase() {
  // Set before the heals and the waiting loop, because tick still runs there and would otherwise
  // inject again.
  final_phase_ = true;
  while (!active_.empty()) heal(active_.front());
  coordinator_wanted_ = true;
  if (!coordinator_->running()) start_coordinator("final");
  const double healed = now_s();
  // Progress must come back once everything healed.
  while (now_s() - healed < 12.0 + max_startup_s_ && history_->last_ack() < healed) {
    tick();
    std::this_thread::sleep_for(100ms);
  }
  if (history_->last_ack() < healed)
    violations_.add(str_cat("no change acknowledged within ", static_cast<uint64_t>(12.0 + max_startup_s_),
                            " s of the final heal; coordinator: ", coordinator_->last_log_line()));
  // The workers run until here, since their requests are what shows that progress has returned.
  workers_stop_ = true;
}

// ---------------------------------------------------------------- final checks

struct Record {
  uint64_t seq = 0;
  std::string kind, mac;
  uint64_t lease_id = 0, node_id = 0, amount = 0;
};

void Nemesis::final_checks() {
  // Runs after the daemons have been ended, so the journal and the witness files no longer change.
  // A journal that fails to verify ends the check, as the comparisons below need its records.
  auto verify = testing::run_program(journal_exe_, {"verify", "--journal", journal_path_, "--epoch-seal-hex", kSeal,
                                                    "--lease-key-file", lease_key_path_});
  if (verify.exit_code != 0) {
    violations_.add("final journal does not verify: " + verify.out + verify.err);
    return;
  }
  auto dump = testing::run_program(journal_exe_, {"dump", "--journal", journal_path_, "--epoch-seal-hex", kSeal,
                                                  "--lease-key-file", lease_key_path_});
  std::vector<Record> records;
  std::map<uint64_t, size_t> minted, reconciled, forfeited, enrolled;
  size_t pos = 0;
  while (pos < dump.out.size()) {
    size_t nl = dump.out.find('\n', pos);
    if (nl == std::string::npos) nl = dump.out.size();
    std::string_view line(dump.out.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    Record r;
    r.seq = member_u64(line, "seq");
    r.kind = json_string_member(line, "kind");
    r.mac = json_string_member(line, "mac_hex");
    r.lease_id = member_u64(line, "lease_id");
    r.node_id = member_u64(line, "node_id");
    r.amount = member_u64(line, "amount");
    // Sequence numbers must run from 0 without gaps, which makes a record's seq equal to its index
    // in records.
    if (r.seq != records.size()) violations_.add(str_cat("journal record ", records.size(), " has seq ", r.seq));
    // The maps lead from a lease or node to the index of its record; a later record with the same
    // key replaces the earlier one.
    if (r.kind == "lease_minted") minted[r.lease_id] = records.size();
    if (r.kind == "lease_reconciled") reconciled[r.lease_id] = records.size();
    if (r.kind == "lease_forfeited") forfeited[r.lease_id] = records.size();
    if (r.kind == "node_enrolled") enrolled[r.node_id] = records.size();
    records.push_back(std::move(r));
  }
  const uint64_t n = records.size();
  if (member_u64(verify.out, "wal_seq") != n) violations_.add(str_cat("journal dump has ", n, " records, verify says ", verify.out));

  // Witness tips: never ahead of the journal, never on another fork.
  std::vector<uint64_t> tips(kWitnesses, 0);
  for (size_t i = 0; i < kWitnesses; ++i) {
    auto state = testing::read_test_file(str_cat(dir_, "/witness-", i + 1, ".json"));
    if (!state) {
      violations_.add(str_cat("witness ", i + 1, " state unreadable: ", state.error()));
      continue;
    }
    const uint64_t t = member_u64(*state, "highest_wal_seq");
    const std::string mac = json_string_member(*state, "head_mac_hex");
    // A tip is a count: tip 5 means records 0 to 4, and its mac must be that of records[4]. An
    // unreadable tip is UINT64_MAX and falls into this first case, which also keeps records[t - 1]
    // in range.
    if (t > n) {
      violations_.add(str_cat("witness ", i + 1, " tip ", t, " is ahead of the journal's ", n, " records"));
    } else if (t > 0 && records[t - 1].mac != mac) {
      violations_.add(str_cat("witness ", i + 1, " tip ", t, " is on another fork: ", mac, " vs ", records[t - 1].mac));
    } else {
      // Set only for a tip that matches the journal; a witness that failed a check stays at 0 and
      // vouches for nothing.
      tips[i] = t;
    }
  }
  auto covered = [&](size_t seq) {
    // A tip of 5 covers index 4 but not index 5.
    return static_cast<size_t>(std::count_if(tips.begin(), tips.end(), [&](uint64_t t) { return t > seq; }));
  };
  // Reports a change that is absent or held by too few witnesses. In the second case it still
  // returns the index, so the caller can compare the record's contents.
  auto need = [&](const std::map<uint64_t, size_t>& index, uint64_t key, const std::string& what) -> std::optional<size_t> {
    auto it = index.find(key);
    if (it == index.end()) {
      violations_.add(what + " was acknowledged but is not in the final journal");
      return std::nullopt;
    }
    if (covered(it->second) < kRequiredAcks)
      violations_.add(str_cat(what, " (record ", it->second, ") is at or below the tip of only ", covered(it->second),
                              " witnesses"));
    return it->second;
  };
  auto surely_down = [&](size_t w, double a, double b) {
    // The call must lie wholly inside one down interval. With a witness down from 10 to 14, a mint
    // from 11 to 12 counts; one from 13 to 15 does not, as the witness could acknowledge after 14.
    for (auto [s, e] : witness_down_[w])
      if (s <= a && b <= e) return true;
    return false;
  };
  for (const auto& e : history_->entries()) {
    // Failed calls prove nothing: a change whose answer was lost may be in the journal or not.
    if (!e.ok) continue;
    switch (e.op) {
      case Op::kEnroll: need(enrolled, e.node, str_cat("enrollment of node ", e.node)); break;
      case Op::kMint: {
        const std::string what = str_cat("mint of lease ", e.lease_id);
        if (auto at = need(minted, e.lease_id, what)) {
          if (records[*at].node_id != e.node || records[*at].amount != e.amount)
            violations_.add(what + " differs in the journal");
        }
        size_t could = 0;
        for (size_t w = 0; w < kWitnesses; ++w) could += surely_down(w, e.t_start, e.t_end) ? 0 : 1;
        if (could < kRequiredAcks)
          violations_.add(str_cat(what, " acknowledged while only ", could, " witnesses could acknowledge it"));
        break;
      }
      case Op::kReport: need(reconciled, e.lease_id, str_cat("report of lease ", e.lease_id)); break;
      case Op::kForfeit:
        for (uint64_t id : e.forfeited) need(forfeited, id, str_cat("forfeit of lease ", id));
        break;
      case Op::kSnapshot: break;
    }
  }
}

int Nemesis::run() {
  if (!setup()) {
    std::printf("nemesis: set-up failed (directory %s)\n", dir_.c_str());
    return 2;
  }
  log(str_cat("federation up in ", dir_, ": coordinator 127.0.0.1:", coordinator_port_, " behind proxy ",
              proxies_[kWorkerLink]->port()));
  std::vector<std::thread> workers;
  for (uint64_t node = 1; node <= opt_.workers; ++node) workers.emplace_back([this, node] { worker_loop(node); });
  // Faults start once the workers are enrolled and acknowledged changes flow.
  const double start_wait = now_s();
  // Ends at the first acknowledged change, or after 30 seconds without one, so a federation that
  // makes no progress still goes on to the faults and the liveness checks.
  while (history_->last_ack() == 0 && now_s() - start_wait < 30) {
    check_deaths();
    std::this_thread::sleep_for(50ms);
  }
  const double faults_from = now_s();
  next_inject_ = faults_from;
  was_blocked_ = false;
  unblocked_since_ = faults_from;
  while (now_s() - faults_from < opt_.seconds) {
    tick();
    std::this_thread::sleep_for(100ms);
  }
  final_phase();
  // After this the main thread alone makes calls, so node 1's key is not used by two processes at
  // once.
  for (auto& t : workers) t.join();
  // The epoch ends; the leases left open are forfeited through the transport.
  while (wall_ns() < expiry_ns_ + 1'000'000'000) {
    check_deaths();
    std::this_thread::sleep_for(100ms);
  }
  Entry forfeit;
  for (int attempt = 0; attempt < 5 && !forfeit.ok; ++attempt) forfeit = call(1, Op::kForfeit, {"forfeit-expired"});
  if (!forfeit.ok) violations_.add("forfeit-expired failed at the end: " + forfeit.error);
  std::string final_out;
  Entry snap = call(1, Op::kSnapshot, {"snapshot"}, &final_out);
  // The last look for deaths before terminate reaps the processes, after which an end of their own
  // could not be told apart.
  check_deaths();
  coordinator_->terminate();
  for (auto& w : witnesses_) w->terminate();
  if (snap.ok) {
    auto verify = testing::run_program(journal_exe_, {"verify", "--journal", journal_path_, "--epoch-seal-hex", kSeal,
                                                      "--lease-key-file", lease_key_path_});
    // Compares the coordinator's last answer with the ledger rebuilt from the journal, member by
    // member as text. The workers have ended, so they make no change between the two.
    const std::string replay = json_member(verify.out, "snapshot");
    for (const char* k : {"unallocated", "leased_active", "reconciled_spent", "reconciled_retained_indeterminate",
                          "active_lease_count", "is_conserved"})
      if (json_member(replay, k) != json_member(snap.snapshot, k))
        violations_.add(str_cat("final ledger differs from the journal replayed in ", k, ": ", snap.snapshot, " vs ", replay));
  } else {
    violations_.add("final snapshot failed: " + snap.error);
  }
  final_checks();

  std::map<Op, uint64_t> acked;
  for (const auto& e : history_->entries())
    if (e.ok && e.op != Op::kSnapshot) ++acked[e.op];
  uint64_t total = 0;
  for (auto& [k, v] : acked) total += v;
  std::string kinds;
  uint64_t faults = 0;
  for (auto& [k, v] : injected_count_) {
    str_append(kinds, kinds.empty() ? "" : ",", kind_name(k), "=", v);
    faults += v;
  }
  const size_t nv = violations_.count();
  std::printf(
      "nemesis: seed=%llu duration=%.0fs faults=%llu {%s} acknowledged=%llu (enroll=%llu mint=%llu report=%llu "
      "forfeit=%llu) violations=%zu longest_without_progress=%.1fs%s\n",
      static_cast<unsigned long long>(opt_.seed), opt_.seconds, static_cast<unsigned long long>(faults), kinds.c_str(),
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(acked[Op::kEnroll]),
      static_cast<unsigned long long>(acked[Op::kMint]), static_cast<unsigned long long>(acked[Op::kReport]),
      static_cast<unsigned long long>(acked[Op::kForfeit]), nv, longest_gap_,
      disk_faults_ ? "" : " (no full-disk faults)");
  // With violations the function returns before the clean-up, so the directory stays for
  // inspection even without --keep.
  if (nv > 0) {
    std::printf("nemesis: %zu violation(s); reproduce with: scripts/nemesis --seed %llu --seconds %.0f\n", nv,
                static_cast<unsigned long long>(opt_.seed), opt_.seconds);
    for (const auto& v : violations_.list()) std::printf("  violation: %s\n", v.c_str());
    std::printf("nemesis: the fault schedule:\n");
    for (const auto& l : schedule_) std::printf("  %s\n", l.c_str());
    std::printf("nemesis: history, logs and journal kept in %s\n", dir_.c_str());
    return 1;
  }
  if (!opt_.keep) {
    // The tmpfs is a mount point, which remove_all could not delete; MNT_DETACH takes it off even
    // when something still holds it open.
    if (disk_faults_) umount2(journal_dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }
  return 0;
}

}  // namespace
}  // namespace vy::nemesis

// Returns what run returns, or 2 for a bad flag. A value that is not a number is passed over and
// the default stays.
int main(int argc, char** argv) {
  using namespace vy;
  std::span<char*> args(argv + 1, static_cast<size_t>(argc - 1));
  constexpr std::string_view kUsage =
      "usage: vy_nemesis [--seed S] [--seconds N | --minutes M] [--workers W] [--keep yes] [--verbose yes]\n";
  if (cli_asks_help(args)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  std::optional<std::string> seed, seconds, minutes, workers, keep, verbose;
  const CliFlag flags[] = {{"--seed", &seed},       {"--seconds", &seconds}, {"--minutes", &minutes},
                           {"--workers", &workers}, {"--keep", &keep},       {"--verbose", &verbose}};
  if (auto parsed = parse_cli_flags(args, flags); !parsed) {
    std::fprintf(stderr, "vy_nemesis: %s\n%.*s", parsed.error().c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  nemesis::Options o;
  uint64_t v = 0;
  if (seed && parse_u64(*seed, &v)) o.seed = v;
  if (seconds && parse_u64(*seconds, &v)) o.seconds = static_cast<double>(v);
  // Set after --seconds, so --minutes 2 gives 120 seconds even when --seconds is present.
  if (minutes && parse_u64(*minutes, &v)) o.seconds = static_cast<double>(v) * 60;
  if (workers && parse_u64(*workers, &v) && v >= 1) o.workers = v;
  // Presence is what counts: the value given with the flag is not looked at.
  o.keep = keep.has_value();
  o.verbose = verbose.has_value();
  nemesis::Nemesis n(o);
  return n.run();
}
