#include "base/conn_server.h"

#include <sys/socket.h>

#include "base/ossl.h"

namespace vy::net {

std::expected<std::unique_ptr<ConnServer>, NetError> ConnServer::bind(std::string_view address) {
  auto addr = resolve(address, SocketType::kStream);
  if (!addr) return std::unexpected(std::move(addr.error()));
  return bind(*addr);
}

std::expected<std::unique_ptr<ConnServer>, NetError> ConnServer::bind(const SocketAddress& address) {
  auto listener = tcp_listen(address);
  if (!listener) return std::unexpected(std::move(listener.error()));
  return std::make_unique<ConnServer>(std::move(*listener));
}

ConnServer::ConnServer(UniqueFd listener) : listener_(std::move(listener)) {
  auto local = local_address(listener_.get());
  if (local) port_ = local->port();
}

ConnServer::~ConnServer() { stop(); }

void ConnServer::serve(const ConnServerOptions& options, Handler handler) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || serving_) return;
    serving_ = true;
    options_ = options;
    handler_ = std::move(handler);
    stats_ = options_.stats.get();
  }
  while (!stop_flag_.load()) {
    SocketAddress peer;
    auto conn = tcp_accept(listener_.get(), std::nullopt, &peer);
    reap_finished();
    if (!conn) {
      if (stop_flag_.load()) break;
      // Out of descriptors or memory: back off a little instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (stop_flag_.load()) break;
    admit(std::move(*conn), peer);
  }
  end_all_connections();
  std::lock_guard lock(mu_);
  serving_ = false;
  handler_ = nullptr;
  cv_.notify_all();
}

void ConnServer::admit(UniqueFd conn, const SocketAddress& peer) {
  // Beyond a bound the connection is closed at once (its descriptor goes
  // with `conn`); live sessions keep their threads, so a flood can exhaust
  // neither threads nor memory.
  std::string host = peer.host();
  std::unique_lock lock(mu_);
  if (live_ >= options_.max_connections) {
    if (stats_) stats_->rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto host_it = per_host_.find(host);
  if (host_it != per_host_.end() && host_it->second >= options_.max_per_address) {
    if (stats_) stats_->rejected_per_address.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!set_io_timeouts(conn.get(), options_.read_timeout, options_.write_timeout)) {
    // A socket without time-outs could hold its thread forever.
    if (stats_) stats_->setup_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto slot = slots_.insert(slots_.end(), Slot{std::move(conn), peer, host, {}, false});
  try {
    slot->thread = std::thread([this, slot] { run(slot); });
  } catch (...) {
    // No thread could be started: the connection is dropped, the server
    // goes on.
    slots_.erase(slot);
    if (stats_) stats_->setup_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++live_;
  ++per_host_[std::move(host)];
  cv_.notify_all();
  if (stats_) {
    stats_->opened.fetch_add(1, std::memory_order_relaxed);
    stats_->live.fetch_add(1, std::memory_order_relaxed);
  }
}

void ConnServer::run(SlotList::iterator slot) {
  {
    // admit() finishes its bookkeeping before the connection is served.
    std::lock_guard lock(mu_);
  }
  const int fd = slot->fd.get();
  const SocketAddress& peer = slot->peer;
  (void)run_contained(stats_ ? &stats_->faults : nullptr, [&] { handler_(fd, peer); });
  ossl::release_thread_state();

  std::lock_guard lock(mu_);
  // Closed under the lock, so stop() never shuts down a reused number.
  slot->fd.reset();
  slot->done = true;
  --live_;
  auto host_it = per_host_.find(slot->host);
  if (host_it != per_host_.end() && --host_it->second == 0) per_host_.erase(host_it);
  if (stats_) stats_->live.fetch_sub(1, std::memory_order_relaxed);
  cv_.notify_all();
}

void ConnServer::reap_finished() {
  SlotList ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), slots_, it);
      it = next;
    }
  }
  for (Slot& s : ended) s.thread.join();
}

void ConnServer::end_all_connections() {
  SlotList all;
  {
    std::lock_guard lock(mu_);
    for (Slot& s : slots_)
      if (!s.done) ::shutdown(s.fd.get(), SHUT_RDWR);
    all.splice(all.end(), slots_);
  }
  // A thread still running touches only its own slot (moved, not copied, by
  // the splice) and the counters under the lock.
  for (Slot& s : all) s.thread.join();
}

void ConnServer::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (!stop_flag_.exchange(true)) {
    // Wakes a blocked accept, and every connection blocked in a read.
    ::shutdown(listener_.get(), SHUT_RDWR);
    for (Slot& s : slots_)
      if (!s.done) ::shutdown(s.fd.get(), SHUT_RDWR);
  }
  cv_.wait(lock, [&] { return !serving_; });
}

size_t ConnServer::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

bool ConnServer::wait_live_at_most(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return live_ <= n; });
}

bool ConnServer::wait_live_at_least(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return live_ >= n; });
}

}  // namespace vy::net
