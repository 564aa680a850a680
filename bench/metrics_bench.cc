// The cost of monitoring on the paths the earlier benchmarks measure, each
// with the layers' counters attached and scraped (rendered every 100 ms, far
// more often than Prometheus scrapes) against the same path without them, in
// alternating rounds of one run; the figure is the median ratio
// with / without (1.00: no cost):
//  - the in-memory lease cycle of line_mode_bench (mint, report, reconcile)
//    through the authority (line mode itself never attaches counters);
//  - journaled mints from 16 threads through the authority, pipeline on
//    (commit_pipeline_bench);
//  - journaled mints from 16 workers through the transport with 3 witness
//    processes (2 acks required), pipelined (quorum_bench,
//    commit_pipeline_bench); with counters the witnesses also serve /metrics.
// Usage: metrics_bench [rounds] [mints_per_thread] [dir]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/net_worker.h"
#include "support/paths.h"
#include "support/witness_process.h"
#include "transport_mints.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/quorum_pipeline.h"
#include "vy_federated_daemon/metrics/metrics.h"

namespace {

using namespace vy;
using Clock = std::chrono::steady_clock;
constexpr int kThreads = 16;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Renders the metrics every 100 ms while alive, as a scraper would.
class Scraper {
 public:
  explicit Scraper(metrics::CoordinatorSources sources) : sources_(std::move(sources)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (metrics::render_coordinator(sources_).empty()) std::abort();
        for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Scraper() {
    stop_ = true;
    thread_.join();
  }

 private:
  metrics::CoordinatorSources sources_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const ByteArray<32> kKey = [] {
  ByteArray<32> a;
  a.fill(0x42);
  return a;
}();

// Cycles per second of the in-memory lease cycle.
double memory_cycles(bool counted) {
  ByteArray<32> seal;
  seal.fill(0x5e);
  auto a = *FederatedEpochAuthority::create(seal, UINT64_MAX, UINT64_MAX, kKey);
  std::unique_ptr<Scraper> scraper;
  if (counted) {
    auto stats = std::make_shared<AuthorityStats>();
    a->set_stats(stats);
    scraper = std::make_unique<Scraper>(metrics::CoordinatorSources{a, stats, nullptr, nullptr, nullptr});
  }
  const int cycles = 100'000;
  const NodeBalances b{1, 0, 0, 1, 0};
  const auto t = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    auto lease = a->mint_remote_lease(7, 2, 1);
    if (!lease || !a->reconcile_signed_report(sign_terminal_report(a->node_report_key(7), *lease, b))) std::abort();
  }
  return cycles / std::chrono::duration<double>(Clock::now() - t).count();
}

// Journaled mints per second from 16 threads, pipeline on.
double journaled_mints(const std::string& wal, bool counted, int per_thread) {
  ByteArray<32> seal;
  seal.fill(0x31);
  auto a = bench::open_enrolled_journal(wal, seal, 1);
  std::unique_ptr<Scraper> scraper;
  if (counted) {
    auto stats = std::make_shared<AuthorityStats>();
    a->set_stats(stats);
    scraper = std::make_unique<Scraper>(metrics::CoordinatorSources{a, stats, nullptr, nullptr, nullptr});
  }
  std::vector<std::thread> threads;
  const auto t = Clock::now();
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < per_thread; ++n)
        if (!a->mint_remote_lease(static_cast<uint64_t>(i), 1, 0)) std::abort();
    });
  for (auto& th : threads) th.join();
  return kThreads * per_thread / std::chrono::duration<double>(Clock::now() - t).count();
}

// Mints per second through the transport with 3 fresh witnesses, pipelined.
double witnessed_mints(const std::string& wal, const std::string& dir, int round, bool counted, int per_thread) {
  std::vector<std::unique_ptr<testing::WitnessProcess>> witnesses;
  std::vector<std::string> addrs;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> extra;
    if (counted) extra = {"--metrics", "127.0.0.1:" + std::to_string(testing::free_loopback_port())};
    witnesses.push_back(std::make_unique<testing::WitnessProcess>(
        dir + "/w" + std::to_string(round) + (counted ? "m" : "p") + std::to_string(i) + ".json", extra));
    addrs.push_back(witnesses.back()->addr());
  }
  ByteArray<32> seal;
  seal.fill(0x77);
  auto a = bench::open_enrolled_journal(wal, seal, kThreads);
  std::shared_ptr<AuthorityStats> authority_stats;
  std::shared_ptr<quorum::QuorumStats> quorum_stats;
  std::shared_ptr<transport::TransportStats> transport_stats;
  if (counted) {
    authority_stats = std::make_shared<AuthorityStats>();
    a->set_stats(authority_stats);
    quorum_stats = std::make_shared<quorum::QuorumStats>(addrs.size());
    transport_stats = std::make_shared<transport::TransportStats>();
  }
  auto client = *quorum::QuorumClient::create(addrs, 2, vy::testing::test_coordinator_key(), nullptr, quorum_stats);
  auto pipeline = quorum::QuorumPipeline::create(client);
  auto committer = std::make_shared<bench::FnCommitter>(
      [pipeline](const ByteArray<32>& s, uint64_t q, const ByteArray<32>& m) { return pipeline->commit_tip(s, q, m); });
  std::unique_ptr<Scraper> scraper;
  if (counted)
    scraper = std::make_unique<Scraper>(
        metrics::CoordinatorSources{a, authority_stats, transport_stats, client, nullptr});
  bench::MintRun r = bench::served_mints(a, committer, kThreads, per_thread, 1, transport_stats);
  if (r.refused != 0) std::abort();
  return r.per_second;
}

void report(const char* what, const std::vector<double>& with, const std::vector<double>& without,
            const char* unit) {
  std::vector<double> ratios;
  for (size_t i = 0; i < with.size(); ++i) ratios.push_back(with[i] / without[i]);
  std::printf("%-58s without %9.0f %s, with %9.0f %s: median ratio %.3f (rounds %.3f..%.3f)\n", what, median(without),
              unit, median(with), unit, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int per_thread = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const std::filesystem::path dir = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::current_path();
  const std::string wal = (dir / "metrics_bench.wal").string();
  testing::TempDir witness_dir;
  std::printf("machine shared with other work: figures are ratios within this run (with / without counters)\n");

  // Each round runs both variants, alternating which goes first.
  std::vector<double> mem_on, mem_off, jour_on, jour_off, wit_on, wit_off;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool counted = (k == 0) == (r % 2 == 0);
      (counted ? mem_on : mem_off).push_back(memory_cycles(counted));
      (counted ? jour_on : jour_off).push_back(journaled_mints(wal, counted, per_thread));
      (counted ? wit_on : wit_off).push_back(witnessed_mints(wal, witness_dir.path(), r, counted, per_thread / 2));
    }
  }
  report("in-memory lease cycle (authority)", mem_on, mem_off, "cycles/s");
  report("journaled mints, 16 threads, pipeline on", jour_on, jour_off, "mints/s");
  report("transport, 16 workers, 3 witnesses (2 acks), pipelined", wit_on, wit_off, "mints/s");
  std::filesystem::remove(wal);
  return 0;
}
