// Monitoring end to end: the real executable in listen mode with witness
// processes, each serving /metrics on loopback; scrapes before and after a
// known sequence of requests must differ by exactly what was done.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/net.h"
#include "support/filled.h"
#include "support/json_probe.h"
#include "support/metrics_scrape.h"
#include "support/net_worker.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/witness_process.h"
#include "vy_federated_daemon/metrics/metrics.h"

namespace vy::daemon {
namespace {

using namespace std::chrono_literals;
using Samples = std::map<std::string, double>;
using testing::json_member;
using testing::json_string_member;

void write_text(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

std::string config_text(const ByteArray<32>& lease_key, std::string_view extra) {
  return R"({"epoch_seal_hex":")" + encode_hex(testing::filled(0xaa)) +
         R"(","global_cap":500,"expiry_ns":18446744073709551615,"lease_key_hex":")" + encode_hex(lease_key) + "\"" +
         std::string(extra) + "}";
}

// Connects to a daemon that is starting, retrying for a few seconds.
std::unique_ptr<testing::LineClient> connect_when_up(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (auto c = testing::LineClient::connect(port)) return std::move(*c);
    std::this_thread::sleep_for(25ms);
  }
  return nullptr;
}

Samples scrape(uint16_t port) {
  auto text = testing::scrape_metrics(port);
  EXPECT_TRUE(text) << text.error();
  if (!text) return {};
  auto samples = testing::parse_metrics_text(*text);
  EXPECT_TRUE(samples) << samples.error();
  return samples ? *samples : Samples{};
}

// A series' value, or -1 when the scrape does not have it.
double at(const Samples& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? -1 : it->second;
}

// Scrapes until `done` holds (at most ~10 s): witnesses finish rounds that
// their coordinator no longer waits for.
Samples scrape_until(uint16_t port, const std::function<bool(const Samples&)>& done) {
  Samples s;
  for (int i = 0; i < 400; ++i) {
    s = scrape(port);
    if (done(s)) break;
    std::this_thread::sleep_for(25ms);
  }
  return s;
}

std::string witness_label(const std::string& addr) { return "{witness=\"" + addr + "\"}"; }

// Three witnesses (two acks required), journal, tunnel and one enrolled
// node: three mints, one refused mint, one line that is no request, and a
// plaintext line sent to a witness.
void counters_move_by_the_operations_performed(bool pipelined) {
  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  const auto lease_key = testing::filled(0x3c);
  ASSERT_TRUE(testing::write_p256_enrolled_journal(journal, testing::filled(0xaa), lease_key, 500, UINT64_MAX, 1,
                                                   testing::filled<48>(1), 1750000000));
  std::vector<std::unique_ptr<testing::WitnessProcess>> w;
  std::vector<uint16_t> wm;
  std::string list;
  for (int i = 0; i < 3; ++i) {
    wm.push_back(testing::free_loopback_port());
    w.push_back(std::make_unique<testing::WitnessProcess>(dir.path() + "/w" + std::to_string(i) + ".json",
                                                          std::vector<std::string>{"--metrics", "127.0.0.1:" + std::to_string(wm.back())}));
    list += (i ? ",\"" : "\"") + w.back()->addr() + "\"";
  }
  const uint16_t port = testing::free_loopback_port();
  const uint16_t metrics_port = testing::free_loopback_port();
  const std::string config = dir.path() + "/listen.json";
  write_text(config, config_text(lease_key, R"(,"journal_path":")" + journal + R"(","quorum_witnesses":[)" + list +
                                                R"(],"quorum_required_acks":2,"metrics_listen":"127.0.0.1:)" +
                                                std::to_string(metrics_port) + "\"" +
                                                (pipelined ? "" : R"(,"commit_pipeline":false)")));
  testing::ChildProcess daemon(testing::daemon_path(),
                               {"--listen", "127.0.0.1:" + std::to_string(port), "--config", config});
  auto first = connect_when_up(port);
  ASSERT_TRUE(first) << daemon.read_stderr();

  // Once the server has taken the first connection (connecting completes
  // before the accept).
  const Samples before =
      scrape_until(metrics_port, [](const Samples& s) { return at(s, "vy_connections_opened_total") == 1; });
  std::vector<Samples> witness_before;
  for (uint16_t p : wm) witness_before.push_back(scrape(p));
  EXPECT_EQ(at(before, "vy_build_info{version=\"" VY_VERSION "\"}"), 1);
  EXPECT_GT(at(before, "vy_process_start_time_seconds"), 1.7e9);
  EXPECT_EQ(at(before, "vy_quorum_required_acks"), 2);

  testing::TestWorker worker(std::move(first));
  ASSERT_TRUE(worker.open_tunnel());
  worker.net_hello(1);
  ASSERT_EQ(worker.net_auth(1, testing::enrolled_node_key(1)), R"({"authenticated_node_id":1,"ok":true})");
  for (int i = 0; i < 3; ++i) {
    std::string minted = worker.signed_frame(R"({"op":"mint_lease","node_id":1,"amount":25,"now_ns":1})",
                                             testing::enrolled_node_key(1));
    ASSERT_EQ(json_member(minted, "ok"), "true") << minted;
  }
  EXPECT_EQ(json_string_member(worker.signed_frame(R"({"op":"mint_lease","node_id":1,"amount":1000,"now_ns":1})",
                                                   testing::enrolled_node_key(1)),
                               "error"),
            "Accounting(InsufficientAvailable)");
  auto other = testing::LineClient::connect(port);
  ASSERT_TRUE(other);
  EXPECT_EQ(json_string_member(*(*other)->request("not a request"), "error").rfind("BAD_NET_REQUEST: ", 0), 0u);
  auto plain = testing::LineClient::connect(w[0]->port());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*(*plain)->request(R"({"op":"query_tip"})"), R"({"error":"WITNESS_TUNNEL_REQUIRED","ok":false})");

  const Samples after = scrape(metrics_port);
  const Samples d = testing::metrics_delta(before, after);
  const struct {
    std::string series;
    double moved;
  } expected[] = {
      {"vy_leases_minted_total", 3},
      {"vy_leases_reconciled_total{method=\"mac\"}", 0},
      {"vy_leases_forfeited_total", 0},
      {R"(vy_requests_total{op="tunnel_hello",result="ok"})", 1},
      {R"(vy_requests_total{op="net_hello",result="ok"})", 1},
      {R"(vy_requests_total{op="net_auth_p256",result="ok"})", 1},
      {R"(vy_requests_total{op="mint_lease",result="ok"})", 3},
      {R"(vy_requests_total{op="mint_lease",result="Accounting"})", 1},
      {R"(vy_requests_total{op="unparsed",result="BAD_NET_REQUEST"})", 1},
      {"vy_tunnel_handshakes_total", 1},
      {"vy_connections_opened_total", 1},
      {"vy_connections_rejected_total", 0},
      {"vy_journal_appends_total", 3},
      {"vy_journal_records_per_fsync_sum", 3},
      {"vy_quorum_commit_duration_seconds_count", 3},
      {"vy_quorum_commits_failed_total", 0},
      {"vy_ledger_unallocated_units", -75},
      {"vy_ledger_leased_active_units", 75},
      {"vy_active_leases", 3},
      {"vy_journal_wal_seq", 3},
  };
  for (const auto& e : expected) EXPECT_EQ(at(d, e.series), e.moved) << e.series;
  EXPECT_EQ(at(d, "vy_journal_fsync_duration_seconds_count"), at(d, "vy_journal_records_per_fsync_count"));
  EXPECT_EQ(at(after, "vy_enrolled_nodes"), 1);
  EXPECT_EQ(at(after, "vy_journal_size_bytes"), double(std::filesystem::file_size(journal)));
  EXPECT_EQ(at(d, "vy_journal_appended_bytes_total"),
            at(after, "vy_journal_size_bytes") - at(before, "vy_journal_size_bytes"));
  EXPECT_EQ(at(after, "vy_journal_limit_bytes"), 64.0 * 1024 * 1024);

  // Every witness ends at the coordinator's tip; the third may finish its
  // round after the commit it was not needed for.
  const double tip = at(after, "vy_journal_wal_seq");
  const Samples settled = scrape_until(metrics_port, [&](const Samples& s) {
    for (const auto& x : w)
      if (at(s, "vy_quorum_witness_acked_wal_seq" + witness_label(x->addr())) != tip) return false;
    return true;
  });
  double acks = 0;
  for (const auto& x : w) {
    EXPECT_EQ(at(settled, "vy_quorum_witness_acked_wal_seq" + witness_label(x->addr())), tip);
    const double moved = at(testing::metrics_delta(before, settled), "vy_quorum_acks_total" + witness_label(x->addr()));
    // One commit at a time advances every witness for every change; the
    // pipeline may cover several changes with one round.
    if (!pipelined) {
      EXPECT_EQ(moved, 3) << x->addr();
    }
    EXPECT_GE(moved, 1) << x->addr();
    acks += moved;
  }
  EXPECT_GE(acks, 6);  // two per commit at least
  if (!pipelined) {
    EXPECT_EQ(at(settled, "vy_quorum_false_rollbacks_avoided_total"), 0);
  }

  for (size_t i = 0; i < w.size(); ++i) {
    const Samples ws = scrape_until(wm[i], [&](const Samples& s) { return at(s, "vy_witness_highest_wal_seq") == tip; });
    const Samples wd = testing::metrics_delta(witness_before[i], ws);
    EXPECT_EQ(at(ws, "vy_witness_highest_wal_seq"), tip) << i;
    EXPECT_EQ(at(wd, "vy_witness_persist_duration_seconds_count"), at(wd, "vy_witness_advances_accepted_total")) << i;
    if (!pipelined) {
      EXPECT_EQ(at(wd, "vy_witness_advances_accepted_total"), 3) << i;
    }
    EXPECT_EQ(at(wd, R"(vy_witness_refusals_total{reason="bad_frame"})"), i == 0 ? 1 : 0) << i;
    EXPECT_EQ(at(wd, R"(vy_witness_refusals_total{reason="rollback"})"), 0) << i;
    EXPECT_EQ(at(ws, "vy_witness_connections_rejected_total"), 0) << i;
  }
  daemon.kill(SIGKILL);
  daemon.wait();
}

TEST(Metrics, CountersMoveByTheOperationsPerformed) { counters_move_by_the_operations_performed(true); }
TEST(Metrics, CountersMoveByTheOperationsPerformedOneCommitAtATime) {
  counters_move_by_the_operations_performed(false);
}

// The connection bound and the idle limit, each met once.
TEST(Metrics, ConnectionsRejectedAndClosedIdleAreCounted) {
  testing::TempDir dir;
  const uint16_t port = testing::free_loopback_port();
  const uint16_t metrics_port = testing::free_loopback_port();
  const std::string config = dir.path() + "/listen.json";
  write_text(config, config_text(testing::filled(0x3c), R"(,"max_connections":1,"idle_timeout_secs":1,"metrics_listen":"127.0.0.1:)" +
                                                           std::to_string(metrics_port) + "\""));
  testing::ChildProcess daemon(testing::daemon_path(),
                               {"--listen", "127.0.0.1:" + std::to_string(port), "--config", config});
  auto held = connect_when_up(port);
  ASSERT_TRUE(held) << daemon.read_stderr();
  ASSERT_TRUE(held->request(R"({"op":"issue_challenge","node_id":1})"));  // served: the one slot is taken
  auto refused = testing::LineClient::connect(port);
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)->closed_by_peer());
  EXPECT_TRUE(held->closed_by_peer());  // after a second without a request
  const Samples s = scrape(metrics_port);
  EXPECT_EQ(at(s, "vy_connections_opened_total"), 1);
  EXPECT_EQ(at(s, "vy_connections_rejected_total"), 1);
  EXPECT_EQ(at(s, "vy_connections_closed_idle_total"), 1);
  EXPECT_EQ(at(s, R"(vy_requests_total{op="issue_challenge",result="InvalidConfiguration"})"), 1);
  // No journal, no witnesses, no Roughtime: their metrics are left out, not zero.
  EXPECT_EQ(at(s, "vy_journal_appends_total"), 0);
  EXPECT_EQ(at(s, "vy_quorum_required_acks"), -1);
  EXPECT_EQ(at(s, "vy_trusted_clock_offset_seconds"), -1);
  daemon.kill(SIGKILL);
  daemon.wait();
}

// Clients that connect and then send their request slowly, or never, hold
// only their own connections: scrapes from elsewhere go on being served, an
// address past its bound is closed at once, and the slow ones are closed at
// the request deadline.
TEST(Metrics, SlowClientsCannotStarveTheScrapes) {
  auto endpoint = metrics::MetricsEndpoint::start("127.0.0.1:0");
  ASSERT_TRUE(endpoint) << endpoint.error();
  const uint16_t port = (*endpoint)->port();
  const auto from2 = *net::SocketAddress::parse_numeric("127.0.0.2:0");
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 8; ++i) {
    auto c = net::tcp_connect(net::SocketAddress::ipv4_loopback(port), 5s, &from2);
    ASSERT_TRUE(c);
    ASSERT_TRUE(net::send_all(c->get(), as_bytes(std::string_view("GET /met"))));
    slow.push_back(std::move(*c));
  }
  // The ninth from the same address is past its bound.
  auto ninth = net::tcp_connect(net::SocketAddress::ipv4_loopback(port), 5s, &from2);
  ASSERT_TRUE(ninth);
  (void)net::set_read_timeout(ninth->get(), 10s);
  uint8_t byte;
  auto got = net::recv_some(ninth->get(), {&byte, 1});
  EXPECT_TRUE((got && *got == 0) || (!got && !got.error().is_timed_out()));
  EXPECT_EQ((*endpoint)->connection_stats().rejected_per_address.load(), 1u);
  // Every scrape from 127.0.0.1 is answered while they hang on.
  for (int i = 0; i < 20; ++i) {
    auto text = testing::scrape_metrics(port);
    ASSERT_TRUE(text) << i << ": " << text.error();
    EXPECT_NE(text->find("vy_build_info"), std::string::npos);
  }
  // Not one of them gets an answer: each is closed at the deadline.
  for (UniqueFd& c : slow) {
    (void)net::set_read_timeout(c.get(), 30s);
    auto n = net::recv_some(c.get(), {&byte, 1});
    EXPECT_TRUE((n && *n == 0) || (!n && !n.error().is_timed_out()));
  }
}

// A metrics address that cannot be bound ends start-up in both modes.
TEST(Metrics, ABindFailureStopsStartUp) {
  testing::TempDir dir;
  auto taken = net::tcp_listen(net::SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(taken);
  const std::string busy = "127.0.0.1:" + std::to_string(net::local_address(taken->get())->port());
  const std::string config = dir.path() + "/listen.json";
  write_text(config, config_text(testing::filled(0x3c), R"(,"metrics_listen":")" + busy + "\""));
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--listen", "127.0.0.1:0", "--config", config}, "vy-federated-daemon error: METRICS_BIND: " + busy + ": "},
      {{"--witness", "127.0.0.1:0", "--state", dir.path() + "/w.json", "--metrics", busy},
       "vy-federated-daemon witness error: METRICS_BIND: " + busy + ": "},
      {{"--witness", "127.0.0.1:0", "--state", dir.path() + "/w.json", "--metrics"},
       "vy-federated-daemon witness error: METRICS_BIND: no address after --metrics"},
  };
  for (const auto& c : cases) {
    testing::RunResult r = testing::run_daemon("", c.args);
    EXPECT_EQ(r.exit_code, 2) << c.error;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/w.json"));
}

}  // namespace
}  // namespace vy::daemon
