// A witness-mode daemon on a loopback port, for tests and benchmarks that
// need real witness processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace vy::testing {

// A loopback TCP port that was free a moment ago.
uint16_t free_loopback_port();

// Waits (up to timeout_ms) until something accepts on 127.0.0.1:port.
bool wait_for_port(uint16_t port, int timeout_ms = 10000);

class WitnessProcess {
 public:
  // Starts `vy_federated_daemon --witness 127.0.0.1:PORT --state STATE_PATH`
  // plus `extra_args`, on a fresh port, and waits until it accepts.
  explicit WitnessProcess(std::string state_path, std::vector<std::string> extra_args = {});
  ~WitnessProcess();

  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  const std::string& state_path() const { return state_path_; }
  bool running() const { return child_ != nullptr; }
  ChildProcess& child() { return *child_; }

  // SIGKILL and reap.
  void kill();
  // Starts again on the same port and state file (a new key).
  void restart();

 private:
  void start();

  std::string state_path_;
  std::vector<std::string> extra_args_;
  uint16_t port_ = 0;
  std::string addr_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace vy::testing
