// The nemesis's record of every answer the workers were given, the
// violations found, and the small readers its checks share.
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vy::nemesis {

inline constexpr uint64_t kCap = 1'000'000'000;

// Seconds since the nemesis started (monotonic), and the wall clock in ns.
double now_s();
uint64_t wall_ns();

// The first member `name` of a JSON text as a number (UINT64_MAX when it is
// none), or the numbers of an array member.
uint64_t member_u64(std::string_view json, std::string_view name);
std::vector<uint64_t> u64_list(std::string_view json, std::string_view name);

enum class Op { kEnroll, kMint, kReport, kSnapshot, kForfeit };
const char* op_name(Op op);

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

// Every request the workers made, its answer and its timing (also written
// as JSON lines to a file).
class History {
 public:
  explicit History(const std::string& path) : out_(path) {}

  // Records one answer; `raw` is the worker's JSON output ("" when none).
  void add(const Entry& e, const std::string& raw);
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
  static constexpr size_t kShown = 40;
  void add(std::string v);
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

// A snapshot seen in any answer must balance to the cap: the problem, if any.
std::optional<std::string> snapshot_problem(const std::string& snap);

}  // namespace vy::nemesis
