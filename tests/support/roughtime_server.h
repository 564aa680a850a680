// Tests name the Roughtime test server (src/vy_roughtime_sim) through
// vy::testing; a test's server has fresh keys and an ephemeral port.
#pragma once

#include <stdexcept>

#include "vy_roughtime_sim/roughtime_server.h"

namespace vy::testing {

using roughtime_sim::Ed25519SigningKey;
using roughtime_sim::RoughtimeAnswerOptions;
using roughtime_sim::RoughtimeFault;
using roughtime_sim::RoughtimeResponder;
using roughtime_sim::roughtime_tree_root;
using roughtime_sim::RoughtimeTweaks;

class RoughtimeTestServer : public roughtime_sim::RoughtimeTestServer {
 public:
  RoughtimeTestServer() : roughtime_sim::RoughtimeTestServer(bound(), fresh_keys()) {}

 private:
  static RoughtimeResponder fresh_keys() {
    auto responder = RoughtimeResponder::random();
    if (!responder) throw std::runtime_error(responder.error());
    return std::move(*responder);
  }
  static UniqueFd bound() {
    auto fd = roughtime_sim::bind_loopback_udp(0);
    if (!fd) throw std::runtime_error(fd.error());
    return std::move(*fd);
  }
};

}  // namespace vy::testing
