// The worker library's tunnel numbers under an on-path attacker: a loopback
// proxy (its upstream connection from 127.0.0.2) flips one bit of chosen
// encrypted frames. The coordinator refuses those frames in plain and keeps
// their numbers; the library must then send the same frame again or drop
// the tunnel, never a new request under a number already used. Also: a
// net_hello whose seal is not the tunnel's is refused.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/hex.h"
#include "base/net.h"
#include "base/str.h"
#include "support/json_probe.h"
#include "vy_federated_authority/net_transport/net_request.h"
#include "vy_federated_authority/net_transport/net_session.h"
#include "vy_worker/worker_fixture.h"

namespace vy::worker {
namespace {

using testing::json_member;
using testing::json_string_member;

// One encrypted frame as the worker sent it.
struct SentFrame {
  size_t connection = 0;
  uint64_t seq = 0;
  std::string ciphertext_hex;
};

// Relays lines between a worker and the coordinator, one request and one
// answer at a time, for a known number of worker connections. Frames whose
// number is in `flips` have one bit flipped on the way, as many times as the
// map says (per connection).
class FlippingProxy {
 public:
  FlippingProxy(uint16_t coordinator_port, std::map<uint64_t, int> flips, size_t connections)
      : upstream_(net::SocketAddress::ipv4_loopback(coordinator_port)) {
    listener_ = std::move(*net::tcp_listen(net::SocketAddress::ipv4_loopback(0)));
    port_ = net::local_address(listener_.get())->port();
    thread_ = std::thread([this, flips = std::move(flips), connections] {
      for (size_t c = 0; c < connections; ++c) relay(c, flips);
    });
  }
  ~FlippingProxy() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return str_cat("127.0.0.1:", port_); }
  // Read after join().
  const std::vector<SentFrame>& frames() const { return frames_; }
  size_t flipped() const { return flipped_; }

 private:
  void relay(size_t connection, std::map<uint64_t, int> flips) {
    auto worker = net::tcp_accept(listener_.get(), std::chrono::seconds(30));
    if (!worker) return;
    const auto source = net::SocketAddress::parse_numeric("127.0.0.2:0");
    auto coordinator = net::tcp_connect(upstream_, std::chrono::seconds(10), &*source);
    if (!coordinator) return;
    for (int fd : {worker->get(), coordinator->get()}) {
      (void)net::set_read_timeout(fd, std::chrono::seconds(30));
      (void)net::set_write_timeout(fd, std::chrono::seconds(30));
    }
    LineReader from_worker(worker->get(), 1 << 22);
    LineReader from_coordinator(coordinator->get(), 1 << 22);
    std::string_view line;
    while (from_worker.next(&line) == LineReader::Status::kLine) {
      std::string out(line);
      if (json_string_member(line, "op") == "encrypted_frame") {
        const uint64_t seq = std::stoull(json_member(line, "seq"));
        const std::string hex = json_string_member(line, "ciphertext_hex");
        frames_.push_back(SentFrame{connection, seq, hex});
        if (auto f = flips.find(seq); f != flips.end() && f->second > 0) {
          --f->second;
          ++flipped_;
          Bytes c = *decode_hex_vec(hex);
          c[c.size() / 2] ^= 0x04;
          out = transport::encrypted_frame_line(seq, c);
        }
      }
      out.push_back('\n');
      if (!net::send_all(coordinator->get(), as_bytes(out))) return;
      std::string_view answer;
      if (from_coordinator.next(&answer) != LineReader::Status::kLine) return;
      std::string back(answer);
      back.push_back('\n');
      if (!net::send_all(worker->get(), as_bytes(back))) return;
    }
  }

  net::SocketAddress upstream_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<SentFrame> frames_;
  size_t flipped_ = 0;
};

// The property itself: on each connection, every number carried one
// ciphertext only (sent once, or again byte for byte).
void expect_no_number_reused(const std::vector<SentFrame>& frames) {
  std::map<std::pair<size_t, uint64_t>, std::string> seen;
  for (const SentFrame& f : frames) {
    auto [it, fresh] = seen.emplace(std::pair{f.connection, f.seq}, f.ciphertext_hex);
    EXPECT_TRUE(fresh || it->second == f.ciphertext_hex)
        << "connection " << f.connection << " number " << f.seq << " carried two different frames";
  }
}

size_t count_frames(const std::vector<SentFrame>& frames, size_t connection, uint64_t seq) {
  size_t n = 0;
  for (const SentFrame& f : frames) n += f.connection == connection && f.seq == seq;
  return n;
}

// The fixture's options, towards whatever stands at `address`.
ClientOptions towards(ClientOptions o, const std::string& address) {
  o.coordinator = address;
  return o;
}

TEST_F(WorkerClientTest, AFrameFlippedOnThePathIsSentAgainAsItWas) {
  start(nullptr);
  FlippingProxy proxy(server_->port(), {{2, 1}}, 1);
  {
    auto c = tunnelled(towards(options(), proxy.address()));
    ASSERT_TRUE(c);
    // Three different requests; the second one's frame is spoiled once.
    for (uint64_t node : {1, 2, 3}) {
      auto challenge = c->issue_challenge(node);
      ASSERT_TRUE(challenge) << challenge.error().text;
    }
    EXPECT_FALSE(c->tunnel_dropped());
  }
  proxy.join();
  EXPECT_EQ(proxy.flipped(), 1u);
  ASSERT_EQ(proxy.frames().size(), 4u);
  EXPECT_EQ(count_frames(proxy.frames(), 0, 2), 2u);
  expect_no_number_reused(proxy.frames());
}

TEST_F(WorkerClientTest, AFrameRefusedTwiceDropsTheTunnelAndNoOtherRequestTakesItsNumber) {
  start(std::make_shared<WorldQuotes>(world_));
  // Frames 1-2 enroll, 3-4 authenticate, 5 is the first mint: spoiled on
  // both tries. On the next connection everything goes through.
  FlippingProxy proxy(server_->port(), {{5, 2}}, 2);
  {
    auto c = tunnelled(towards(options(), proxy.address()));
    ASSERT_TRUE(c);
    auto key = key_from(6);
    enroll(*c, 6, key);
    ASSERT_TRUE(c->authenticate(6, key));
    auto spoiled = c->mint_lease(10, now_ns_);
    ASSERT_FALSE(spoiled);
    EXPECT_EQ(spoiled.error(), WorkerError::refused("AEAD_DECRYPT_FAILED"));
    EXPECT_TRUE(c->tunnel_dropped());
    EXPECT_FALSE(c->authenticated_node());
    // The on-path attacker's second chance: another request. It never
    // reaches the wire.
    auto next = c->issue_challenge(9);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), WorkerError::connection("TUNNEL_DROPPED"));
    auto mint = c->mint_lease(20, now_ns_);
    ASSERT_FALSE(mint);
    EXPECT_EQ(mint.error(), WorkerError::local("NOT_AUTHENTICATED"));

    // A new connection, a new tunnel, the same node authenticated again.
    auto again = c->reconnect();
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(c->authenticated_node(), std::optional<uint64_t>(6));
    auto minted = c->mint_lease(20, now_ns_);
    ASSERT_TRUE(minted) << minted.error().text;
    EXPECT_EQ(minted->snapshot.leased_active, 20u);
  }
  proxy.join();
  EXPECT_EQ(proxy.flipped(), 2u);
  EXPECT_EQ(count_frames(proxy.frames(), 0, 5), 2u);
  EXPECT_EQ(count_frames(proxy.frames(), 0, 6), 0u);
  expect_no_number_reused(proxy.frames());
  // Nothing was minted under the spoiled frames.
  EXPECT_EQ(*authority_->active_lease_count(), 1u);
}

// A coordinator whose tunnel and whose node sessions name two different
// epochs: the tunnel's hello comes from one authority, everything inside the
// tunnel from another.
class TwoSealCoordinator {
 public:
  TwoSealCoordinator(std::shared_ptr<FederatedEpochAuthority> tunnel_side,
                     std::shared_ptr<FederatedEpochAuthority> session_side)
      : tunnel_side_(std::move(tunnel_side)), session_side_(std::move(session_side)) {
    listener_ = std::move(*net::tcp_listen(net::SocketAddress::ipv4_loopback(0)));
    port_ = net::local_address(listener_.get())->port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TwoSealCoordinator() { thread_.join(); }
  std::string address() const { return str_cat("127.0.0.1:", port_); }

 private:
  void serve() {
    auto conn = net::tcp_accept(listener_.get(), std::chrono::seconds(30));
    if (!conn) return;
    (void)net::set_read_timeout(conn->get(), std::chrono::seconds(30));
    transport::ServerTransportConfig config;
    transport::SessionState session;
    LineReader in(conn->get(), 1 << 22);
    std::string_view line;
    while (in.next(&line) == LineReader::Status::kLine) {
      auto q = transport::decode_net_request(line);
      if (!q) return;
      auto& authority = q->op == transport::NetOp::TunnelHello ? *tunnel_side_ : *session_side_;
      std::string out = transport::handle_wire_request(authority, config, session, 1, *q).text + "\n";
      if (!net::send_all(conn->get(), as_bytes(out))) return;
    }
  }

  std::shared_ptr<FederatedEpochAuthority> tunnel_side_, session_side_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(WorkerClientTest, AHelloUnderAnotherSealThanTheTunnelsIsRefused) {
  start(nullptr);
  auto other = FederatedEpochAuthority::new_with_tdx_policy(filled(0x6f), kCap, now_ns_ + 3'600'000'000'000ull,
                                                            filled(0x0b), world_policy(world_));
  ASSERT_TRUE(other);
  TwoSealCoordinator coordinator(authority_, *other);
  auto c = tunnelled(towards(options(), coordinator.address()));
  ASSERT_TRUE(c);
  auto key = key_from(7);
  enroll(*c, 7, key);
  auto hello = c->net_hello(7);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error(), WorkerError::untrusted("COORDINATOR_SEAL_MISMATCH"));
  auto auth = c->net_auth_p256(7, key);
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error(), WorkerError::local("NO_SESSION_NONCE"));
}

}  // namespace
}  // namespace vy::worker
