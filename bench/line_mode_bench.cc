// Line-mode throughput: a mint, sign_report, reconcile_report cycle
//  (1) in-process through the authority,
//  (2) in-process through the line protocol (decode, handle, encode),
//  (3) through the real executable's stdin/stdout,
// each beside the cost of the HMAC-SHA256 operations it performs, measured
// in the same run.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/hex.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_daemon/line_mode.h"
#include "support/paths.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The seal and key are fixed because the twin authority and the init request must share them for
// the prepared MACs to match.
const vy::ByteArray<32> kSeal = [] {
  vy::ByteArray<32> a;
  a.fill(0x5e);
  return a;
}();
const vy::ByteArray<32> kKey = [] {
  vy::ByteArray<32> a;
  a.fill(0x0b);
  return a;
}();
constexpr uint64_t kExpiry = 1'900'000'000'000'000'000ull;

// One HMAC-SHA256 over a lease-sized message (label + 64 bytes), in ns.
double hmac_ns() {
  // Sized for the longer of the two messages: the length alternates between 80 and 80 + 33 = 113
  // bytes.
  uint8_t msg[113] = {};
  vy::ByteArray<32> acc{};
  const int n = 2'000'000;
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    msg[0] = static_cast<uint8_t>(i);
    acc = vy::hmac_sha256(kKey, vy::ByteView(msg, 80 + (i & 1) * 33));
    // Feeding a MAC byte into the next message makes each call depend on the one before, so no
    // call can be dropped or overlapped with its neighbour.
    msg[1] ^= acc[0];
  }
  return seconds_since(t) * 1e9 / n;
}

// Declared here because main uses it before its definition at the end; both unnamed namespace
// blocks are the same namespace within this source file.
std::string lease_json(const vy::RemoteLease& l);

}  // namespace

int main() {
  // Measured first, since each later ratio divides by five times this value.
  const double h = hmac_ns();
  std::printf("HMAC-SHA256 (80/113-byte message): %.0f ns\n", h);

  // (1) Authority: mint (1 HMAC), node report key (1), sign (1), reconcile (2).
  {
    const int cycles = 300'000;
    auto a = *vy::FederatedEpochAuthority::create(kSeal, UINT64_MAX, kExpiry, kKey);
    // Available 1 plus spent 1 adds up to the 2 units minted for the lease.
    vy::NodeBalances b{1, 0, 0, 1, 0};
    auto t = Clock::now();
    for (int i = 0; i < cycles; ++i) {
      auto lease = a->mint_remote_lease(7, 2, 1);
      // The node key is derived again in each cycle on purpose: that derivation is one of the five
      // HMACs the ratio divides by.
      auto report = vy::sign_terminal_report(a->node_report_key(7), *lease, b);
      auto s = a->reconcile_signed_report(report);
      if (!s) return 1;
    }
    double ns = seconds_since(t) * 1e9 / cycles;
    std::printf("in-process cycle (authority): %.0f ns = %.2fx its 5 HMACs (%.0f ns)\n", ns, ns / (5 * h), 5 * h);
  }

  // Requests of a cycle, prepared from a twin authority (MACs are deterministic).
  const int cycles = 100'000;
  std::vector<std::string> lines;
  {
    // The twin has the same seal, cap, expiry and key as the init request below and mints in the
    // same order, so its lease ids and MACs match those of the authority under test. Changing one
    // side alone would get the prepared reports refused. It never reconciles, but its 100,000
    // leases of 2 units come nowhere near the cap.
    auto twin = *vy::FederatedEpochAuthority::create(kSeal, UINT64_MAX, kExpiry, kKey);
    vy::NodeBalances b{1, 0, 0, 1, 0};
    // Init must be the first line, as the later requests need the authority it sets up. The cap is
    // UINT64_MAX written out in decimal.
    lines.push_back(R"({"op":"init","epoch_seal_hex":")" + vy::encode_hex(kSeal) + R"(","global_cap":18446744073709551615,"expiry_ns":)" +
                    std::to_string(kExpiry) + R"(,"lease_key_hex":")" + vy::encode_hex(kKey) + R"("})");
    std::string node_key = vy::encode_hex(twin->node_report_key(7));
    for (int i = 0; i < cycles; ++i) {
      auto lease = *twin->mint_remote_lease(7, 2, 1);
      lines.push_back(R"({"op":"mint_lease","node_id":7,"amount":2,"now_ns":1})");
      // The answer to this request is only checked or counted; the reconcile request that follows
      // carries the twin's own signature, so no answer has to be fed back into a later request.
      lines.push_back(R"({"op":"sign_report","node_report_key_hex":")" + node_key + R"(","lease":)" + lease_json(lease) +
                      R"(,"balances":{"available":1,"reserved":0,"armed":0,"spent":1,"retained_indeterminate":0}})");
      auto report = vy::sign_terminal_report(twin->node_report_key(7), lease, b);
      lines.push_back(R"({"op":"reconcile_report","report":{"epoch_seal_hex":")" + vy::encode_hex(kSeal) +
                      R"(","lease_id":)" + std::to_string(lease.lease_id) +
                      R"(,"node_id":7,"lease_cap":2,"balances":{"available":1,"reserved":0,"armed":0,"spent":1,"retained_indeterminate":0},"report_hmac_hex":")" +
                      vy::encode_hex(report.report_hmac) + R"("}})");
    }
  }

  // (2) Line protocol in-process.
  {
    // The slot outlives the single calls, carrying the authority from the init line through the
    // mints and reconciles.
    vy::daemon::AuthoritySlot slot;
    auto t = Clock::now();
    for (const auto& l : lines) {
      std::string r = vy::daemon::respond_to_line(slot, l);
      if (r.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "unexpected: %s\n", r.c_str());
        return 1;
      }
    }
    double s = seconds_since(t);
    // The request rate counts all 300,001 lines, init included, while the cycle time divides by
    // the 100,000 cycles. With an HMAC of 400 ns, a 3,000 ns cycle would print as 1.50x.
    std::printf("line protocol in-process: %.0f requests/s; cycle %.0f ns = %.2fx its 5 HMACs\n",
                (lines.size()) / s, s * 1e9 / cycles, s * 1e9 / cycles / (5 * h));
  }

  // (3) The real process over pipes: a writer thread streams the requests
  // while this thread reads the answers; the daemon flushes each answer.
  {
    vy::testing::ChildProcess child(vy::testing::daemon_path());
    std::string input;
    // Joined before the clock starts, so building the input is not timed. The child replays the
    // same lines from init on, sharing no state with the in-process run.
    for (const auto& l : lines) input += l + "\n";
    auto t = Clock::now();
    // Pipes hold a limited amount. Writing everything before reading could leave the child blocked
    // on a full stdout and this thread blocked on a full stdin. Closing stdin afterwards tells the
    // child that no more requests will come.
    std::thread writer([&] {
      child.write(input);
      child.close_stdin();
    });
    std::string out = child.read_rest();
    writer.join();
    double s = seconds_since(t);
    size_t answers = 0, failures = 0;
    // Each newline counts as one answer. The increment steps past the match just found, so the
    // next search cannot find it again.
    for (size_t i = 0; (i = out.find('\n', i)) != std::string::npos; ++i) ++answers;
    for (size_t i = 0; (i = out.find("\"ok\":false", i)) != std::string::npos; ++i) ++failures;
    child.wait();
    // The rate uses answers received, not requests sent, so a child that stops early is not
    // credited with the rest. Failures are included in the answers.
    std::printf("line mode through the executable: %.0f requests/s (%zu answers, %zu failures)\n", answers / s,
                answers, failures);
  }
  return 0;
}

namespace {
// Byte arrays are written as quoted hex and integers as bare decimals, so nothing needs JSON
// escaping.
std::string lease_json(const vy::RemoteLease& l) {
  return R"({"epoch_seal_hex":")" + vy::encode_hex(l.epoch_seal) + R"(","lease_id":)" + std::to_string(l.lease_id) +
         R"(,"node_id":)" + std::to_string(l.node_id) + R"(,"lease_cap":)" + std::to_string(l.lease_cap) +
         R"(,"expiry_ns":)" + std::to_string(l.expiry_ns) + R"(,"authority_hmac_hex":")" +
         vy::encode_hex(l.authority_hmac) + R"("})";
}
}  // namespace
