// ConnServer: the one TCP connection server, under the worker transport and
// the witness. It accepts on a bound listener, applies the limits (connections
// in all and per source address), sets each socket's time-outs, and runs every
// connection on a thread of its own that it owns: stop() ends the live
// connections (their sockets are shut down, so a blocked read returns at
// once) and joins every thread before it returns, as a LevelDB database waits
// for its background work in its destructor.
//
// The protocol lives in the handler, which gets the connection's descriptor
// (owned by the server: never close it) and its peer address. Its thread runs
// it under run_contained, so an exception escaping it ends that connection
// alone and is recorded in the stats' fault log.
//
//   auto server = net::ConnServer::bind(addr);
//   std::thread t([&] { (*server)->serve(options, [](int fd, const net::SocketAddress& peer) { ... }); });
//   ...
//   (*server)->stop();  // serve() returns once every connection thread is joined
//   t.join();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/fault.h"
#include "base/fd.h"
#include "base/net.h"

namespace vy::net {

// What a server reports to monitoring; shared with its owner, updated
// without locks (the fault log locks only for its first text).
struct ConnServerStats {
  std::atomic<uint64_t> opened{0};                // accepted and handed to a thread
  std::atomic<uint64_t> live{0};                  // being served now
  std::atomic<uint64_t> rejected{0};              // closed on accept: the bound in all was reached
  std::atomic<uint64_t> rejected_per_address{0};  // closed on accept: the bound for its address was reached
  std::atomic<uint64_t> setup_failed{0};          // closed on accept: time-outs not set, or no thread
  FaultLog faults;                                // exceptions caught at the top of connection threads
};

struct ConnServerOptions {
  // Connections served at once; beyond it a new one is closed on accept.
  size_t max_connections = 1024;
  // Connections served at once from one source address.
  size_t max_per_address = std::numeric_limits<size_t>::max();
  // The socket's own time-outs for one read and one write (positive).
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::shared_ptr<ConnServerStats> stats;  // null: nothing counted
};

class ConnServer {
 public:
  using Handler = std::function<void(int fd, const SocketAddress& peer)>;

  // Binds "host:port" (port 0 picks one).
  static std::expected<std::unique_ptr<ConnServer>, NetError> bind(std::string_view address);
  static std::expected<std::unique_ptr<ConnServer>, NetError> bind(const SocketAddress& address);
  explicit ConnServer(UniqueFd listener);
  // stop(), then waits for serve() to return.
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  uint16_t port() const { return port_; }

  // Accepts until stop(), serving each connection with `handler` on a thread
  // of its own; returns once every connection thread has ended and been
  // joined. Returns at once after stop().
  void serve(const ConnServerOptions& options, Handler handler);

  // Makes serve() return: stops accepting, shuts down every live
  // connection's socket, and waits until serve() has joined them. Safe from
  // any thread but a connection's own, and more than once.
  void stop();

  // Connections being served now.
  size_t live() const;
  // Waits until at most `n` connections are live; false if `limit` passed
  // first. For owners and tests that need the slots freed.
  bool wait_live_at_most(size_t n, std::chrono::milliseconds limit) const;
  bool wait_live_at_least(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Slot {
    UniqueFd fd;
    SocketAddress peer;
    std::string host;
    std::thread thread;
    bool done = false;
  };
  using SlotList = std::list<Slot>;

  void admit(UniqueFd conn, const SocketAddress& peer);
  void run(SlotList::iterator slot);
  void reap_finished();
  void end_all_connections();

  UniqueFd listener_;
  uint16_t port_ = 0;
  ConnServerOptions options_;
  Handler handler_;
  ConnServerStats* stats_ = nullptr;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SlotList slots_;  // live connections and ended ones not yet joined
  std::unordered_map<std::string, size_t> per_host_;
  size_t live_ = 0;
  bool serving_ = false;
  bool stopping_ = false;
  std::atomic<bool> stop_flag_{false};
};

}  // namespace vy::net
