// Journaled mints through the authority against the raw rate of the storage
// underneath: a loop of write + fdatasync of records of the same size on the
// same file system, measured in the same run. Mints run from one thread, then
// from 16 threads with and without the commit pipeline (shared flushes).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "raw_fsync.h"
#include "vy_federated_authority/authority/authority.h"

namespace {

using Clock = std::chrono::steady_clock;

vy::ByteArray<32> filled(uint8_t v) {
  vy::ByteArray<32> a;
  a.fill(v);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::current_path();
  std::string wal = (dir / "authority_bench.wal").string();
  std::string raw = (dir / "authority_bench.raw").string();
  std::filesystem::remove(wal);
  std::filesystem::remove(raw);

  // Journaled mints (each: canonical encoding, entry MAC, write, fsync).
  auto a = *vy::FederatedEpochAuthority::open_with_journal(filled(0x5e), UINT64_MAX, UINT64_MAX, filled(0x0b),
                                                           nullptr, wal);
  size_t before = std::filesystem::file_size(wal);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!a->mint_remote_lease(1000 + static_cast<uint64_t>(i), 1, 0)) return 1;
  }
  double journaled_s = std::chrono::duration<double>(Clock::now() - t0).count();
  size_t record = (std::filesystem::file_size(wal) - before) / static_cast<size_t>(n);
  a.reset();

  // The raw rate: same record size, same file system.
  const double raw_rate = vy::bench::raw_fsync_rate(raw, record, n);
  if (raw_rate <= 0) return 1;
  const double raw_s = n / raw_rate;

  std::printf("record size %zu bytes, %d appends on %s\n", record, n, dir.c_str());
  std::printf("raw write+fdatasync: %.0f records/s\n", n / raw_s);
  std::printf("journaled mints through the authority: %.0f mints/s = %.2fx the raw rate\n", n / journaled_s,
              raw_s / journaled_s);

  // 16 threads sharing one authority, one-by-one flushes then the pipeline.
  constexpr int kThreads = 16;
  for (bool pipeline : {false, true}) {
    std::filesystem::remove(wal);
    auto shared = *vy::FederatedEpochAuthority::open_with_journal(filled(0x5e), UINT64_MAX, UINT64_MAX, filled(0x0b),
                                                                  nullptr, wal);
    shared->set_commit_pipeline(pipeline);
    const int per_thread = n / kThreads;
    std::vector<std::thread> threads;
    auto t2 = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) (void)shared->mint_remote_lease(static_cast<uint64_t>(t), 1, 0);
      });
    }
    for (auto& th : threads) th.join();
    double s = std::chrono::duration<double>(Clock::now() - t2).count();
    const int total = per_thread * kThreads;
    std::printf("%d threads, commit pipeline %s: %.0f mints/s = %.2fx the raw rate\n", kThreads,
                pipeline ? "on" : "off", total / s, (total / s) / (n / raw_s));
  }
  std::filesystem::remove(wal);
  std::filesystem::remove(raw);
  return 0;
}
