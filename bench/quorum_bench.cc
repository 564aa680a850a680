// The witness quorum's cost: journaled mints per second through the
// transport with three witness processes (two acknowledgements required)
// against the same mints without witnesses, measured in one run, and the
// latency of one quorum commit on its own.
//
// Every commit contacts each witness over a new connection with a full
// handshake: per witness one ECDH key pair on each side, one ECDH on each
// side, the witness's transcript signature and the coordinator's check of
// it, then one sealed advance whose answer carries the witness's signed ack
// (one signature, one check) after the witness's state-file write (fsync of
// the file and of its directory).
// Usage: quorum_bench [mints_per_connection] [dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/net_worker.h"
#include "support/witness_process.h"
#include "transport_mints.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/net_transport/net_server.h"
#include "vy_federated_authority/quorum/quorum_client.h"

namespace {

using namespace vy;
constexpr uint64_t kNodes = 4;
constexpr int kWitnesses = 3;
constexpr size_t kRequired = 2;

void report(const char* what, const bench::MintRun& r, double baseline) {
  std::printf("%-44s %8.1f mints/s = %6.3fx no witnesses; p50 %.2f ms, p99 %.2f ms; refused %zu\n", what,
              r.per_second, r.per_second / baseline, r.percentile(0.50), r.percentile(0.99), r.refused);
}

}  // namespace

int main(int argc, char** argv) {
  const int per_connection = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::current_path();
  ByteArray<32> seal;
  seal.fill(0x5e);

  const testing::WitnessGroup witnesses(kWitnesses);
  auto client = quorum::QuorumClient::create(witnesses.addrs(), kRequired, vy::testing::test_coordinator_key());
  if (!client) std::abort();
  auto committer = std::make_shared<bench::FnCommitter>(
      [c = *client](const ByteArray<32>& s, uint64_t q, const ByteArray<32>& m) { return c->commit_tip(s, q, m); });

  std::printf("machine shared with other work: figures are ratios within this run\n");
  std::printf("per commit: %d handshakes, %d witness signatures (transcript + ack), %d coordinator checks, "
              "%d coordinator signatures (advance) and their %d checks by the witnesses, "
              "%d witness state-file writes\n",
              kWitnesses, 2 * kWitnesses, 2 * kWitnesses, kWitnesses, kWitnesses, kWitnesses);

  // One connection: every mint waits for its own commit, so the difference
  // in latency is the commit's. Then four connections.
  auto a = bench::open_enrolled_journal((dir / "quorum_bench.wal").string(), seal, kNodes);
  const bench::MintRun plain1 = bench::served_mints(a, nullptr, 1, per_connection);
  const bench::MintRun quorum1 = bench::served_mints(a, committer, 1, per_connection);
  const bench::MintRun plain4 = bench::served_mints(a, nullptr, kNodes, per_connection);
  const bench::MintRun quorum4 = bench::served_mints(a, committer, kNodes, per_connection);
  report("1 worker, no witnesses", plain1, plain1.per_second);
  report("1 worker, 3 witnesses (2 required)", quorum1, plain1.per_second);
  report("4 workers, no witnesses", plain4, plain4.per_second);
  report("4 workers, 3 witnesses (2 required)", quorum4, plain4.per_second);
  std::printf("quorum commit latency inside a mint (p50 difference, 1 worker): %.2f ms\n",
              quorum1.percentile(0.5) - plain1.percentile(0.5));

  // One commit on its own, through the client.
  auto tip = a->wal_tip();
  if (!tip) std::abort();
  std::vector<double> ms;
  uint64_t seq = tip->first;
  for (int i = 0; i < per_connection; ++i) {
    ++seq;  // each a new tip the witnesses have not seen
    ByteArray<32> mac{};
    put_u64_le(mac.data(), seq);
    const auto s = std::chrono::steady_clock::now();
    if (!(*client)->commit_tip(seal, seq, mac)) std::abort();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("commit_tip alone (3 witnesses): p50 %.2f ms, p99 %.2f ms\n", ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  std::filesystem::remove((dir / "quorum_bench.wal").string());
  return 0;
}
