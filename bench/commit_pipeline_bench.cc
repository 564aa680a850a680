// The commit pipeline, each figure against a baseline taken in the same run
// on the same file system:
//  - the raw rate of write + fdatasync of journal-sized records (baseline);
//  - journaled mints per second from 16 concurrent threads through the
//    authority, and from 16 workers through the transport (one connection
//    each, signed frames), commit pipeline off and on, with p50/p99 latency;
//  - the same through the transport with 3 witness processes (2 acks
//    required), one-by-one commits against pipelined ones, and pipelined
//    with the witnesses' state files off the journal's disk;
//  - the p99 latency of small mints from 16 threads while another thread
//    reconciles maximal proof bundles (4096 batches of 64 mints) in a loop,
//    against the p99 of the same mints without the bundles.
// Usage: commit_pipeline_bench [mints_per_thread] [dir]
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

#include "raw_fsync.h"
#include "support/bundle_fixtures.h"
#include "support/net_worker.h"
#include "support/tdx_world.h"
#include "support/witness_process.h"
#include "transport_mints.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/net_transport/net_server.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/quorum_pipeline.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace {

using namespace vy;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr uint64_t kReconcilerNode = kThreads + 1;

struct Run {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// 16 threads, each minting `per_thread` one-unit leases; latency of each.
Run mint_from_threads(FederatedEpochAuthority& a, int per_thread) {
  std::vector<std::vector<double>> lat(kThreads);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const auto s = Clock::now();
        if (!a.mint_remote_lease(static_cast<uint64_t>(t), 1, 0)) std::abort();
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Run r;
  r.per_second = static_cast<double>(all.size()) / secs;
  r.p50_ms = percentile(all, 0.50);
  r.p99_ms = percentile(all, 0.99);
  return r;
}

std::shared_ptr<FederatedEpochAuthority> open_journaled(const std::string& path, const ByteArray<32>& seal) {
  return bench::open_enrolled_journal(path, seal, kReconcilerNode);
}

// 16 workers minting through the transport, each on its own connection.
bench::MintRun transport_run(const std::shared_ptr<FederatedEpochAuthority>& a,
                             std::shared_ptr<const transport::TipCommitter> quorum, int per_connection) {
  return bench::served_mints(a, std::move(quorum), kThreads, per_connection);
}

using Committer = bench::FnCommitter;

void report(const char* what, const bench::MintRun& r, double raw) {
  std::printf("%-48s %8.0f mints/s = %6.2fx raw; p50 %.2f ms, p99 %.2f ms\n", what, r.per_second,
              r.per_second / raw, r.percentile(0.50), r.percentile(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::current_path();
  const std::string wal = (dir / "commit_pipeline_bench.wal").string();

  const p256::SigningKey& key = testing::enrolled_node_key(kReconcilerNode);
  const ByteArray<32> seal = testing::fixture_epoch_seal();

  // Baseline.
  const double raw = bench::raw_fsync_rate((dir / "commit_pipeline_bench.raw").string(), 244, 400);
  if (raw <= 0) return 1;
  std::printf("machine shared with other work: figures are ratios within this run\n");
  std::printf("raw write+fdatasync: %.0f records/s\n", raw);

  // Throughput and latency, pipeline off then on: through the authority,
  // then through the transport (16 authenticated connections).
  for (int on = 0; on < 2; ++on) {
    auto a = open_journaled(wal, seal);
    a->set_commit_pipeline(on == 1);
    Run r = mint_from_threads(*a, on == 1 ? per_thread : std::max(1, per_thread / 8));
    std::printf("%-48s %8.0f mints/s = %6.2fx raw; p50 %.2f ms, p99 %.2f ms\n",
                on ? "authority, 16 threads, pipeline on" : "authority, 16 threads, pipeline off", r.per_second,
                r.per_second / raw, r.p50_ms, r.p99_ms);
  }
  double no_witnesses = 0;
  for (int on = 0; on < 2; ++on) {
    auto a = open_journaled(wal, seal);
    a->set_commit_pipeline(on == 1);
    bench::MintRun r = transport_run(a, nullptr, on == 1 ? per_thread : std::max(1, per_thread / 8));
    report(on ? "transport, 16 workers, no witnesses, pipeline on" : "transport, 16 workers, no witnesses, pipeline off",
           r, raw);
    if (on) no_witnesses = r.per_second;
  }
  // Three witness processes, two acks required; fresh witnesses per run.
  // Each witness round writes the witness's state file durably (two flushes:
  // the file, then its directory after the rename). Here all three share the
  // journal's disk, where every flush waits for the others; the last run keeps
  // their state in memory-backed storage (when there is some), which shows
  // the coordinator's side alone, as with witnesses on machines of their own.
  // Pipelined runs keep up to 4 advances unanswered per witness, or 1 (the
  // next tip waits for the answer to the last).
  struct WitnessRun {
    bool pipeline;
    const char* what;
    std::string state_parent;  // "" for the system temporary directory
    size_t window = quorum::QuorumPipeline::kMaxOutstandingAdvances;
  };
  std::vector<WitnessRun> witness_runs = {
      {false, "transport, 16 workers, 3 witnesses (2 acks), pipeline off", ""},
      {true, "transport, 16 workers, 3 witnesses (2 acks), pipeline on", ""},
      {true, "  the same, one advance outstanding per witness", "", 1}};
  if (std::filesystem::is_directory("/dev/shm")) {
    witness_runs.push_back({true, "  the same, witness state files in /dev/shm", "/dev/shm"});
    witness_runs.push_back({true, "  in /dev/shm, one advance outstanding per witness", "/dev/shm", 1});
  }
  for (const WitnessRun& run : witness_runs) {
    const int on = run.pipeline ? 1 : 0;
    const testing::WitnessGroup witnesses(3, run.state_parent);
    auto client = *quorum::QuorumClient::create(witnesses.addrs(), 2, vy::testing::test_coordinator_key());
    auto a = open_journaled(wal, seal);
    a->set_commit_pipeline(on == 1);
    std::shared_ptr<quorum::QuorumPipeline> pipeline;
    Committer::Fn fn = [client](const ByteArray<32>& s, uint64_t q, const ByteArray<32>& m) {
      return client->commit_tip(s, q, m);
    };
    if (on) {
      pipeline = quorum::QuorumPipeline::create(client, run.window);
      fn = [pipeline](const ByteArray<32>& s, uint64_t q, const ByteArray<32>& m) {
        return pipeline->commit_tip(s, q, m);
      };
    }
    bench::MintRun r =
        transport_run(a, std::make_shared<Committer>(fn), on == 1 ? per_thread : std::max(1, per_thread / 8));
    report(run.what, r, raw);
    std::printf("  refused (quorum commit failed): %zu of %zu\n", r.refused, r.latencies_ms.size());
    if (on) {
      const quorum::QuorumPipeline::Stats ps = pipeline->stats();
      std::printf("  with witnesses / without: %.2fx; witness connections opened: %llu\n", r.per_second / no_witnesses,
                  static_cast<unsigned long long>(ps.connects));
      std::printf("  witness rounds: %llu, %llu of them sent while another was unanswered (at most %zu at once)\n",
                  static_cast<unsigned long long>(ps.rounds), static_cast<unsigned long long>(ps.overlapped),
                  ps.max_outstanding);
    }
  }

  // Small mints while a maximal bundle is reconciled again and again.
  const std::vector<size_t> shape(kMaxBundleBatches, 64);
  const testing::FixtureChain chain = testing::build_fixture_chain(seal, shape);
  const uint64_t units = chain.anchor.mint_count;
  auto a = open_journaled(wal, seal);
  const Run quiet = mint_from_threads(*a, per_thread);
  std::atomic<bool> stop{false};
  std::atomic<int> reconciled{0};
  std::thread reconciler([&] {
    while (!stop.load()) {
      auto lease = a->mint_remote_lease(kReconcilerNode, units, 0);
      if (!lease) std::abort();
      AttestedReport r;
      r.epoch_seal = seal;
      r.lease_id = lease->lease_id;
      r.node_id = kReconcilerNode;
      r.lease_cap = units;
      r.balances = {0, 0, 0, units, 0};
      r.witness_anchor = chain.anchor;
      if (!sign_attested_report(key, r)) std::abort();
      if (!a->reconcile_attested_report(r, chain.bundle)) std::abort();
      reconciled.fetch_add(1);
    }
  });
  while (reconciled.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Run loaded = mint_from_threads(*a, per_thread);
  stop = true;
  reconciler.join();
  std::printf("mint p99 without bundles %.2f ms, while maximal bundles reconcile %.2f ms = %.2fx (%d bundles)\n",
              quiet.p99_ms, loaded.p99_ms, loaded.p99_ms / quiet.p99_ms, reconciled.load());
  a.reset();
  std::filesystem::remove(wal);
  return 0;
}
