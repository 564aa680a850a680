// Set-up of the federation, the workers, and the run from start to summary.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/str.h"
#include "nemesis.h"
#include "support/json_probe.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/witness_process.h"

namespace vy::nemesis {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::json_member;
using testing::json_string_member;

// Builds a federation of real processes in a temporary directory, drives it with worker threads
// while the main thread injects and heals faults, then settles the epoch and judges the history.
// Control goes from run to setup, then to tick in a loop, final_phase, the join of the workers,
// the forfeit after expiry and final_checks. Each request goes through call, which starts one
// worker process and records one history entry. Worker threads and the main thread meet in the
// history, the violations and a few atomics; log takes no lock, so it belongs to the main thread.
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

// A subdir of "." means a program that lies beside the daemon; other values are looked up as built
// tools. A missing program ends the process with status 2, the same code run gives for a failed
// set-up, so callers need not check the result.
std::string Nemesis::exe(const std::string& subdir, const std::string& name) {
  std::string p = subdir == "." ? (fs::path(testing::daemon_path()).parent_path() / name).string()
                                : testing::built_tool(subdir, name);
  if (p.empty() || !fs::exists(p)) {
    std::fprintf(stderr, "nemesis: %s is missing beside %s (build it first)\n", name.c_str(), testing::daemon_path().c_str());
    std::exit(2);
  }
  return p;
}

// A false return is no failure of the set-up: the run goes on without full-disk faults and
// disk_skip_reason_ says why. The journal directory must exist already, as it is the mount point.
bool Nemesis::setup_disk() {
  // A small tmpfs under the journal, in a mount namespace of our own so
  // nothing outside this process tree sees it; every child inherits it.
  if (geteuid() != 0) {
    disk_skip_reason_ = "not root";
    return false;
  }
  // The new namespace belongs to the calling thread and passes to the threads and processes it
  // creates later, so this has to run before the proxies, workers and daemons start.
  if (unshare(CLONE_NEWNS) != 0) {
    disk_skip_reason_ = str_cat("unshare(CLONE_NEWNS): ", std::strerror(errno));
    return false;
  }
  // A new mount namespace still shares propagation with the old one where mounts are shared.
  // Without this step the tmpfs below could show up on the host.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    disk_skip_reason_ = str_cat("making mounts private: ", std::strerror(errno));
    return false;
  }
  // The size limit is what lets fill_disk run out of space quickly without touching the real disk.
  // It also caps the journal for the whole run.
  if (mount("tmpfs", journal_dir_.c_str(), "tmpfs", 0, "size=128m,mode=0700") != 0) {
    disk_skip_reason_ = str_cat("mounting a tmpfs: ", std::strerror(errno));
    return false;
  }
  return true;
}

// Order matters here: directories, then the disk, then the simulator's files, the ports, the
// configuration that names those ports, the witness key read from that configuration, and last the
// processes. A false return leaves the directory in place, and run prints its name.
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
  // The mount has to come before anything is written to the journal directory, since files already
  // there would be hidden beneath it.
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
  // Seconds become microseconds on top of the wall clock. A negative offset wraps when cast to
  // unsigned, and the addition wraps back: -30 s ends up as the present time minus 30,000,000
  // microseconds.
  roughtime_->set_time_source([this] {
    return wall_ns() / 1000 + static_cast<uint64_t>(time_offset_s_.load() * 1'000'000);
  });

  {
    // The inner block closes the script before it is made executable and used; Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream h(dir_ + "/quote-helper");
    h << "#!/bin/sh\nexec \"" << sim_exe_ << "\" quote --dir \"" << dir_ << "/tdx\" --report-data \"$1\"\n";
  }
  fs::permissions(dir_ + "/quote-helper", fs::perms::owner_all);

  coordinator_port_ = testing::free_loopback_port();
  std::vector<uint16_t> proxy_ports;
  // One port more than there are witnesses: the last proxy, at index kWorkerLink, stands before
  // the coordinator.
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
  // The coordinator is given the proxies' addresses, never the witnesses' own, so that every link
  // to a witness can be disturbed by set_link.
  for (size_t i = 0; i < kWitnesses; ++i) cfg.string(str_cat("127.0.0.1:", proxy_ports[i]));
  cfg.end_array().key("quorum_required_acks").u64(kRequiredAcks).end_object();
  { std::ofstream(dir_ + "/coordinator.json") << cfg.str() << '\n'; }

  auto key = testing::run_program(daemon_, {"--coordinator-witness-key", "--config", dir_ + "/coordinator.json"});
  if (key.exit_code != 0) {
    std::fprintf(stderr, "nemesis: coordinator witness key: %s\n", key.err.c_str());
    return false;
  }
  std::string ck(trim_white_space(key.out));
  // Keeps the last word of the output. When there is no space, rfind gives npos, npos + 1 wraps to
  // 0 and the whole text is kept.
  ck = ck.substr(ck.rfind(' ') + 1);

  // Sized before any fault can be injected, because inject and heal index these by witness without
  // checking.
  witness_down_.resize(kWitnesses);
  witness_down_open_.resize(kWitnesses);
  witness_seen_seq_.assign(kWitnesses, 0);
  for (size_t i = 0; i < kWitnesses; ++i) {
    // The witness listens on its own port, while the coordinator knows it by its proxy's port. Its
    // state file is what the tip checks read later.
    witnesses_.push_back(std::make_unique<Proc>(
        str_cat("witness ", i + 1), daemon_,
        std::vector<std::string>{"--witness", str_cat("127.0.0.1:", witness_ports_[i]), "--state",
                                 str_cat(dir_, "/witness-", i + 1, ".json"), "--tdx-quote-helper", dir_ + "/quote-helper",
                                 "--coordinator-key", ck},
        str_cat(dir_, "/witness-", i + 1, ".log"), witness_ports_[i]));
    if (auto s = witnesses_.back()->start(); !s) {
      std::fprintf(stderr, "nemesis: %s\n", s.error().c_str());
      return false;
    }
  }
  for (size_t i = 0; i <= kWitnesses; ++i) {
    // The index is the link number used by faults: 0 to 2 lead to the witnesses, 3 to the
    // coordinator. Pushing in this order keeps proxies_[link] right.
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
  // The coordinator comes last, when its witnesses and the links to them are up. No fault is in
  // force yet, so a refusal here also counts as a violation.
  return start_coordinator("first start");
}

// ---------------------------------------------------------------- workers

Entry Nemesis::call(uint64_t node, Op op, const std::vector<std::string>& args, std::string* raw, uint64_t lease_id) {
  std::vector<std::string> argv = {"--coordinator", str_cat("127.0.0.1:", proxies_[kWorkerLink]->port()),
                                   "--node-id",     str_cat(node),
                                   "--key",         str_cat(dir_, "/node-", node, ".key"),
                                   "--timeout-ms",  "4000"};
  argv.insert(argv.end(), args.begin(), args.end());
  Entry e;
  e.node = node;
  e.op = op;
  e.lease_id = lease_id;
  // The two times enclose the whole life of the worker process, so the moment the coordinator
  // acted lies between them whenever it acted before the worker ended.
  e.t_start = now_s();
  auto r = testing::run_program(worker_exe_, argv);
  e.t_end = now_s();
  e.exit_code = r.exit_code;
  std::string out(trim_white_space(r.out));
  // Both signs are needed: a zero exit and an answer that says ok. Anything else is an entry
  // without acknowledgement, even though the change may have been made and only its answer lost.
  e.ok = r.exit_code == 0 && json_member(out, "ok") == "true";
  e.error = e.ok ? "" : json_string_member(out, "error");
  // An attempt that brought no JSON error still gets a text, so the history tells a silent failure
  // from a named refusal.
  if (!e.ok && e.error.empty()) e.error = str_cat("exit ", r.exit_code, ": ", trim_white_space(r.err));
  if (op == Op::kMint && e.ok) {
    e.lease_id = member_u64(out, "lease_id");
    // The amount recorded is the cap the coordinator granted, not the one requested.
    e.amount = member_u64(out, "lease_cap");
  }
  if (op == Op::kForfeit && e.ok) e.forfeited = u64_list(out, "forfeited_lease_ids");
  e.snapshot = json_member(out, "snapshot");
  if (e.error == "Poisoned") ++poisoned_seen_;
  if (!e.snapshot.empty())
    if (auto p = snapshot_problem(e.snapshot)) violations_.add(str_cat("node ", node, " ", op_name(op), ": ", *p));
  // Output that does not begin with a brace is not JSON and is left out of the history as raw
  // text.
  history_->add(e, out.empty() || out.front() != '{' ? std::string() : out);
  if (raw) *raw = out;
  return e;
}

void Nemesis::worker_loop(uint64_t node) {
  // Each worker has its own generator, apart from rng_, so the pace of the workers does not shift
  // the draws of the fault schedule. Seed 1 and node 2 give 1000005.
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
    // Amounts run from 20 to 79.
    const uint64_t amount = 20 + rng() % 60;
    std::string out;
    Entry m = call(node, Op::kMint, {"mint", str_cat(amount)}, &out);
    if (!m.ok) {
      // The epoch is over and no later mint can succeed, so this worker ends. Other refusals are
      // tried again.
      if (m.error.find("expired") != std::string::npos || m.error.find("Expired") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);  // pacing only: a refused mint is tried again as a new request
      continue;
    }
    if (rng() % 8 == 0) continue;  // left open: forfeited when the epoch ends
    const std::string lease_file = str_cat(dir_, "/lease-", m.lease_id, ".json");
    { std::ofstream(lease_file) << out << '\n'; }
    // Each batch stays below a third of the amount, so the two together stay within the lease. An
    // amount of 20 gives batches of 0 to 5, and 79 gives 0 to 25. The divisor is at least 6, never
    // zero.
    const uint64_t b1 = rng() % (amount / 3), b2 = rng() % (amount / 3);
    auto bundle = testing::run_program(sim_exe_, {"bundle", "--epoch-seal", kSeal, "--batches", str_cat(b1, ",", b2),
                                                  "--offset", str_cat(m.lease_id * 1000)});
    if (bundle.exit_code != 0) {
      violations_.add(str_cat("vy_tdx_sim bundle failed: ", bundle.err));
      continue;
    }
    const std::string bundle_file = str_cat(dir_, "/bundle-", m.lease_id, ".json");
    { std::ofstream(bundle_file) << bundle.out; }
    for (int attempt = 0; attempt < 3 && !workers_stop_; ++attempt) {
      // Each attempt sends the same lease and bundle, so a report whose answer was lost is
      // repeated for the same work and not for new work.
      Entry r = call(node, Op::kReport, {"report", lease_file, "--bundle", bundle_file, "--retained", str_cat(rng() % 3)},
                     nullptr, m.lease_id);
      if (r.ok) fs::remove(lease_file);
      if (r.ok || r.exit_code == 1) break;  // answered: settled, or refused (perhaps settled by an earlier attempt)
      std::this_thread::sleep_for(100ms);  // pacing only, between attempts that got no answer
    }
    fs::remove(bundle_file);
  }
}

// Returns 0 when no violation was found, 1 when there were some and 2 when the set-up failed.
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
  // Waits at most 30 s for the first acknowledgement. After that the faults start anyway, and a
  // federation that never answers is caught by the liveness check.
  while (history_->last_ack() == 0 && now_s() - start_wait < 30) {
    check_deaths();
    std::this_thread::sleep_for(50ms);  // the history is probed: acknowledgements come from worker processes
  }
  const double faults_from = now_s();
  next_inject_ = faults_from;
  // The liveness clock starts here, so time spent on set-up and enrolment does not count against
  // the bound.
  was_blocked_ = false;
  unblocked_since_ = faults_from;
  while (now_s() - faults_from < opt_.seconds) {
    tick();
    std::this_thread::sleep_for(100ms);  // the schedule's clock: faults start and heal at drawn times
  }
  // This sets workers_stop_ at its end; joining before it would wait on loops that have not been
  // told to stop.
  final_phase();
  for (auto& t : workers) t.join();
  // The epoch ends; the leases left open are forfeited through the transport.
  while (wall_ns() < expiry_ns_ + 1'000'000'000) {
    check_deaths();
    std::this_thread::sleep_for(100ms);  // waiting for the epoch's expiry time itself
  }
  Entry forfeit;
  // Node 1 is used again with its key file, which is free now that its thread has joined.
  for (int attempt = 0; attempt < 5 && !forfeit.ok; ++attempt) forfeit = call(1, Op::kForfeit, {"forfeit-expired"});
  if (!forfeit.ok) violations_.add("forfeit-expired failed at the end: " + forfeit.error);
  std::string final_out;
  Entry snap = call(1, Op::kSnapshot, {"snapshot"}, &final_out);
  check_deaths();
  // The processes are stopped before the final checks, so that the journal and the witness states
  // no longer change while they are read.
  coordinator_->terminate();
  for (auto& w : witnesses_) w->terminate();
  if (!snap.ok) violations_.add("final snapshot failed: " + snap.error);
  // An empty string tells the checks that there is no final ledger to compare with.
  final_checks(snap.ok ? snap.snapshot : std::string());

  log(str_cat("longest without progress: ", static_cast<uint64_t>(longest_gap_ * 1000), " ms, ending with in force: ",
              longest_gap_during_));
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
      "forfeit=%llu) poisoned_answers=%llu violations=%zu longest_without_progress=%.1fs "
      "longest_coordinator_start=%.1fs%s\n",
      static_cast<unsigned long long>(opt_.seed), opt_.seconds, static_cast<unsigned long long>(faults), kinds.c_str(),
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(acked[Op::kEnroll]),
      static_cast<unsigned long long>(acked[Op::kMint]), static_cast<unsigned long long>(acked[Op::kReport]),
      static_cast<unsigned long long>(acked[Op::kForfeit]), static_cast<unsigned long long>(poisoned_seen_.load()), nv,
      longest_gap_, max_startup_s_,
      disk_faults_ ? "" : " (no full-disk faults)");
  if (nv > 0) {
    std::printf("nemesis: %zu violation(s); reproduce with: scripts/nemesis --seed %llu --seconds %.0f\n", nv,
                static_cast<unsigned long long>(opt_.seed), opt_.seconds);
    const auto list = violations_.list();
    for (size_t i = 0; i < list.size() && i < Violations::kShown; ++i) std::printf("  violation: %s\n", list[i].c_str());
    if (list.size() > Violations::kShown) std::printf("  ... and %zu more\n", list.size() - Violations::kShown);
    std::printf("nemesis: the fault schedule:\n");
    for (const auto& l : schedule_) std::printf("  %s\n", l.c_str());
    std::printf("nemesis: history, logs and journal kept in %s\n", dir_.c_str());
    return 1;
  }
  if (!opt_.keep) {
    // The tmpfs must be detached first, since a directory that is a mount point cannot be removed.
    if (disk_faults_) umount2(journal_dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }
  return 0;
}

}  // namespace vy::nemesis
