// A coordinator served on a loopback port for the transport tests: an
// authority over a journal in which nodes 1..8 are enrolled with P-256 keys
// (so no quotes are needed to authenticate them), with an admission policy
// of the synthetic TDX world so enrollment over the wire works too.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/p256.h"
#include "support/commitment_fixtures.h"
#include "support/filled.h"
#include "support/net_worker.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/tdx_policy.h"
#include "vy_federated_authority/net_transport/net_server.h"

namespace vy::transport::test {

inline constexpr uint64_t kCap = 1000;
inline constexpr uint64_t kNodes = 8;
inline constexpr uint8_t kAllowedMrtd = 0xa1;

inline ByteArray<48> measurement(uint8_t v) { return testing::filled<48>(v); }

inline const p256::SigningKey& node_key(uint64_t n) { return testing::enrolled_node_key(n); }

inline testing::TdxWorld& world() {
  static testing::TdxWorld* w = new testing::TdxWorld();
  return *w;
}

inline std::shared_ptr<TdxAdmissionPolicy> world_policy() {
  auto p = std::make_shared<TdxAdmissionPolicy>();
  p->trusted_root_pem = world().root_pem();
  p->collateral = std::make_shared<const PcsCollateralBundle>(world().collateral());
  p->allowed_mrtds.insert(measurement(kAllowedMrtd));
  return p;
}

class ServedLedger {
 public:
  ServedLedger(std::shared_ptr<ServerTransportConfig> config = std::make_shared<ServerTransportConfig>(),
               uint64_t expiry_ns = UINT64_MAX)
      : config_(std::move(config)) {
    journal_path_ = dir_.path() + "/ledger.wal";
    auto written = testing::write_p256_enrolled_journal(journal_path_, seal_, lease_key_, kCap, expiry_ns, kNodes,
                                                        measurement(kAllowedMrtd), world().now());
    EXPECT_TRUE(written) << written.error();
    auto a = FederatedEpochAuthority::open_with_journal(seal_, kCap, expiry_ns, lease_key_, world_policy(),
                                                        journal_path_);
    EXPECT_TRUE(a) << a.error().to_string();
    authority_ = *a;
    start();
  }
  ~ServedLedger() { stop(); }

  void start() {
    auto s = TransportServer::bind("127.0.0.1:0");
    EXPECT_TRUE(s) << s.error();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->serve(authority_, config_); });
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  // Stops serving (which ends the connections and joins their threads) and
  // drops the authority, which releases its journal.
  void stop_and_release() {
    stop();
    authority_.reset();
  }

  uint16_t port() const { return server_->port(); }
  TransportServer& server() { return *server_; }
  FederatedEpochAuthority& authority() { return *authority_; }
  std::shared_ptr<FederatedEpochAuthority>& authority_ptr() { return authority_; }
  const ByteArray<32>& seal() const { return seal_; }
  const ByteArray<32>& lease_key() const { return lease_key_; }
  const std::string& journal_path() const { return journal_path_; }

  testing::TestWorker worker() {
    auto w = testing::TestWorker::connect(port());
    EXPECT_TRUE(w) << w.error();
    return std::move(*w);
  }
  // A worker authenticated as `node` (optionally inside a tunnel).
  testing::TestWorker authenticated(uint64_t node, bool tunnel = false) {
    auto w = worker();
    if (tunnel) {
      auto opened = w.open_tunnel();
      EXPECT_TRUE(opened) << opened.error();
    }
    w.net_hello(node);
    EXPECT_EQ(w.net_auth(node, node_key(node)), "{\"authenticated_node_id\":" + std::to_string(node) + ",\"ok\":true}");
    return w;
  }

 private:
  testing::TempDir dir_;
  std::string journal_path_;
  ByteArray<32> seal_ = testing::fixture_epoch_seal(11);
  ByteArray<32> lease_key_ = testing::filled(0x6b);
  std::shared_ptr<ServerTransportConfig> config_;
  std::shared_ptr<FederatedEpochAuthority> authority_;
  std::unique_ptr<TransportServer> server_;
  std::thread thread_;
};

}  // namespace vy::transport::test
