// A TCP proxy on one link of the federation (the coordinator to one witness,
// or the workers to the coordinator) that the nemesis can make misbehave:
// netem and iptables are not available on the test machines, so faults on
// the wire are played here, between two loopback ports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/net.h"

namespace vy::nemesis {

enum class LinkMode {
  kPass,
  kDropUp,     // bytes from the client to the server are thrown away
  kDropDown,   // bytes from the server to the client are thrown away
  kDelay,      // every chunk is held for the delay, order kept
  kReset,      // live connections are reset now and every second; new ones pass
  kBlackhole,  // nothing moves either way; connections stay open and bytes wait
  kPartition,  // live connections reset, new ones closed at once
};

class FaultProxy {
 public:
  // Listens on 127.0.0.1:listen_port and forwards to 127.0.0.1:target_port.
  static std::expected<std::unique_ptr<FaultProxy>, std::string> start(uint16_t listen_port, uint16_t target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  void set_mode(LinkMode mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  LinkMode mode() const { return mode_.load(); }
  uint16_t port() const { return listen_port_; }
  uint64_t connections() const { return accepted_.load(); }

 private:
  struct Conn;
  FaultProxy(UniqueFd listener, uint16_t listen_port, uint16_t target_port);
  void accept_loop();
  void pump(const std::shared_ptr<Conn>& conn, bool upstream);
  void reap(bool all);

  UniqueFd listener_;
  const uint16_t listen_port_;
  const uint16_t target_port_;
  std::atomic<LinkMode> mode_{LinkMode::kPass};
  std::atomic<int64_t> delay_ms_{0};
  // Bumped to reset every connection accepted before it.
  std::atomic<uint64_t> reset_generation_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  struct Pumps {
    std::shared_ptr<Conn> conn;
    std::thread up, down;
  };
  std::vector<Pumps> pumps_;
  std::thread acceptor_;
};

}  // namespace vy::nemesis
