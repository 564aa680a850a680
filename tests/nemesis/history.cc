/*
 * Keeps the timed record of answers and the list of violations, each behind its own mutex so that
 * threads can add at the same time, and reads numbers out of JSON text for the checks. Times count
 * from one monotonic origin set at program start, so entries from different threads compare. An
 * absent or unparsable number reads as UINT64_MAX and not as an error, so callers must test for it
 * or let a sum fail.
 */
#include "history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "base/str.h"
#include "support/json_probe.h"

namespace vy::nemesis {

using Clock = std::chrono::steady_clock;
using testing::json_member;

namespace {
const Clock::time_point g_t0 = Clock::now();
}  // namespace

double now_s() { return std::chrono::duration<double>(Clock::now() - g_t0).count(); }
uint64_t wall_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

uint64_t member_u64(std::string_view json, std::string_view name) {
  uint64_t v = 0;
  if (!parse_u64(json_member(json, name), &v)) return UINT64_MAX;
  return v;
}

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
      // A number is pushed when the character after it is read: "[3,17]" gives 3 at the comma and
      // 17 at the bracket.
      out.push_back(cur);
      cur = 0;
      in = false;
    }
  }
  return out;
}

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

void History::add(const Entry& e, const std::string& raw) {
  json::Writer w;
  w.begin_object().key("answer").raw(raw.empty() ? std::string("null") : raw).key("exit").u64(static_cast<uint64_t>(e.exit_code));
  w.key("node").u64(e.node).key("op").string(op_name(e.op));
  w.key("t_end_ms").u64(static_cast<uint64_t>(e.t_end * 1000)).key("t_start_ms").u64(static_cast<uint64_t>(e.t_start * 1000));
  w.end_object();
  std::lock_guard lock(mu_);
  out_ << w.str() << '\n';
  entries_.push_back(e);
  // Calls overlap, so a later add can carry an earlier t_end; the max keeps last_ack_ from going
  // back.
  if (e.ok && e.op != Op::kSnapshot) last_ack_ = std::max(last_ack_, e.t_end);
}

void Violations::add(std::string v) {
  std::lock_guard lock(mu_);
  // The first ones tell the story; a broken invariant can repeat per answer.
  if (list_.size() < kShown) {
    std::printf("[%7.1fs] VIOLATION: %s\n", now_s(), v.c_str());
    std::fflush(stdout);
  }
  // Kept even past the printed limit, so count() stays exact.
  list_.push_back(std::move(v));
}

// A snapshot seen in any answer must balance to the cap.
std::optional<std::string> snapshot_problem(const std::string& snap) {
  if (json_member(snap, "is_conserved") != "true") return "snapshot not conserved: " + snap;
  // A missing member adds UINT64_MAX, which wraps to minus one: 600,000,000 + 300,000,000 +
  // 100,000,000 with the fourth missing sums to 999,999,999 and is reported.
  const uint64_t sum = member_u64(snap, "unallocated") + member_u64(snap, "leased_active") +
                       member_u64(snap, "reconciled_spent") + member_u64(snap, "reconciled_retained_indeterminate");
  if (sum != kCap) return str_cat("snapshot sums to ", sum, " of ", kCap, ": ", snap);
  return std::nullopt;
}

}  // namespace vy::nemesis
