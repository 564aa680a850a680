/*
 * Checks descriptor ownership, the socket helpers and the clock conversions, using real sockets on
 * the loopback interface. Servers bind port 0 and ask local_address() which port the kernel chose,
 * so tests do not compete for a fixed one. Failures come back as values and are compared by text,
 * kind or errno. Time-outs meant to expire last tens of milliseconds; those of one or two seconds
 * merely keep a broken test from hanging.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/os.h"

namespace vy {
namespace {

using namespace std::chrono_literals;

TEST(UniqueFd, ClosesOnceAndHandsOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  {
    UniqueFd w(fds[1]);
    // After the move only one object may close the descriptor. Were w still to hold it, its
    // destructor would close the same number a second time.
    UniqueFd moved = std::move(w);
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(moved.get(), fds[1]);
  }  // the write end is closed here: the read end sees end of file
  char c;
  // read() returns 0 on a pipe only when no write end is open, so this shows that the destructor
  // of moved did close it.
  EXPECT_EQ(::read(r.get(), &c, 1), 0);
  const int raw = r.release();
  EXPECT_FALSE(r);
  EXPECT_EQ(::close(raw), 0);  // still open: release did not close it
}

TEST(Net, AddressesAndSplitting) {
  auto a = net::SocketAddress::parse_numeric("127.0.0.1:2002");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port(), 2002);
  EXPECT_EQ(a->to_string(), "127.0.0.1:2002");
  auto b = net::SocketAddress::parse_numeric("[::1]:80");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->to_string(), "[::1]:80");
  // parse_numeric takes literal addresses only; a host name has to go through resolve().
  EXPECT_FALSE(net::SocketAddress::parse_numeric("localhost:80"));
  EXPECT_FALSE(net::split_host_port("127.0.0.1").has_value());
  // 99999 does not fit a 16-bit port, whose largest value is 65535.
  EXPECT_EQ(net::split_host_port("h:99999").error().text(), "invalid socket address");
  // Asking for IPv4 fixes the answer, as localhost may also stand for ::1.
  auto r = net::resolve("localhost:7", net::SocketType::kDatagram, net::Family::kIPv4);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->to_string(), "127.0.0.1:7");
}

TEST(Net, TimeOutsMustBePositive) {
  auto sock = net::udp_bind(net::SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(sock.has_value());
  // To the kernel a receive time-out of zero means waiting for ever, so zero has to be refused
  // rather than passed on.
  auto r = net::set_read_timeout(sock->get(), 0ns);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), os_error_text(EINVAL));
  EXPECT_FALSE(net::tcp_connect(net::SocketAddress::ipv4_loopback(1), 0ns).has_value());
}

TEST(Net, TcpRoundTripWithLineReader) {
  auto listener = net::tcp_listen(net::SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  auto where = net::local_address(listener->get());
  ASSERT_TRUE(where.has_value());
  EXPECT_NE(where->port(), 0);

  // The client needs its own thread: it waits for "ack", which is sent below only after both lines
  // have been read. The address is copied into the closure.
  std::thread client([addr = *where] {
    auto c = net::tcp_connect(addr, 2s);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    ASSERT_TRUE(net::send_all(c->get(), as_bytes("hello\nworld\n")).has_value());
    std::array<uint8_t, 16> buf{};
    auto got = net::recv_some(c->get(), buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_chars(ByteView(buf.data(), *got)), "ack");
  });
  net::SocketAddress peer;
  auto conn = net::tcp_accept(listener->get(), 2s, &peer);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  // rfind with position 0 tests for a prefix. The port after the colon is chosen by the kernel and
  // cannot be predicted.
  EXPECT_EQ(peer.to_string().rfind("127.0.0.1:", 0), 0u);
  ASSERT_TRUE(net::set_read_timeout(conn->get(), 2s).has_value());
  LineReader in(conn->get(), 64);
  std::string_view line;
  ASSERT_EQ(in.next(&line), LineReader::Status::kLine);
  EXPECT_EQ(line, "hello");
  // Both lines were sent in one call, so this one may come from the buffer without another read.
  ASSERT_EQ(in.next(&line), LineReader::Status::kLine);
  EXPECT_EQ(line, "world");
  ASSERT_TRUE(net::send_all(conn->get(), as_bytes("ack")).has_value());
  client.join();
}

TEST(Net, ConnectsFromAChosenSourceAddress) {
  auto listener = net::tcp_listen(net::SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(listener.has_value());
  auto where = net::local_address(listener->get());
  ASSERT_TRUE(where.has_value());
  const auto source = net::SocketAddress::parse_numeric("127.0.0.2:0");
  ASSERT_TRUE(source.has_value());
  // The handshake completes in the backlog, before the accept.
  auto c = net::tcp_connect(*where, 2s, &*source);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  net::SocketAddress peer;
  auto conn = net::tcp_accept(listener->get(), 2s, &peer);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(peer.to_string().rfind("127.0.0.2:", 0), 0u) << peer.to_string();
  // Both ends must name the same client address, port included.
  EXPECT_EQ(net::local_address(c->get())->to_string(), peer.to_string());
}

TEST(Net, AcceptTimesOut) {
  auto listener = net::tcp_listen(net::SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(listener.has_value());
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = net::tcp_accept(listener->get(), 40ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().is_timed_out());
  EXPECT_EQ(conn.error().text(), "timed out after 40 ms");
  // Only a lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
}

TEST(Net, ConnectToAClosedPortFails) {
  // Bind a port, close it, then connect: refused, not timed out.
  uint16_t port;
  {
    auto l = net::tcp_listen(net::SocketAddress::ipv4_loopback(0));
    ASSERT_TRUE(l.has_value());
    // The port has to be read while the listener is open; the end of this scope closes it.
    port = net::local_address(l->get())->port();
  }
  auto c = net::tcp_connect(net::SocketAddress::ipv4_loopback(port), 1s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), net::NetError::Kind::kOs);
  EXPECT_EQ(c.error().os_error(), ECONNREFUSED);
}

TEST(Net, TcpReadTimeOutSaysHowLong) {
  auto listener = net::tcp_listen(net::SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(listener.has_value());
  // Nobody accepts, yet the connect succeeds through the backlog. The peer then stays silent,
  // which is what lets the read time out.
  auto c = net::tcp_connect(*net::local_address(listener->get()), 1s);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(net::set_read_timeout(c->get(), 20ms).has_value());
  std::array<uint8_t, 4> buf{};
  auto r = net::recv_some(c->get(), buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timed_out());
  // recv_some is given just the descriptor and the buffer, yet the error names the 20 ms set
  // earlier.
  EXPECT_EQ(r.error().text(), "timed out after 20 ms");
}

TEST(Net, UdpSendReceiveAndTimeOut) {
  auto server = net::udp_bind(net::SocketAddress::ipv4_loopback(0));
  auto client = net::udp_bind(net::SocketAddress::ipv4_any(0));
  ASSERT_TRUE(server.has_value() && client.has_value());
  const auto server_addr = *net::local_address(server->get());
  ASSERT_TRUE(net::udp_send_to(client->get(), as_bytes("ping"), server_addr).has_value());
  std::array<uint8_t, 2> small{};
  net::SocketAddress from;
  // The datagram holds 4 bytes and the buffer 2. UDP drops what does not fit, so the call reports
  // 2 and "ng" is lost.
  auto got = net::udp_recv(server->get(), small, &from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2u);  // cut to the buffer
  EXPECT_EQ(as_chars(small), "pi");
  // Only the ports are compared: the client is bound to the wildcard address, while the server
  // sees the loopback address it sent from.
  EXPECT_EQ(from.port(), net::local_address(client->get())->port());

  ASSERT_TRUE(net::set_read_timeout(client->get(), 40ms).has_value());
  std::array<uint8_t, 8> buf{};
  auto none = net::udp_recv(client->get(), buf);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_timed_out());
  EXPECT_EQ(none.error().text(), "timed out after 40 ms");
}

TEST(Clock, SystemSourceAndConversions) {
  auto src = system_clock_source();
  EXPECT_EQ(src.get(), system_clock_source().get());
  EXPECT_GT(wall_clock_unix_secs(*src), 1'600'000'000u);
  // A negative duration becomes 0 instead of wrapping round to a huge unsigned value.
  EXPECT_EQ(duration_to_us_saturating(-5ns), 0u);
  // Microseconds are cut, not rounded: 1500.999 gives 1500.
  EXPECT_EQ(duration_to_us_saturating(1'500'999ns), 1500u);
  // The largest count is 9223372036854775807 ns; dividing by 1000 drops the last three digits.
  EXPECT_EQ(duration_to_us_saturating(std::chrono::nanoseconds::max()), 9'223'372'036'854'775u);
  EXPECT_EQ(duration_ms_ceil(0ns), 0u);
  // Rounding up keeps a short positive wait from turning into 0 ms; likewise 1'000'001 ns is 1 ms
  // and a bit, hence 2.
  EXPECT_EQ(duration_ms_ceil(1ns), 1u);
  EXPECT_EQ(duration_ms_ceil(5s), 5000u);
  EXPECT_EQ(duration_ms_ceil(1'000'001ns), 2u);
}

}  // namespace
}  // namespace vy
