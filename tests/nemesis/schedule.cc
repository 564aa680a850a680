// The fault schedule: injection, heal, and the checks made as it runs
// (deaths, liveness, witness tips).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/str.h"
#include "nemesis.h"
#include "support/paths.h"
#include "support/process.h"

namespace vy::nemesis {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Draws faults from the seeded generator, applies them to processes, links, the served clock or
// the journal's disk, and undoes each when its time is up. tick drives it all: it heals what is
// due, retries a coordinator that is down, injects, then checks for deaths and lack of progress.
// The list active_ is the shared record: it decides what may overlap, whether silence is excusable
// and whether a refused start is a violation. These methods use no lock and must stay on the
// thread that calls tick; final_phase ends the schedule by healing everything and demanding fresh
// progress.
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

// Witness indexes are printed from 1, so index 0 reads w1, while the last link reads "workers". A
// delay of 250 on that link gives "#5 delay on workers 250ms"; a jump of 15 gives "#6
// roughtime_jump +15s", and a negative one carries its own sign.
std::string Fault::describe() const {
  std::string t;
  for (size_t x : targets) str_append(t, t.empty() ? "" : ",", x == kWorkerLink ? std::string("workers") : str_cat("w", x + 1));
  std::string s = str_cat("#", id, " ", kind_name(kind));
  if (!t.empty()) str_append(s, " on ", t);
  if (kind == Kind::kDelay) str_append(s, " ", param, "ms");
  if (kind == Kind::kTimeJump) str_append(s, " ", param > 0 ? "+" : "", param, "s");
  return s;
}

// Tells whether a new fault would collide with one in force. Process faults collide on the same
// process and link faults on the same link, but the two groups are independent: witness 2 may be
// killed and its link partitioned at once. A link has a single mode and heal sets it to pass, so a
// second fault on it would be cancelled by the first one's heal. For coordinator, time and disk
// kinds the target is ignored.
bool Nemesis::target_busy(Kind k, size_t target) const {
  auto is_process = [](Kind x) {
    return x == Kind::kKillCoordinator || x == Kind::kKillWitness || x == Kind::kStopCoordinator ||
           x == Kind::kStopWitness;
  };
  for (const auto& f : active_) {
    // There is one clock offset and one filler file, so a second fault of the same kind would be
    // undone by the heal of the first.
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
    if (std::find(f.targets.begin(), f.targets.end(), target) != f.targets.end()) return true;
  }
  return false;
}

void Nemesis::set_link(size_t link, LinkMode m, std::chrono::milliseconds delay) { proxies_[link]->set_mode(m, delay); }

// Each start goes through here, so that the start-up time, the clock the coordinator read and any
// refusal are recorded in one place. On refusal it returns false and leaves the next attempt to
// tick, at least a second later.
bool Nemesis::start_coordinator(const std::string& why) {
  const double t = now_s();
  // A fresh process has no stale witness key to shed, so whatever restart was owed is settled by
  // this one.
  coordinator_restart_owed_ = false;
  auto s = coordinator_->start(60s);
  if (s) {
    max_startup_s_ = std::max(max_startup_s_, now_s() - t);
    // The offset is changed only by inject and heal, on this same thread, so its value here is the
    // one that held during the start.
    coordinator_clock_skewed_ = time_offset_s_ != 0;
    log(str_cat("coordinator started (", why, ") in ", static_cast<uint64_t>((now_s() - t) * 1000), " ms"));
    return true;
  }
  log(str_cat("coordinator start refused (", why, "): ", s.error()));
  // A refusal is the design while a fault keeps the quorum or the disk
  // away; with none in force, or a journal judged rolled back or torn by a
  // kill, it is a fault of ours.
  const bool disk = std::any_of(active_.begin(), active_.end(), [](const Fault& f) { return f.kind == Kind::kDiskFull; });
  // Callers in heal remove their fault from active_ first. A refusal after the last fault has gone
  // is therefore a violation, while one during a partition of two witnesses is only logged and
  // tried again.
  if (s.error().find("WAL_ROLLBACK_DETECTED") != std::string::npos ||
      (!disk && s.error().find("JournalCorrupted") != std::string::npos) || active_.empty())
    violations_.add(str_cat("coordinator start refused (", why, ") with faults in force [", active_list(), "]: ", s.error()));
  next_start_try_ = now_s() + 1;
  return false;
}

// The result of the start is not needed: a refusal is logged there, and tick tries again.
void Nemesis::restart_coordinator(const std::string& why) {
  coordinator_->terminate();
  start_coordinator(why);
}

void Nemesis::fill_disk() {
  // Fills the tmpfs to the last byte: big writes, then single bytes.
  FILE* f = std::fopen((journal_dir_ + "/filler").c_str(), "wb");
  if (!f) return;
  // Without buffering each write reaches the file system at once, so a short count really means
  // that the disk is full.
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::vector<char> chunk(1 << 20, 'x');
  // Each size repeats until a write falls short, then the next smaller size takes up what is left.
  for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{1}})
    while (std::fwrite(chunk.data(), 1, size, f) == size) {
    }
  std::fclose(f);
}

void Nemesis::free_disk() { fs::remove(journal_dir_ + "/filler"); }

// Draws one fault, drops it if it cannot apply now, and otherwise applies and records it. A
// dropped fault is not tried again; the next draw comes at the next interval. Nothing may be
// recorded before the last return in the first switch.
void Nemesis::inject() {
  // Weights: process faults, wire faults, then time and disk.
  static const std::vector<std::pair<Kind, int>> weights = {
      {Kind::kKillCoordinator, 3}, {Kind::kKillWitness, 4}, {Kind::kStopCoordinator, 2}, {Kind::kStopWitness, 3},
      {Kind::kDropUp, 2},          {Kind::kDropDown, 2},    {Kind::kDelay, 3},           {Kind::kReset, 2},
      {Kind::kBlackhole, 2},       {Kind::kPartition, 3},   {Kind::kTimeJump, 1},        {Kind::kDiskFull, 1}};
  int total = 0;
  for (auto& [k, w] : weights) total += w;
  // The weights add up to 28. A pick of 8 loses 3 for the first kind and 4 for the second, leaving
  // 1, which is below the 2 of the third: stop_coordinator.
  int pick = static_cast<int>(rng_() % static_cast<uint64_t>(total));
  Kind kind = weights.back().first;
  for (auto& [k, w] : weights) {
    if (pick < w) {
      kind = k;
      break;
    }
    pick -= w;
  }
  // From 1 to just under 8 seconds.
  const double duration = 1.0 + static_cast<double>(rng_() % 7000) / 1000.0;
  const size_t witness = rng_() % kWitnesses;
  const size_t link = rng_() % (kWitnesses + 1);
  const int64_t param_draw = static_cast<int64_t>(rng_() % 1000);
  // Every draw is made whatever is picked, so that the same seed makes the
  // same choices while the processes' timing differs from run to run.
  const size_t partition_size = 1 + rng_() % 2;
  const bool restart_on_jump = rng_() % 2 == 0;
  if (active_.size() >= 3) return;  // at most three faults overlap
  if (kind == Kind::kDiskFull && !disk_faults_) return;
  if (kind == Kind::kDiskFull && !coordinator_->running()) return;

  Fault f;
  f.kind = kind;
  f.injected = now_s();
  f.heal_at = f.injected + duration;
  switch (kind) {
    case Kind::kKillCoordinator:
    case Kind::kStopCoordinator:
      if (target_busy(kind, 0) || !coordinator_->running()) return;
      break;
    case Kind::kKillWitness:
    case Kind::kStopWitness:
      // A witness that is not running can be neither killed nor stopped, and a fault in force on
      // its process has to heal first.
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
      if (kind == Kind::kDelay) f.param = 20 + param_draw % 400;
      break;
    case Kind::kPartition: {
      const size_t n = partition_size;
      // Starts at the drawn witness and goes round, passing over busy links. With witness 2 drawn
      // and a size of 2 it takes 2 and 0, which the sort turns into w1,w3. If too few links are
      // free the fault is dropped, not made smaller.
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
      f.param = (param_draw % 2 == 0 && room > 10) ? 5 + param_draw % std::min<int64_t>(room - 5, 120)
                                                   : -(30 + param_draw % 870);
      break;
    }
    case Kind::kDiskFull:
      if (target_busy(kind, 0)) return;
      break;
    case Kind::kCount: return;
  }
  // Taken only once the fault is certain to happen, so dropped draws leave no gaps in the
  // numbering or in the counts.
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
      // Noted after the filling is done, so that changes acknowledged while space was still left
      // are not held against the coordinator.
      disk_full_since_ = now_s();
      break;
    case Kind::kCount: break;
  }
  // Which witnesses surely cannot acknowledge from now until the heal.
  std::vector<size_t> down;
  if (kind == Kind::kKillWitness || kind == Kind::kStopWitness || kind == Kind::kPartition) down = f.targets;
  // Delays and resets open no window, as they are not counted as certain to prevent an
  // acknowledgement. The workers' link is excluded because it has no witness behind it and its
  // index would lie past the end of the array.
  if ((kind == Kind::kDropUp || kind == Kind::kDropDown || kind == Kind::kBlackhole) && link < kWitnesses) down = {link};
  // The window opens after the fault was applied and closes before heal undoes it, so it lies
  // within the real outage. The fault id is the key because a killed witness may be partitioned
  // too.
  for (size_t w : down) witness_down_open_[w][f.id] = now_s();
  log("inject " + f.describe() + str_cat(" for ", static_cast<uint64_t>(duration * 1000), " ms"));
  active_.push_back(f);
  // A jump matters to the coordinator only when it reads the time, at start-up.
  if (kind == Kind::kTimeJump && coordinator_->running() && !coordinator_->stopped() && restart_on_jump)
    restart_coordinator("to read the jumped time");
}

// Takes a copy, since callers pass elements of active_ and the erase below would leave a reference
// dangling. The down windows are closed and the fault is removed before its effect is undone.
void Nemesis::heal(Fault f) {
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
      // The heal of a full disk starts the coordinator too, so it may be up already.
      if (!coordinator_->running()) start_coordinator("after its kill");
      break;
    case Kind::kStopCoordinator:
      // The resume comes first because a stopped process cannot handle an ordinary termination
      // request until it continues.
      coordinator_->resume();
      // What it could not be restarted for while it was stopped.
      if (coordinator_restart_owed_ || (coordinator_clock_skewed_ && time_offset_s_ == 0))
        restart_coordinator("owed while it was stopped");
      break;
    case Kind::kKillWitness:
      if (auto s = witnesses_[f.targets[0]]->start(); !s) violations_.add("witness restart failed: " + s.error());
      // The coordinator pins each witness's key for its process's life and a
      // restarted witness has a new one: the runbook restarts the coordinator.
      if (coordinator_->running() && !coordinator_->stopped()) restart_coordinator("witness restarted with a new key");
      else if (coordinator_->stopped()) coordinator_restart_owed_ = true;
      break;
    case Kind::kStopWitness: witnesses_[f.targets[0]]->resume(); break;
    case Kind::kPartition:
      for (size_t w : f.targets) set_link(w, LinkMode::kPass);
      break;
    case Kind::kTimeJump:
      // Cleared before the restart, so that the new process reads the true time. If the
      // coordinator is stopped, the heal of that stop sees the skew and restarts it.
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
      // The filler is gone and the coordinator has ended, so the tool has room to work and nothing
      // appends to the journal meanwhile.
      auto trimmed = testing::run_program(journal_exe_, {"truncate-torn-tail", "--journal", journal_path_, "--epoch-seal-hex",
                                                         kSeal, "--lease-key-file", lease_key_path_});
      if (trimmed.exit_code != 0) violations_.add("journal repair after a full disk failed: " + trimmed.out + trimmed.err);
      // Backups left on the small tmpfs would take space from the journal for the rest of the run.
      for (const auto& e : fs::directory_iterator(journal_dir_))
        if (e.path().filename().string().find("torn-backup") != std::string::npos) fs::remove(e.path());
      log("journal after the full disk: " + std::string(trim_white_space(trimmed.out)));
      // Appends may still fit in the journal file's last page; beyond a few,
      // changes acknowledged on a full disk mean the failed append was not
      // the end of the authority.
      size_t acked_while_full = 0;
      // Only calls that lie wholly within the full period count. With the disk full from 20.0 to
      // 25.0, a call from 19.9 to 20.3 is ignored and one from 21.0 to 21.2 is counted.
      for (const auto& e : history_->entries())
        if (e.ok && e.op != Op::kSnapshot && e.t_start > disk_full_since_ && e.t_end < t) ++acked_while_full;
      if (acked_while_full > 20)
        violations_.add(str_cat(acked_while_full, " changes acknowledged while the journal's disk was full"));
      start_coordinator("after the full disk");
      disk_full_since_ = -1;
      break;
    }
    default:
      // The kinds that reach this each have exactly one link as target.
      if (!f.targets.empty()) set_link(f.targets[0], LinkMode::kPass);
      break;
  }
  last_heal_ = f.describe();
  log("heal " + f.describe());
  check_witness_tips_monotonic();
  check_online();
}

// Compares each witness's recorded sequence with the highest seen so far. The mark never goes
// down: after 40, a reading of 37 is a violation and the mark stays at 40.
void Nemesis::check_witness_tips_monotonic() {
  const auto states = read_witness_states();
  for (size_t i = 0; i < kWitnesses; ++i) {
    const uint64_t seq = member_u64(states[i], "highest_wal_seq");
    // The largest value stands for a state without a readable sequence, and taking it as a tip
    // would make every later reading look like a step back.
    if (seq == UINT64_MAX) continue;
    if (seq < witness_seen_seq_[i])
      violations_.add(str_cat("witness ", i + 1, " tip went back from ", witness_seen_seq_[i], " to ", seq));
    witness_seen_seq_[i] = std::max(witness_seen_seq_[i], seq);
  }
}

// Covers the coordinator and the witnesses. The faults in force go into the message, so that a
// death can be matched with the schedule.
void Nemesis::check_deaths() {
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

// Tells whether silence is excusable now. Delays and time jumps do not excuse it. With three
// witnesses and two acknowledgements required, one lost witness does not block, but two do. Flags
// are used and not a count, so a witness both killed and partitioned is lost once.
bool Nemesis::blocked(std::string* why) const {
  // What keeps every change from being acknowledged, by design.
  std::vector<bool> usable(kWitnesses, true);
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
      case Kind::kReset:
      case Kind::kBlackhole:
        // A fault on the workers' link cuts off every request, whatever the witnesses can do; on
        // another link it costs one witness.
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
  // A blocked moment restarts the clock, so progress has the full bound again after each block
  // ends.
  if (b) {
    was_blocked_ = true;
    return;
  }
  if (was_blocked_) {
    was_blocked_ = false;
    unblocked_since_ = t;
  }
  // Silence is measured from the end of the last block or the last acknowledgement, whichever is
  // later. If the slowest start took 2.5 s, the bound is 12.5 s.
  const double since = std::max(unblocked_since_, history_->last_ack());
  const double bound = 10.0 + max_startup_s_;
  // One stall is reported once: since stays the same on each tick until a new acknowledgement or a
  // new block moves it.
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
  // Copied out first, because heal erases from active_ and would upset a loop running over it.
  for (const auto& f : active_)
    if (f.heal_at <= t) due.push_back(f);
  std::sort(due.begin(), due.end(), [](const Fault& a, const Fault& b) { return a.heal_at < b.heal_at; });
  for (const auto& f : due) heal(f);
  // Picks up a start that was refused earlier. While a kill is in force the coordinator is meant
  // to be down, and its heal does the start.
  if (coordinator_wanted_ && !coordinator_->running() && t >= next_start_try_ &&
      std::none_of(active_.begin(), active_.end(), [](const Fault& f) { return f.kind == Kind::kKillCoordinator; }))
    start_coordinator("retry");
  if (!final_phase_ && t >= next_inject_) {
    inject();
    // The next draw comes 0.3 to 2.5 s after this tick began.
    next_inject_ = t + 0.3 + static_cast<double>(rng_() % 2200) / 1000.0;
  }
  check_deaths();
  check_liveness();
  // Unlike the liveness check this counts blocked time as well, so the figure in the summary may
  // exceed the bound without any violation.
  const double gap = t - history_->last_ack();
  if (gap > longest_gap_) {
    longest_gap_ = gap;
    longest_gap_during_ = active_list();
  }
}

void Nemesis::final_phase() {
  // Set before the ticks below, which would otherwise inject new faults while recovery is
  // measured.
  final_phase_ = true;
  while (!active_.empty()) heal(active_.front());
  coordinator_wanted_ = true;
  if (!coordinator_->running()) start_coordinator("final");
  // Taken after all heals and the start, so only an acknowledgement later than these proves
  // recovery.
  const double healed = now_s();
  // Progress must come back once everything healed.
  while (now_s() - healed < 12.0 + max_startup_s_ && history_->last_ack() < healed) {
    tick();
    std::this_thread::sleep_for(100ms);  // the schedule's clock; time without progress is what is checked
  }
  if (history_->last_ack() < healed)
    violations_.add(str_cat("no change acknowledged within ", static_cast<uint64_t>(12.0 + max_startup_s_),
                            " s of the final heal; coordinator: ", coordinator_->last_log_line()));
  // The workers are stopped last, since their changes are the progress waited for above.
  workers_stop_ = true;
}

}  // namespace vy::nemesis
