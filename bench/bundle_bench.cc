// Proof bundle cost at its limit: 4096 batches of 64 mint leaves.
//
// Verification is compared with the bare SHA-256 compressions it has to do,
// timed in the same run over one contiguous buffer (the fastest those blocks
// can be hashed on this machine). Parsing the bundle's JSON is reported in
// seconds and as peak memory over the text's size. Last, the whole request
// goes through the real executable in line mode: a journal holding one
// enrolled P-256 node, "init" from it, "mint_lease", then one
// "reconcile_attested_report" line carrying the bundle; reported are that
// request's round trip and the process's peak memory over the line's size.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "base/hex.h"
#include "base/str.h"
#include "support/bundle_fixtures.h"
#include "support/process.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/journal/journal.h"
#include "vy_federated_authority/journal/wal_event.h"
#include "vy_verify_witness/bundle/proof_bundle.h"
#include "vy_zk_witness/commitments/commitment_json.h"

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

// The whole attested reconciliation through the executable in line mode.
bool line_mode_run(const vy::testing::FixtureChain& chain) {
  using namespace vy;
  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  const ByteArray<32> seal = testing::fixture_epoch_seal();
  ByteArray<32> lease_key;
  lease_key.fill(0x42);
  const uint64_t units = chain.anchor.mint_count;
  const uint64_t cap = 4 * units;
  const uint64_t expiry = 2000000000000000000u;
  auto node_key = p256::SigningKey::from_scalar(testing::fixture_digest(5, 5));
  if (!node_key) return false;
  {
    auto opened = CoordinatorJournal::open_or_create(journal, seal, cap, expiry, lease_key);
    if (!opened) return false;
    EnrolledNode n;
    n.node_id = 1;
    n.node_pubkey = p256_pubkey_commitment(node_key->public_key().compressed());
    n.p256_verifying_key = node_key->public_key().compressed();
    n.tcb_status = n.tdx_module_status = n.qe_identity_status = "UpToDate";
    n.enrolled_at_unix_secs = 1750000000;
    if (!opened->journal.append(wal::NodeEnrolled{to_wal_enrolled_node(n)})) return false;
  }
  testing::ChildProcess p(VY_DAEMON_PATH);
  auto init = p.request(str_cat("{\"op\":\"init\",\"epoch_seal_hex\":\"", encode_hex(seal), "\",\"global_cap\":", cap,
                                ",\"expiry_ns\":", expiry, ",\"lease_key_hex\":\"", encode_hex(lease_key),
                                "\",\"journal_path\":\"", journal, "\"}"));
  auto mint = p.request(str_cat("{\"op\":\"mint_lease\",\"node_id\":1,\"amount\":", units,
                                ",\"now_ns\":1800000000000000000}"));
  if (!init || !mint || mint->find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "line mode setup failed: %s / %s\n", init ? init->c_str() : "-", mint ? mint->c_str() : "-");
    return false;
  }
  size_t at = mint->find("\"lease_id\":");
  if (at == std::string::npos) return false;
  const uint64_t lease_id = std::stoull(mint->substr(at + 11));

  AttestedReport r;
  r.epoch_seal = seal;
  r.lease_id = lease_id;
  r.node_id = 1;
  r.lease_cap = units;
  r.balances = {0, 0, 0, units, 0};
  r.witness_anchor = chain.anchor;
  if (!sign_attested_report(*node_key, r)) return false;
  std::string line = str_cat("{\"op\":\"reconcile_attested_report\",\"report\":{\"epoch_seal_hex\":\"",
                             encode_hex(r.epoch_seal), "\",\"lease_id\":", r.lease_id, ",\"node_id\":1,\"lease_cap\":",
                             units, ",\"balances\":{\"available\":0,\"reserved\":0,\"armed\":0,\"spent\":", units,
                             ",\"retained_indeterminate\":0},\"witness_anchor\":", trusted_anchor_json(r.witness_anchor),
                             ",\"report_ecdsa_sig_hex\":\"", encode_hex(r.report_ecdsa_sig), "\"},\"witness_bundle\":");
  line += proof_bundle_json(chain.bundle);
  line += "}";
  // That process has journaled the lease; a second one reads the same
  // journal and the reconciliation from a file, so its standard input is
  // read in large pieces rather than pipe-sized ones.
  p.close_stdin();
  p.wait();
  const std::string input = dir.path() + "/input.jsonl";
  const std::string output = dir.path() + "/output.jsonl";
  {
    std::ofstream f(input, std::ios::binary);
    f << str_cat("{\"op\":\"init\",\"epoch_seal_hex\":\"", encode_hex(seal), "\",\"global_cap\":", cap,
                 ",\"expiry_ns\":", expiry, ",\"lease_key_hex\":\"", encode_hex(lease_key), "\",\"journal_path\":\"",
                 journal, "\"}\n")
      << line << "\n";
  }
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int in = ::open(input.c_str(), O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    execl(VY_DAEMON_PATH, VY_DAEMON_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return false;
  const double s = seconds_since(t0);
  std::ifstream resp_file(output);
  std::string first, resp;
  std::getline(resp_file, first);
  std::getline(resp_file, resp);
  if (resp.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "reconciliation failed: %s\n", resp.substr(0, 300).c_str());
    return false;
  }
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  const size_t peak = static_cast<size_t>(ru.ru_maxrss) * 1024;
  std::printf("line mode: %zu-byte request; whole process (start, init from the journal, the request) %.3f s wall, "
              "%.3f s cpu\n",
              line.size(), s, cpu);
  std::printf("line mode memory: peak %.1f MiB = %.2fx the line\n", peak / 1048576.0, double(peak) / line.size());
  return true;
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

  json.clear();
  json.shrink_to_fit();
  chain.bundle = std::move(*parsed);
  return line_mode_run(chain) ? 0 : 1;
}
