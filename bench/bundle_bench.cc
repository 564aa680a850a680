// Proof bundle cost at its limit: 4096 batches of 64 mint leaves.
//
// Verification is compared with the bare SHA-256 compressions it has to do,
// timed in the same run over one contiguous buffer (the fastest those blocks
// can be hashed on this machine). Parsing the bundle's JSON is reported in
// seconds and as peak memory over the text's size.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "support/commitment_fixtures.h"
#include "vy_verify_witness/proof_bundle.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of this process: other work on a shared machine inflates wall
// time but not this.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// VmRSS / VmHWM of this process in bytes.
size_t status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}
void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Blocks of one SHA-256 over `n` bytes (with its padding).
size_t blocks_for(size_t n) { return (n + 9 + 63) / 64; }

}  // namespace

int main() {
  using namespace vy;
  constexpr size_t kBatches = kMaxBundleBatches;
  constexpr size_t kLeaves = kBatchSlots;
  std::printf("building %zu batches of %zu mint leaves...\n", kBatches, kLeaves);
  testing::FixtureChain chain =
      testing::build_fixture_chain(testing::fixture_epoch_seal(), std::vector<size_t>(kBatches, kLeaves));

  // Compressions verification needs: per batch, 64 leaf slots, 63 inner
  // nodes and the batch head; plus the genesis value.
  const size_t leaf_blocks = blocks_for(kLeafLabel.size() + 88 + 8 + 2 + 6 * 32);
  const size_t node_blocks = blocks_for(kMerkleNodeLabel.size() + 8 + 64);
  const size_t head_blocks = blocks_for(kBatchHeadLabel.size() + 176);
  const size_t per_tree = kLeaves * leaf_blocks + 63 * node_blocks;
  const size_t needed = kBatches * (per_tree + head_blocks) + blocks_for(kBatchGenesisLabel.size() + 32);
  // The chain check as literally described rebuilds every tree once more.
  const size_t literal = needed + kBatches * per_tree;

  std::string buf(needed * 64, '\x5a');
  double best_base = 1e9, best_verify = 1e9, cpu_base = 1e9, cpu_verify = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, buf.data(), buf.size() - 9);  // padding makes it exactly `needed` blocks
    unsigned char out[32];
    SHA256_Final(out, &c);
    best_base = std::min(best_base, seconds_since(t0));
    cpu_base = std::min(cpu_base, cpu_seconds() - c0);

    t0 = Clock::now();
    c0 = cpu_seconds();
    auto r = verify_bundle(chain.bundle, chain.anchor);
    best_verify = std::min(best_verify, seconds_since(t0));
    cpu_verify = std::min(cpu_verify, cpu_seconds() - c0);
    if (!r || r->mint_count != kBatches * kLeaves) {
      std::fprintf(stderr, "verification failed\n");
      return 1;
    }
  }
  buf.clear();
  buf.shrink_to_fit();
  std::printf("compressions needed: %zu (literal algorithm: %zu)\n", needed, literal);
  std::printf("bare compressions: %.3f s (%.1f ns/block)\n", best_base, best_base * 1e9 / needed);
  std::printf("verify_bundle:     %.3f s  ratio %.2fx (vs literal count: %.2fx)\n", best_verify,
              best_verify / best_base, best_verify / (best_base * literal / needed));
  std::printf("cpu time: compressions %.3f s, verify_bundle %.3f s, ratio %.2fx\n", cpu_base, cpu_verify,
              cpu_verify / cpu_base);

  std::string json = proof_bundle_json(chain.bundle);
  json.shrink_to_fit();
  chain.bundle = {};
  const double mib = json.size() / 1048576.0;
  std::printf("bundle JSON: %zu bytes (%.1f MiB)\n", json.size(), mib);

  const size_t rss_before = status_kib("VmRSS:");
  reset_peak_rss();
  auto t0 = Clock::now();
  double c0 = cpu_seconds();
  auto parsed = parse_proof_bundle(json);
  const double parse_s = seconds_since(t0);
  const double parse_cpu = cpu_seconds() - c0;
  const size_t peak = status_kib("VmHWM:");
  if (!parsed) {
    std::fprintf(stderr, "parse failed: %s\n", parsed.error().c_str());
    return 1;
  }
  t0 = Clock::now();
  c0 = cpu_seconds();
  auto r = verify_bundle(*parsed, chain.anchor);
  const double verify_s = seconds_since(t0);
  const double verify_cpu = cpu_seconds() - c0;
  if (!r) return 1;
  std::printf("parse: %.3f s (%.0f MiB/s), cpu %.3f s; parse + verify %.3f s, cpu %.3f s\n", parse_s,
              mib / parse_s, parse_cpu, parse_s + verify_s, parse_cpu + verify_cpu);
  std::printf("memory: text %.1f MiB; RSS before parse %.1f MiB; peak during parse %.1f MiB\n", mib,
              rss_before / 1048576.0, peak / 1048576.0);
  std::printf("peak / text size: %.2fx (parsed bundle alone: %.2fx)\n", double(peak) / json.size(),
              double(peak - std::min(peak, rss_before)) / json.size());
  return 0;
}
