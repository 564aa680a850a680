// Signed-frame mints over authenticated loopback connections to a transport
// server, each connection on its own thread; frames are signed before the
// clock starts, so only the server's side (and the wire) is timed.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/json_probe.h"
#include "support/net_worker.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/net_transport/net_server.h"
#include "vy_federated_authority/quorum/quorum_client.h"

namespace vy::bench {

struct MintRun {
  double per_second = 0;
  std::vector<double> latencies_ms;  // one per mint, sorted
  size_t refused = 0;                // answers other than ok (a quorum commit failed, say)

  double percentile(double p) const {
    if (latencies_ms.empty()) return 0;
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<size_t>(p * double(latencies_ms.size())))];
  }
};

// Node n (first_node <= n < first_node + connections) mints `per_connection`
// one-unit leases on its own connection, as enrolled_node_key(n).
inline MintRun transport_mints(uint16_t port, uint64_t connections, int per_connection, uint64_t first_node = 1) {
  struct Conn {
    testing::TestWorker worker;
    uint64_t node = 0;
    std::vector<std::string> lines;
    std::vector<double> latencies_ms;
    size_t refused = 0;
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (uint64_t n = first_node; n < first_node + connections; ++n) {
    auto w = testing::TestWorker::connect(port);
    if (!w) std::abort();
    auto conn = std::make_unique<Conn>(Conn{std::move(*w), n, {}, {}, 0});
    conn->worker.net_hello(n);
    if (testing::json_member(conn->worker.net_auth(n, testing::enrolled_node_key(n)), "ok") != "true") std::abort();
    for (int i = 0; i < per_connection; ++i) {
      std::string body = "{\"op\":\"mint_lease\",\"node_id\":" + std::to_string(n) + ",\"amount\":1,\"now_ns\":1}";
      conn->lines.push_back(testing::signed_frame_request(conn->worker.epoch_seal(), n, conn->worker.session_nonce(),
                                                          static_cast<uint64_t>(i) + 1, body,
                                                          testing::enrolled_node_key(n)));
    }
    conns.push_back(std::move(conn));
  }
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& c : conns) {
    threads.emplace_back([&c] {
      for (const auto& line : c->lines) {
        const auto s = std::chrono::steady_clock::now();
        auto answer = c->worker.line().request(line);
        if (!answer) std::abort();
        if (answer->find("\"ok\":true") == std::string::npos) ++c->refused;
        c->latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  MintRun run;
  for (auto& c : conns) {
    run.latencies_ms.insert(run.latencies_ms.end(), c->latencies_ms.begin(), c->latencies_ms.end());
    run.refused += c->refused;
  }
  std::sort(run.latencies_ms.begin(), run.latencies_ms.end());
  run.per_second = static_cast<double>(run.latencies_ms.size()) / secs;
  return run;
}

// The transport's view of a quorum, over any commit path (one by one,
// pipelined).
class FnCommitter : public transport::TipCommitter {
 public:
  using Fn =
      std::function<std::expected<size_t, quorum::QuorumFailure>(const ByteArray<32>&, uint64_t, const ByteArray<32>&)>;
  explicit FnCommitter(Fn f) : f_(std::move(f)) {}
  std::expected<void, transport::Refusal> commit_tip(const ByteArray<32>& seal, uint64_t seq,
                                                     const ByteArray<32>& mac) const override {
    auto r = f_(seal, seq, mac);
    if (!r) return std::unexpected(transport::Refusal(std::move(r.error().code), std::move(r.error().text)));
    return {};
  }

 private:
  Fn f_;
};

// A fresh journal at `path` in which nodes 1..nodes hold P-256 keys
// (enrolled_node_key), and the authority opened on it with a cap no bench
// run exhausts.
inline std::shared_ptr<FederatedEpochAuthority> open_enrolled_journal(const std::string& path,
                                                                      const ByteArray<32>& seal, uint64_t nodes) {
  ByteArray<32> lease_key;
  lease_key.fill(0x42);
  std::filesystem::remove(path);
  if (!testing::write_p256_enrolled_journal(path, seal, lease_key, UINT64_MAX / 2, UINT64_MAX, nodes,
                                            ByteArray<48>{}, 1750000000))
    std::abort();
  auto a = FederatedEpochAuthority::open_with_journal(seal, UINT64_MAX / 2, UINT64_MAX, lease_key, nullptr, path);
  if (!a) std::abort();
  return *a;
}

// transport_mints against a transport server started for the run on the
// authority, with the quorum (or none), counting into `stats` when given.
inline MintRun served_mints(const std::shared_ptr<FederatedEpochAuthority>& a,
                            std::shared_ptr<const transport::TipCommitter> quorum, uint64_t connections,
                            int per_connection, uint64_t first_node = 1,
                            std::shared_ptr<transport::TransportStats> stats = nullptr) {
  auto config = std::make_shared<transport::ServerTransportConfig>();
  config->quorum = std::move(quorum);
  config->stats = std::move(stats);
  auto server = transport::TransportServer::bind("127.0.0.1:0");
  if (!server) std::abort();
  std::thread serving([&] { (*server)->serve(a, config); });
  MintRun run = transport_mints((*server)->port(), connections, per_connection, first_node);
  (*server)->stop();
  serving.join();
  return run;
}

}  // namespace vy::bench
