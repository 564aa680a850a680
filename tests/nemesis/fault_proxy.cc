/*
 * Relays TCP connections from a loopback listening port to a target port and applies the current
 * link mode to the bytes on the way. The accept loop pairs an accepted client with a fresh
 * upstream connection and starts two pump threads for the pair, one per direction. The pumps poll
 * shared atomics, so a mode change reaches live connections without a lock. Connections are reset
 * by raising reset_generation_: a pump that sees a newer generation than its pair's ends the pair,
 * and reap later joins both threads.
 */
#include "fault_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>

namespace vy::nemesis {

using namespace std::chrono_literals;

struct FaultProxy::Conn {
  UniqueFd client, server;
  uint64_t generation = 0;
  std::atomic<int> finished{0};
  std::atomic<bool> closing{false};

  // Ends both directions; with `reset` the sockets close with RST once the
  // pumps are reaped, as a peer that vanished would.
  void end(bool reset) {
    // Both pumps may call this; the exchange lets the first caller's choice between a reset and an
    // orderly end stand.
    if (closing.exchange(true)) return;
    for (int fd : {client.get(), server.get()}) {
      if (reset) {
        // Linger on with zero seconds makes the later close discard unsent data and send RST. That
        // close waits until both pumps are joined, so neither can touch a reused descriptor
        // number.
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(fd, SHUT_RD);  // wakes our own pumps, sends nothing yet
      } else {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
  }
};

namespace {

void close_with_reset(UniqueFd fd) {
  const linger hard{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Hang-up and error events count as readable too, since poll returns above zero for them; the
// receive that follows then reports the end.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

std::expected<std::unique_ptr<FaultProxy>, std::string> FaultProxy::start(uint16_t listen_port, uint16_t target_port) {
  auto listener = net::tcp_listen(net::SocketAddress::ipv4_loopback(listen_port));
  if (!listener) return std::unexpected("proxy listen on port " + std::to_string(listen_port) + ": " + listener.error().text());
  std::unique_ptr<FaultProxy> p(new FaultProxy(std::move(*listener), listen_port, target_port));
  p->acceptor_ = std::thread([raw = p.get()] { raw->accept_loop(); });
  return p;
}

FaultProxy::FaultProxy(UniqueFd listener, uint16_t listen_port, uint16_t target_port)
    : listener_(std::move(listener)), listen_port_(listen_port), target_port_(target_port) {}

FaultProxy::~FaultProxy() {
  stop_ = true;
  // The acceptor is joined before the final reap, so no new pumps can join pumps_ behind it.
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
}

void FaultProxy::set_mode(LinkMode mode, std::chrono::milliseconds delay) {
  // The delay is stored before the mode, so a pump that sees kDelay also sees its delay.
  delay_ms_ = delay.count();
  mode_ = mode;
  if (mode == LinkMode::kReset || mode == LinkMode::kPartition) ++reset_generation_;
}

void FaultProxy::accept_loop() {
  auto last_reset = std::chrono::steady_clock::now();
  while (!stop_) {
    reap(false);
    if (mode_ == LinkMode::kReset && std::chrono::steady_clock::now() - last_reset >= 1s) {
      ++reset_generation_;
      last_reset = std::chrono::steady_clock::now();
    }
    auto accepted = net::tcp_accept(listener_.get(), 200ms);
    if (!accepted) continue;
    ++accepted_;
    if (mode_ == LinkMode::kPartition) {
      close_with_reset(std::move(*accepted));
      continue;
    }
    auto upstream = net::tcp_connect(net::SocketAddress::ipv4_loopback(target_port_), 2s);
    if (!upstream) {
      close_with_reset(std::move(*accepted));
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->client = std::move(*accepted);
    conn->server = std::move(*upstream);
    conn->generation = reset_generation_;
    // If a timeout cannot be set the pumps still start, find closing set and finish at once, so
    // reap handles this pair like the others.
    for (int fd : {conn->client.get(), conn->server.get()})
      if (!net::set_io_timeouts(fd, 10s, 10s)) conn->end(true);
    std::lock_guard lock(mu_);
    Pumps p{conn, {}, {}};
    p.up = std::thread([this, conn] { pump(conn, true); });
    p.down = std::thread([this, conn] { pump(conn, false); });
    pumps_.push_back(std::move(p));
  }
}

void FaultProxy::pump(const std::shared_ptr<Conn>& conn, bool upstream) {
  const int from = upstream ? conn->client.get() : conn->server.get();
  const int to = upstream ? conn->server.get() : conn->client.get();
  std::array<uint8_t, 16384> buf{};
  while (!stop_ && !conn->closing) {
    if (conn->generation < reset_generation_) {
      conn->end(true);
      break;
    }
    if (mode_ == LinkMode::kBlackhole) {  // bytes wait in the kernel's buffers
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (!readable(from, 100ms)) continue;
    auto n = net::recv_some(from, buf);
    // End of stream in one direction ends both; half-closed connections are not relayed.
    if (!n || *n == 0) {
      conn->end(false);
      break;
    }
    // A mode set while the chunk was read applies to it.
    while (mode_ == LinkMode::kBlackhole && !stop_ && conn->generation == reset_generation_)
      std::this_thread::sleep_for(50ms);
    const LinkMode m = mode_;
    if ((m == LinkMode::kDropUp && upstream) || (m == LinkMode::kDropDown && !upstream)) continue;
    if (m == LinkMode::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    if (!net::send_all(to, ByteView(buf.data(), *n))) {
      conn->end(false);
      break;
    }
  }
  ++conn->finished;
}

void FaultProxy::reap(bool all) {
  std::vector<Pumps> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      if (all) it->conn->end(true);
      if (all || it->conn->finished == 2) {
        done.push_back(std::move(*it));
        it = pumps_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The joins run without mu_; dropping done afterwards releases the sockets.
  for (auto& p : done) {
    p.up.join();
    p.down.join();
  }
}

}  // namespace vy::nemesis
