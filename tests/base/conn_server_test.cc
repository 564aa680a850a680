#include "base/conn_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/line_reader.h"
#include "base/net.h"

namespace vy::net {
namespace {

using namespace std::chrono_literals;

SocketAddress from(const char* host) { return *SocketAddress::parse_numeric(std::string(host) + ":0"); }

// A server on 127.0.0.1 with its accept loop on a thread of the test.
class Served {
 public:
  Served(ConnServerOptions options, ConnServer::Handler handler) {
    auto s = ConnServer::bind(SocketAddress::ipv4_loopback(0));
    EXPECT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    options.stats = stats_;
    thread_ = std::thread([this, options, handler = std::move(handler)] { server_->serve(options, handler); });
  }
  ~Served() {
    server_->stop();
    thread_.join();
  }
  ConnServer& server() { return *server_; }
  ConnServerStats& stats() { return *stats_; }
  UniqueFd connect(const char* source = "127.0.0.1") {
    SocketAddress src = from(source);
    auto c = tcp_connect(SocketAddress::ipv4_loopback(server_->port()), 5s, &src);
    EXPECT_TRUE(c) << c.error().text();
    (void)set_read_timeout(c->get(), 10s);
    return std::move(*c);
  }

 private:
  std::shared_ptr<ConnServerStats> stats_ = std::make_shared<ConnServerStats>();
  std::unique_ptr<ConnServer> server_;
  std::thread thread_;
};

// An echo of one line per connection, then another, until the peer closes.
void echo(int fd, const SocketAddress&) {
  LineReader reader(fd, 1024, 256);
  std::string_view line;
  while (reader.next(&line) == LineReader::Status::kLine) {
    std::string out(line);
    out.push_back('\n');
    if (!send_all(fd, as_bytes(out))) return;
  }
}

std::string exchange(int fd, std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  if (!send_all(fd, as_bytes(out))) return "<send failed>";
  LineReader reader(fd, 1024, 256);
  std::string_view got;
  switch (reader.next(&got)) {
    case LineReader::Status::kLine: return std::string(got);
    case LineReader::Status::kEnd: return "<closed>";
    default: return "<read failed>";
  }
}

// Whether the server closed `fd` without a word.
bool closed_by_server(int fd) {
  uint8_t b;
  auto n = recv_some(fd, {&b, 1});
  return (n && *n == 0) || (!n && !n.error().is_timed_out());
}

TEST(ConnServer, BoundsInAllAndPerSourceAddress) {
  ConnServerOptions o;
  o.max_connections = 4;
  o.max_per_address = 2;
  Served s(o, echo);
  // Two from 127.0.0.2 are served; its third is closed, while another
  // address is still served.
  std::vector<UniqueFd> attacker;
  for (int i = 0; i < 2; ++i) {
    attacker.push_back(s.connect("127.0.0.2"));
    EXPECT_EQ(exchange(attacker.back().get(), "a"), "a");
  }
  UniqueFd third = s.connect("127.0.0.2");
  EXPECT_TRUE(closed_by_server(third.get()));
  EXPECT_EQ(s.stats().rejected_per_address.load(), 1u);
  UniqueFd worker = s.connect("127.0.0.1");
  EXPECT_EQ(exchange(worker.get(), "w"), "w");

  // The bound in all: 127.0.0.3 takes the fourth slot, a fifth from
  // anywhere is closed.
  UniqueFd fourth = s.connect("127.0.0.3");
  EXPECT_EQ(exchange(fourth.get(), "x"), "x");
  UniqueFd fifth = s.connect("127.0.0.4");
  EXPECT_TRUE(closed_by_server(fifth.get()));
  EXPECT_EQ(s.stats().rejected.load(), 1u);
  EXPECT_EQ(s.stats().live.load(), 4u);

  // A slot freed is a slot for the same address again.
  attacker.pop_back();
  ASSERT_TRUE(s.server().wait_live_at_most(3, 10s));
  UniqueFd again = s.connect("127.0.0.2");
  EXPECT_EQ(exchange(again.get(), "b"), "b");
  EXPECT_EQ(s.stats().opened.load(), 5u);
}

TEST(ConnServer, SocketTimeOutsAreSetBeforeTheHandlerRuns) {
  ConnServerOptions o;
  o.read_timeout = 1500ms;
  o.write_timeout = 2500ms;
  std::atomic<int64_t> read_ms{0}, write_ms{0};
  Served s(o, [&](int fd, const SocketAddress&) {
    read_ms = std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout(fd)).count();
    write_ms = std::chrono::duration_cast<std::chrono::milliseconds>(write_timeout(fd)).count();
    echo(fd, {});
  });
  UniqueFd c = s.connect();
  EXPECT_EQ(exchange(c.get(), "t"), "t");
  EXPECT_NEAR(read_ms.load(), 1500, 20);
  EXPECT_NEAR(write_ms.load(), 2500, 20);
}

TEST(ConnServer, AnExceptionEndsOnlyItsConnectionAndIsRecorded) {
  Served s({}, [](int fd, const SocketAddress& peer) {
    LineReader reader(fd, 1024, 256);
    std::string_view line;
    while (reader.next(&line) == LineReader::Status::kLine) {
      if (line == "boom") throw std::runtime_error("handler broke on " + peer.host());
      if (line == "odd") throw 7;
      std::string out(line);
      out.push_back('\n');
      if (!send_all(fd, as_bytes(out))) return;
    }
  });
  UniqueFd a = s.connect();
  UniqueFd b = s.connect();
  EXPECT_EQ(exchange(a.get(), "boom"), "<closed>");
  EXPECT_EQ(exchange(b.get(), "odd"), "<closed>");
  UniqueFd c = s.connect();
  EXPECT_EQ(exchange(c.get(), "fine"), "fine");
  EXPECT_EQ(s.stats().faults.count(), 2u);
  ASSERT_TRUE(s.stats().faults.first());
  // Which of the two came first is the scheduler's choice.
  std::string first = *s.stats().faults.first();
  EXPECT_TRUE(first == "exception: handler broke on 127.0.0.1" || first == "exception: not a std::exception") << first;
}

TEST(ConnServer, StopEndsBlockedConnectionsAndJoinsTheirThreads) {
  ConnServerOptions o;
  o.read_timeout = std::chrono::hours(1);  // a read that would block far longer than any test
  std::atomic<int> ended{0};
  auto s = std::make_unique<Served>(o, [&](int fd, const SocketAddress& p) {
    echo(fd, p);
    ++ended;
  });
  std::vector<UniqueFd> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(s->connect());
    EXPECT_EQ(exchange(held.back().get(), "h"), "h");
  }
  ASSERT_TRUE(s->server().wait_live_at_least(5, 10s));
  const auto started = std::chrono::steady_clock::now();
  s.reset();  // stop(): every handler has returned when it does
  EXPECT_EQ(ended.load(), 5);
  // Not the read time-out's hour: the sockets were shut down.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  for (UniqueFd& fd : held) EXPECT_TRUE(closed_by_server(fd.get()));
}

TEST(ConnServer, StopBeforeServeAndTwice) {
  auto s = ConnServer::bind(SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(s);
  (*s)->stop();
  (*s)->stop();
  // serve() after stop() returns at once.
  (*s)->serve({}, echo);
  EXPECT_EQ((*s)->live(), 0u);
}

}  // namespace
}  // namespace vy::net
