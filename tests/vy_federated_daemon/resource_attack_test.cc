// Peers that try to hold a coordinator's or a witness's resources: slots
// kept with blank lines, witness slots kept with a byte at a time, line
// buffers filled with long lines, and slow /metrics clients. Each attack
// comes from other loopback addresses (127.0.0.2 and up), is bounded in count
// and time, and runs while a real worker on 127.0.0.1 mints through a
// coordinator with three witnesses (two acks). Every mint must succeed; the
// mint latencies with and without the attack are printed for the record
// (figures, not assertions).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/net.h"
#include "base/str.h"
#include "support/filled.h"
#include "support/json_probe.h"
#include "support/metrics_scrape.h"
#include "support/net_worker.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/witness_process.h"

namespace vy::daemon {
namespace {

using namespace std::chrono_literals;
using testing::json_member;

constexpr size_t kMaxConnections = 64;
constexpr size_t kPerAddress = 8;
constexpr size_t kMaxBuffered = size_t{32} << 20;

uint64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::optional<net::SocketAddress> source(int n) {
  return net::SocketAddress::parse_numeric(str_cat("127.0.0.", n, ":0"));
}

UniqueFd connect_from(int src, uint16_t port) {
  auto from = source(src);
  auto c = net::tcp_connect(net::SocketAddress::ipv4_loopback(port), 5s, &*from);
  if (!c) return UniqueFd();
  (void)net::set_write_timeout(c->get(), 5s);
  (void)net::set_read_timeout(c->get(), 30s);
  return std::move(*c);
}

// Whether the peer has closed `fd` (end of stream or reset), waiting for it.
bool closed_by_peer(int fd) {
  uint8_t sink[4096];
  for (;;) {
    auto n = net::recv_some(fd, sink);
    if (n && *n == 0) return true;
    if (!n) return !n.error().is_timed_out();
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

class ResourceAttack : public ::testing::Test {
 protected:
  // Whether the coordinator shares witness rounds; without, every commit
  // opens fresh connections to the witnesses.
  virtual bool pipelined() const { return true; }
  void SetUp() override {
    journal_ = dir_.path() + "/ledger.wal";
    ASSERT_TRUE(testing::write_p256_enrolled_journal(journal_, testing::filled(0xaa), testing::filled(0x3c), 1'000'000,
                                                     UINT64_MAX, 1, testing::filled<48>(1), 1750000000));
    port_ = testing::free_loopback_port();
    metrics_port_ = testing::free_loopback_port();
    const std::string config = dir_.path() + "/listen.json";
    std::ofstream(config) << str_cat(
        R"({"epoch_seal_hex":")", encode_hex(testing::filled(0xaa)),
        R"(","global_cap":1000000,"expiry_ns":18446744073709551615,"lease_key_hex":")",
        encode_hex(testing::filled(0x3c)), R"(","journal_path":")", journal_, R"(","quorum_witnesses":[)",
        witnesses_.addrs_json(), R"(],"quorum_required_acks":2,"require_encrypted_tunnel":true,)",
        R"("max_connections":)", kMaxConnections, R"(,"max_connections_per_address":)", kPerAddress,
        R"(,"max_buffered_bytes":)", kMaxBuffered, R"(,"idle_timeout_secs":3,"handshake_timeout_secs":3,)",
        R"("metrics_listen":"127.0.0.1:)", metrics_port_, R"(","commit_pipeline":)",
        pipelined() ? "true" : "false", "}");
    daemon_ = std::make_unique<testing::ChildProcess>(
        testing::daemon_path(), std::vector<std::string>{"--listen", str_cat("127.0.0.1:", port_), "--config", config});
    // Start-up asks every witness first; the port answers once it serves.
    ASSERT_TRUE(testing::wait_for_port(port_, 20000)) << daemon_->read_stderr();
    baseline_ = mint(20);
  }

  // `n` mints by the real worker on a fresh connection (setting up an attack
  // may take longer than the idle time); each must succeed. Their latencies
  // in ms.
  std::vector<double> mint(int n) {
    auto line = testing::LineClient::connect(port_);
    EXPECT_TRUE(line) << line.error() << "\n" << daemon_->read_stderr();
    if (!line) return {};
    worker_ = std::make_unique<testing::TestWorker>(std::move(*line));
    auto tunnel = worker_->open_tunnel();
    EXPECT_TRUE(tunnel) << tunnel.error() << "\n" << daemon_->read_stderr();
    worker_->net_hello(1);
    EXPECT_EQ(worker_->net_auth(1, testing::enrolled_node_key(1)), R"({"authenticated_node_id":1,"ok":true})");
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      std::string minted = worker_->signed_frame(R"({"op":"mint_lease","node_id":1,"amount":1,"now_ns":1})",
                                                 testing::enrolled_node_key(1));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_EQ(json_member(minted, "ok"), "true") << "mint " << i << ": " << minted;
    }
    return ms;
  }

  // `n` mints while every connection of `held` is sent `byte` at the
  // attacker's `pace` (for at most `limit`); then each held connection must
  // have been closed by the peer.
  std::vector<double> mint_while_sending(std::vector<UniqueFd>& held, char byte, std::chrono::milliseconds pace,
                                         std::chrono::seconds limit, int n) {
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!stop && std::chrono::steady_clock::now() < until) {
        for (UniqueFd& fd : held)
          if (fd) (void)::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(pace);  // the attacker's pace, not a wait for the server
      }
    });
    auto under = mint(n);
    stop = true;
    sender.join();
    for (UniqueFd& fd : held) {
      if (fd) {
        EXPECT_TRUE(closed_by_peer(fd.get()));
      }
    }
    return under;
  }

  void report(const char* attack, const std::vector<double>& under) {
    std::printf("[figure] %s: %zu mints, p50 %.2f ms, p99 %.2f ms under attack; p99 %.2f ms without (ratio %.2f)\n",
                attack, under.size(), percentile(under, 0.5), percentile(under, 0.99), percentile(baseline_, 0.99),
                percentile(under, 0.99) / std::max(0.001, percentile(baseline_, 0.99)));
  }

  testing::TempDir dir_;
  testing::WitnessGroup witnesses_{3};
  std::string journal_;
  uint16_t port_ = 0, metrics_port_ = 0;
  std::unique_ptr<testing::ChildProcess> daemon_;
  std::unique_ptr<testing::TestWorker> worker_;
  std::vector<double> baseline_;
};

// As many connections as the coordinator serves in all, from one address,
// each kept alive with blank lines: the address gets only its share, the
// blank lines keep none of them past the idle time, and the worker mints.
TEST_F(ResourceAttack, BlankLinesHoldNoCoordinatorSlots) {
  std::vector<UniqueFd> held;
  for (size_t i = 0; i < kMaxConnections; ++i) held.push_back(connect_from(2, port_));
  auto under = mint_while_sending(held, '\n', 200ms, 6s, 60);
  report("blank lines on every slot from 127.0.0.2", under);
}

// Connections to two witnesses from one address, more than a witness serves
// in all, each sending a byte now and then and never a whole line: beyond
// the address's share they are closed at once, the rest at the line
// deadline. The coordinator commits one by one here, so every commit needs
// fresh connections to the witnesses (from 127.0.0.1), and they are served.
class WitnessSlotAttack : public ResourceAttack {
 protected:
  bool pipelined() const override { return false; }
};

TEST_F(WitnessSlotAttack, TricklingBytesHoldNoWitnessSlots) {
  std::vector<UniqueFd> held;
  for (size_t w = 0; w < 2; ++w)
    for (int i = 0; i < 300; ++i) held.push_back(connect_from(2, witnesses_[w].port()));
  auto under = mint_while_sending(held, '{', 500ms, 8s, 60);
  report("a byte at a time on two witnesses from 127.0.0.2", under);
}

// Long lines that never end, from seven addresses at their share each (56 of
// the 64 slots): the buffers together stop at the cap, and the coordinator's
// memory with them.
TEST_F(ResourceAttack, LongLinesStopAtTheBufferCap) {
  const uint64_t rss_before = resident_kib(daemon_->pid());
  const std::string chunk(64 << 10, 'x');
  std::vector<UniqueFd> held;
  for (int src = 2; src < 9; ++src)
    for (size_t i = 0; i < kPerAddress; ++i) held.push_back(connect_from(src, port_));
  // Each sends 2 MiB - 2 bytes (the longest line but one) without its line
  // feed; a connection the cap refuses is closed, which ends its sends.
  std::vector<std::thread> senders;
  for (size_t t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (size_t i = t; i < held.size(); i += 4) {
        size_t sent = 0;
        while (sent + chunk.size() <= (size_t{2} << 20) - 2) {
          if (!net::send_all(held[i].get(), as_bytes(chunk))) break;
          sent += chunk.size();
        }
      }
    });
  for (auto& t : senders) t.join();
  const uint64_t rss_during = resident_kib(daemon_->pid());
  auto under = mint(40);
  const uint64_t grown_kib = rss_during > rss_before ? rss_during - rss_before : 0;
  std::printf("[figure] coordinator resident memory: %llu KiB before, %llu KiB with %zu long lines held (+%llu KiB; "
              "cap %zu KiB)\n",
              static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_during), held.size(),
              static_cast<unsigned long long>(grown_kib), kMaxBuffered >> 10);
  // The buffers stay under the cap; what else grows is a thread per slot.
  // (A sanitizer's own memory per thread and page swamps the figure.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(grown_kib, (kMaxBuffered >> 10) + 32 * 1024);
#endif
  report("56 unfinished 2-MiB lines from seven addresses", under);
}

// Clients that connect to /metrics and send their request slowly, from one
// address: scrapes from elsewhere are served throughout.
TEST_F(ResourceAttack, SlowMetricsClientsCannotBlindTheScrapes) {
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(connect_from(2, metrics_port_));
    (void)::send(slow.back().get(), "GET /me", 7, MSG_NOSIGNAL);
  }
  for (int i = 0; i < 20; ++i) {
    auto text = testing::scrape_metrics(metrics_port_);
    ASSERT_TRUE(text) << i << ": " << text.error();
    EXPECT_NE(text->find("vy_connections_rejected_per_address_total"), std::string::npos);
  }
  auto under = mint(20);
  for (UniqueFd& fd : slow) {
    EXPECT_TRUE(closed_by_peer(fd.get()));
  }
  report("slow /metrics clients from 127.0.0.2", under);
}

}  // namespace
}  // namespace vy::daemon
