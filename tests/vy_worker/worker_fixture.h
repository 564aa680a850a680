// A coordinator for worker tests: an authority whose admission policy
// trusts the synthetic TDX world, served by the real transport server on a
// loopback port, optionally with an attested identity.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "base/str.h"
#include "support/filled.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/net_transport/net_server.h"
#include "vy_worker/client.h"

namespace vy::worker {

using testing::filled;
using testing::TdxWorld;

inline void PrintTo(const WorkerError& e, std::ostream* os) {
  *os << worker_error_kind_name(e.kind) << ": " << e.text;
}

inline constexpr uint64_t kCap = 1000;

// Quotes of the synthetic TDX world over whatever report data is asked for.
class WorldQuotes final : public CoordinatorQuoteProvider {
 public:
  // Keeps a reference to world, so the world must outlive the provider. The default mrtd is all
  // zeros, the one value that world_policy() admits; another mrtd gives a quote whose measurement
  // is not on that list.
  explicit WorldQuotes(const TdxWorld& world, ByteArray<48> mrtd = {}) : world_(world), mrtd_(mrtd) {}
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>& report_data) const override {
    testing::QuoteSpec spec;
    spec.report_data = report_data;
    spec.mrtd = mrtd_;
    return world_.quote(spec);
  }

 private:
  const TdxWorld& world_;
  ByteArray<48> mrtd_;
};

// Reports an error for any report data, which lets a test drive the path where the coordinator
// cannot obtain a quote.
class FailingQuotes final : public CoordinatorQuoteProvider {
 public:
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>&) const override {
    return std::unexpected(std::string("TSM_QUOTE_FAILED: no TDX here"));
  }
};

// Dereferences the result unchecked, so the seed must give a valid P-256 scalar: not zero and
// below the group order.
inline p256::SigningKey key_from(uint8_t seed) { return *p256::SigningKey::from_scalar(filled(seed)); }

// Root, collateral and quotes all come from the same world. A quote from a different TdxWorld
// object is not what this policy is built for.
inline std::shared_ptr<TdxAdmissionPolicy> world_policy(const TdxWorld& world) {
  auto p = std::make_shared<TdxAdmissionPolicy>();
  p->trusted_root_pem = world.root_pem();
  p->collateral = std::make_shared<const PcsCollateralBundle>(world.collateral());
  p->allowed_mrtds.insert(ByteArray<48>{});
  return p;
}

class WorkerClientTest : public ::testing::Test {
 protected:
  // A null provider leaves the coordinator without an identity. A failed ASSERT returns from
  // start() only, not from the calling test, so server_ may still be null afterwards.
  void start(std::shared_ptr<const CoordinatorQuoteProvider> provider, bool require_tunnel = true) {
    // The world's seconds become nanoseconds; the expiry below adds 3600 seconds, so the epoch
    // ends one hour after the world's present.
    now_ns_ = world_.now() * 1'000'000'000ull;
    auto a = FederatedEpochAuthority::new_with_tdx_policy(filled(0x5e), kCap, now_ns_ + 3'600'000'000'000ull,
                                                          filled(0x0b), world_policy(world_));
    ASSERT_TRUE(a);
    authority_ = *a;
    auto config = std::make_shared<transport::ServerTransportConfig>();
    if (provider) config->coordinator_identity = CoordinatorIdentity::with_key(key_from(0x77), std::move(provider));
    config->require_encrypted_tunnel = require_tunnel;
    // Port 0 lets the system pick a free port, which options() reads back from the server.
    auto server = transport::TransportServer::bind("127.0.0.1:0");
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The thread holds its own reference to config but only a raw this, so it must be joined
    // before the fixture is destroyed.
    serving_ = std::thread([this, config] { server_->serve(authority_, config); });
  }
  // stop() goes first because join() waits for serve() to return. The checks cover tests that
  // never called start() or where it failed early.
  void TearDown() override {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // Needs a successful start(), since it dereferences server_. Attestation is judged at the
  // world's time, not the wall clock.
  ClientOptions options() {
    ClientOptions o;
    o.coordinator = str_cat("127.0.0.1:", server_->port());
    o.timeout = std::chrono::milliseconds(5000);
    o.attestation_unix_secs = world_.now();
    return o;
  }

  // Returns null only when connecting fails. If just the tunnel fails, the test is marked failed
  // but the client is still returned.
  std::unique_ptr<WorkerClient> tunnelled(ClientOptions o) {
    auto c = WorkerClient::connect(o);
    EXPECT_TRUE(c) << c.error().text;
    if (!c) return nullptr;
    auto t = (*c)->open_tunnel();
    EXPECT_TRUE(t) << t.error().text;
    return std::move(*c);
  }

  void enroll(WorkerClient& c, uint64_t node, const p256::SigningKey& key) {
    auto e = c.enroll(node, key, WorldQuotes(world_), world_.now());
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(e->node_id, node);
    EXPECT_EQ(e->tcb_status, "UpToDate");
  }

  TdxWorld world_;
  uint64_t now_ns_ = 0;
  std::shared_ptr<FederatedEpochAuthority> authority_;
  std::unique_ptr<transport::TransportServer> server_;
  std::thread serving_;
};

}  // namespace vy::worker
