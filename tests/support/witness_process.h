// A witness-mode daemon on a loopback port, for tests and benchmarks that
// need real witness processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/p256.h"
#include "support/paths.h"
#include "support/process.h"

namespace vy::testing {

// The coordinator witness key test quorum clients sign with: one fixed key,
// so witnesses that pin on first use accept every client of a test.
std::shared_ptr<const p256::SigningKey> test_coordinator_key();

// A loopback TCP port that was free a moment ago, outside the kernel's
// ephemeral range, and not handed out before in this process.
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

// `count` witnesses with their state files ("w0.json", "w1.json", ...) in a
// fresh directory under `parent` (see TempDir); all are killed, and the
// directory removed, on destruction.
class WitnessGroup {
 public:
  // `extra_args` are given to every witness (for example its
  // "--coordinator-key").
  explicit WitnessGroup(size_t count = 3, const std::string& parent = "", std::vector<std::string> extra_args = {});

  size_t size() const { return witnesses_.size(); }
  WitnessProcess& operator[](size_t i) { return *witnesses_[i]; }
  const WitnessProcess& operator[](size_t i) const { return *witnesses_[i]; }
  // The addresses of the first `count` witnesses (all by default), in order.
  std::vector<std::string> addrs(size_t count = SIZE_MAX) const;
  // All addresses as the elements of a JSON array of strings.
  std::string addrs_json() const;

 private:
  TempDir dir_;  // outlives the witnesses that write into it
  std::vector<std::unique_ptr<WitnessProcess>> witnesses_;
};

}  // namespace vy::testing
