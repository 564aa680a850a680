/*
 * Runs daemons in witness mode on loopback and returns control once they accept connections. The
 * port is chosen before the child exists, because it goes on the command line and has to stay the
 * same over restarts; start then probes it until a connection succeeds. A null child_ means
 * stopped, and kill, restart and the destructor rely on that. A group gives its witnesses separate
 * state files in one temporary directory.
 */
#include "support/witness_process.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/net.h"
#include "base/os.h"
#include "base/str.h"
#include "support/paths.h"

namespace vy::testing {

std::shared_ptr<const p256::SigningKey> test_coordinator_key() {
  static const auto key = [] {
    ByteArray<32> scalar;
    // Thirty-two bytes of 0xc0 are non-zero and below the P-256 group order, so this is a valid
    // private scalar and the result is dereferenced unchecked.
    scalar.fill(0xc0);
    return std::make_shared<const p256::SigningKey>(std::move(*p256::SigningKey::from_scalar(scalar)));
  }();
  return key;
}

namespace {
// The kernel's ephemeral range, from which it picks the source port of every
// outgoing connection and the port of a listener bound to port 0.
std::pair<int, int> ephemeral_range() {
  // These values stand when the file cannot be read.
  int lo = 32768, hi = 60999;
  auto text = read_file_up_to("/proc/sys/net/ipv4/ip_local_port_range", 64);
  if (text) std::sscanf(text->c_str(), "%d %d", &lo, &hi);
  return {lo, hi};
}
}  // namespace

// A port outside the ephemeral range. A port the kernel picks for us comes
// from that range, so in the moment before the child process binds it, any
// test's outgoing connection may take it as its source port.
uint16_t free_loopback_port() {
  static std::mutex mu;
  static std::set<uint16_t> handed_out;  // each port once per process
  const auto [lo, hi] = ephemeral_range();
  // Prefers the ports below the ephemeral range, otherwise those above it. A range of 32768 to
  // 60999 gives 10000 to 32767; one of 1024 to 60999 gives 61000 to 65535. If the range starts low
  // and ends at 65535, first is 65536, beyond last, and the kernel picks the port below.
  const int first = lo > 11000 ? 10000 : hi + 1;
  const int last = lo > 11000 ? lo - 1 : 65535;
  if (first <= last) {
    // Held across the check, the probe and the insert, so two threads cannot be given the same
    // port by this search.
    std::lock_guard lock(mu);
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 500; ++attempt) {
      const auto port = static_cast<uint16_t>(first + static_cast<int>(rng() % static_cast<unsigned>(last - first + 1)));
      if (handed_out.contains(port)) continue;
      // The listener is a temporary that is gone after this condition, which leaves the port for
      // the child to bind.
      if (!net::tcp_listen(net::SocketAddress::ipv4_loopback(port))) continue;  // in use
      handed_out.insert(port);
      return port;
    }
  }
  auto listener = net::tcp_listen(net::SocketAddress::ipv4_loopback(0));
  if (!listener) throw std::runtime_error("no loopback port: " + listener.error().text());
  auto local = net::local_address(listener->get());
  if (!local) throw std::runtime_error("no local address: " + local.error().text());
  return local->port();
}

bool wait_for_port(uint16_t port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (net::tcp_connect(net::SocketAddress::ipv4_loopback(port), std::chrono::milliseconds(500))) return true;
    // A refused connection returns at once, so without the pause this loop would spin while the
    // child starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

WitnessProcess::WitnessProcess(std::string state_path, std::vector<std::string> extra_args)
    : state_path_(std::move(state_path)), extra_args_(std::move(extra_args)) {
  port_ = free_loopback_port();
  addr_ = str_cat("127.0.0.1:", port_);
  start();
}

WitnessProcess::~WitnessProcess() { kill(); }

void WitnessProcess::start() {
  std::vector<std::string> args = {"--witness", addr_, "--state", state_path_};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  child_ = std::make_unique<ChildProcess>(daemon_path(), args);
  if (!wait_for_port(port_)) {
    // The child must be dead before read_stderr, which reads to end of file and would block on a
    // live one. Its error text is taken before reset destroys the pipes.
    child_->kill(SIGKILL);
    child_->wait();
    std::string err = child_->read_stderr();
    child_.reset();
    throw std::runtime_error("witness did not start: " + err);
  }
}

void WitnessProcess::kill() {
  if (!child_) return;
  child_->kill(SIGKILL);
  child_->wait();
  child_.reset();
}

void WitnessProcess::restart() {
  kill();
  start();
}

WitnessGroup::WitnessGroup(size_t count, const std::string& parent, std::vector<std::string> extra_args)
    : dir_(parent) {
  for (size_t i = 0; i < count; ++i)
    witnesses_.push_back(std::make_unique<WitnessProcess>(str_cat(dir_.path(), "/w", i, ".json"), extra_args));
}

std::vector<std::string> WitnessGroup::addrs(size_t count) const {
  std::vector<std::string> out;
  // The second bound lets the default of SIZE_MAX mean all witnesses.
  for (size_t i = 0; i < count && i < witnesses_.size(); ++i) out.push_back(witnesses_[i]->addr());
  return out;
}

std::string WitnessGroup::addrs_json() const {
  std::string out;
  // Adds no brackets; the caller supplies them.
  for (const auto& w : witnesses_) out += str_cat(out.empty() ? "" : ",", "\"", w->addr(), "\"");
  return out;
}

}  // namespace vy::testing
