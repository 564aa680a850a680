// Monitoring: an HTTP endpoint answering GET /metrics in the Prometheus text
// format (prometheus-cpp's registry and text serializer, served by the one
// connection server). Nothing here
// counts anything: the serving layers keep their own lock-free counters
// (AuthorityStats, TransportStats, QuorumStats, WitnessStats) and this
// library only reads them when scraped, so a process without an endpoint
// (line mode) pays nothing for it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn_server.h"

#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/net_transport/net_server.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/witness_server.h"
#include "vy_federated_authority/roughtime/roughtime_clock.h"

namespace vy::metrics {

// What a coordinator's scrape reads. Any member may be null; its metrics are
// then left out.
struct CoordinatorSources {
  std::shared_ptr<const FederatedEpochAuthority> authority;  // ledger gauges, journal tip
  std::shared_ptr<const AuthorityStats> authority_stats;
  std::shared_ptr<const transport::TransportStats> transport;
  std::shared_ptr<const quorum::QuorumClient> quorum;
  std::shared_ptr<const TrustedClock> clock;
};

// What a scrape answers for these sources, in the text format (without the
// endpoint's process metrics).
std::string render_coordinator(const CoordinatorSources& sources);
std::string render_witness(const quorum::WitnessStats& stats);

class MetricsEndpoint {
 public:
  // Binds `address` ("host:port"; port 0 picks one) and serves GET /metrics
  // with the build version and the process start time. Error:
  // "METRICS_BIND: {}" with the address and the reason.
  static std::expected<std::unique_ptr<MetricsEndpoint>, std::string> start(std::string_view address);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  uint16_t port() const;
  // Its connections: accepted, closed at a bound (in all: 64; per source
  // address: 8), faults.
  const net::ConnServerStats& connection_stats() const;
  // From now on each scrape also reads these.
  void add_coordinator(CoordinatorSources sources);
  void add_witness(std::shared_ptr<const quorum::WitnessStats> stats);

 private:
  struct Impl;
  explicit MetricsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vy::metrics
