// The worker transport over loopback, each figure against a baseline taken
// in the same run:
//  - signed-frame mints per second (no journal) on 1 and on 8 connections,
//    against this machine's P-256 verify rate (each mint verifies one
//    signature); frames are signed before the clock starts;
//  - tunnel handshakes per second, each on a fresh connection, against the
//    cost of the server's share of the cryptography (ephemeral key, ECDH,
//    and the transcript signature when the coordinator has an identity);
//  - resident memory per idle connection.
// Usage: transport_bench [mints_per_connection] [handshakes] [idle_connections]
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/os.h"
#include "base/p256.h"
#include "support/json_probe.h"
#include "transport_mints.h"
#include "support/net_worker.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/tdx_policy.h"
#include "vy_federated_authority/net_transport/net_server.h"

namespace {

using namespace vy;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU time of the whole process (server and client threads), which a loaded
// machine inflates far less than wall time.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Rate {
  double wall = 0;  // per second of wall time
  double cpu = 0;   // per second of process CPU time
};

ByteArray<48> mrtd() {
  ByteArray<48> m;
  m.fill(0xa1);
  return m;
}

// An authority without a journal whose nodes 1..n enrolled with quotes of
// the synthetic TDX world.
std::shared_ptr<FederatedEpochAuthority> enrolled_authority(const testing::TdxWorld& world, uint64_t nodes) {
  auto policy = std::make_shared<TdxAdmissionPolicy>();
  policy->trusted_root_pem = world.root_pem();
  policy->collateral = std::make_shared<const PcsCollateralBundle>(world.collateral());
  policy->allowed_mrtds.insert(mrtd());
  ByteArray<32> seal, key;
  seal.fill(0x5e);
  key.fill(0x0b);
  auto a = *FederatedEpochAuthority::new_with_tdx_policy(seal, UINT64_MAX / 2, UINT64_MAX, key, policy);
  for (uint64_t n = 1; n <= nodes; ++n) {
    auto challenge = *a->issue_enrollment_challenge(n);
    const auto& pub = testing::enrolled_node_key(n).public_key().compressed();
    testing::QuoteSpec spec;
    spec.report_data = build_report_data(challenge, p256_pubkey_commitment(pub));
    spec.mrtd = mrtd();
    if (!a->enroll_attested_node_p256(n, pub, world.quote(spec), world.now())) std::abort();
  }
  return a;
}

double p256_verify_rate() {
  const auto& key = testing::enrolled_node_key(1);
  std::string msg(150, 'm');
  auto sig = key.sign(as_bytes(msg)).value();
  int n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < 1.0) {
    for (int i = 0; i < 100; ++i) n += key.public_key().verify(as_bytes(msg), sig) ? 1 : 0;
  }
  return n / seconds_since(t0);
}

// Every mint must succeed here: there is no journal and no quorum to refuse.
double mint_rate(uint16_t port, uint64_t connections, int per_connection) {
  bench::MintRun run = bench::transport_mints(port, connections, per_connection);
  if (run.refused != 0) std::abort();
  return run.per_second;
}

Rate handshake_rate(uint16_t port, int count) {
  // Client keys made beforehand: only the server's work is timed.
  std::vector<std::string> hellos;
  for (int i = 0; i < count; ++i) {
    auto eph = p256::generate_ephemeral_ecdh_key();
    hellos.push_back(R"({"op":"tunnel_hello","client_ephemeral_pk_hex":")" + encode_hex(eph->public_key()) +
                     R"(","client_nonce_hex":")" + encode_hex(*read_os_random<32>()) + "\"}");
  }
  auto t0 = Clock::now();
  double c0 = process_cpu_seconds();
  for (const auto& hello : hellos) {
    auto c = testing::LineClient::connect(port);
    if (!c) std::abort();
    auto answer = (*c)->request(hello);
    if (!answer || answer->find("\"ok\":true") == std::string::npos) std::abort();
  }
  return Rate{count / seconds_since(t0), count / (process_cpu_seconds() - c0)};
}

double handshake_crypto_rate(const CoordinatorIdentity* identity) {
  auto peer = *p256::PublicKey::from_compressed(testing::enrolled_node_key(1).public_key().compressed());
  ByteArray<32> transcript{};
  int n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < 1.0) {
    auto eph = p256::generate_ephemeral_ecdh_key();
    auto shared = eph->shared_secret(peer).value();
    transcript[0] ^= shared.get()[0];
    if (identity) (void)identity->signing_key().sign(transcript);
    ++n;
  }
  return n / seconds_since(t0);
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

class NoQuote : public CoordinatorQuoteProvider {
 public:
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>& rd) const override {
    return Bytes(rd.begin(), rd.end());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int per_connection = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int handshakes = argc > 2 ? std::atoi(argv[2]) : 500;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 500;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  testing::TdxWorld world;
  auto authority = enrolled_authority(world, 8);
  auto plain = std::make_shared<transport::ServerTransportConfig>();
  auto server = *transport::TransportServer::bind("127.0.0.1:0");
  std::thread serving([&] { server->serve(authority, plain); });

  double verify = p256_verify_rate();
  std::printf("P-256 verify (one core): %.0f/s\n", verify);
  double one = mint_rate(server->port(), 1, per_connection);
  std::printf("signed-frame mints, 1 connection:  %.0f/s = %.2fx the verify rate\n", one, one / verify);
  double eight = mint_rate(server->port(), 8, per_connection / 2);
  double used = std::min<double>(8, cores);
  std::printf("signed-frame mints, 8 connections: %.0f/s = %.2fx the verify rate per core (%u cores, clients included)\n",
              eight, eight / verify / used, cores);

  double crypto = handshake_crypto_rate(nullptr);
  Rate hs = handshake_rate(server->port(), handshakes);
  std::printf("tunnel handshakes, no identity: %.0f/s wall, %.0f per CPU second = %.2fx (wall) %.2fx (CPU) the key "
              "generation + ECDH rate (%.0f/s)\n",
              hs.wall, hs.cpu, hs.wall / crypto, hs.cpu / crypto, crypto);
  server->stop();
  serving.join();

  auto identity = *CoordinatorIdentity::generate_with_provider(std::make_shared<NoQuote>());
  auto attested = std::make_shared<transport::ServerTransportConfig>();
  attested->coordinator_identity = identity;
  // Every client here is one address: the limits meant for peers are lifted
  // so the server's own cost is what is measured.
  attested->max_connections_per_address = attested->max_connections;
  const double unlimited = 1e12;
  attested->quote_limits = {unlimited, unlimited, unlimited, unlimited};
  auto server2 = *transport::TransportServer::bind("127.0.0.1:0");
  std::thread serving2([&] { server2->serve(authority, attested); });
  double crypto_id = handshake_crypto_rate(identity.get());
  Rate hs_id = handshake_rate(server2->port(), handshakes);
  std::printf("tunnel handshakes, with identity: %.0f/s wall, %.0f per CPU second = %.2fx (wall) %.2fx (CPU) the key "
              "generation + ECDH + signature rate (%.0f/s)\n",
              hs_id.wall, hs_id.cpu, hs_id.wall / crypto_id, hs_id.cpu / crypto_id, crypto_id);

  // Idle connections: each has said one thing and now waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = rss_kib();
  std::vector<std::unique_ptr<testing::LineClient>> idle_conns;
  for (int i = 0; i < idle; ++i) {
    auto c = testing::LineClient::connect(server2->port());
    if (!c || !(*c)->request(R"({"op":"net_hello","node_id":1})")) std::abort();
    idle_conns.push_back(std::move(*c));
  }
  long after = rss_kib();
  std::printf("memory per idle connection: %.1f KiB resident (%d connections, %ld KiB in all)\n",
              static_cast<double>(after - before) / idle, idle, after - before);
  idle_conns.clear();
  server2->stop();
  serving2.join();
  return 0;
}
