// Sockets: TCP listen/accept/connect with time-outs, per-socket read and
// write time-outs, UDP send/receive, and name resolution, all returning
// std::expected and never throwing. Descriptors come back as UniqueFd
// (base/fd.h) with close-on-exec set. A time-out is a std::chrono duration
// and must be positive (the kernel reads zero as "wait forever", which is
// refused with EINVAL). An operation that runs out of time fails with a
// NetError whose is_timed_out() is true and whose text() is
// "timed out after N ms": for accept and connect N is the time-out given;
// for a send or receive it is the socket's time-out as the kernel applies
// it (the value set, rounded up to the kernel's clock tick), so a caller
// that wants its configured figure builds NetError::timed_out(its value).
// Other failures carry errno (text(): the system's
// text, see os_error_text) or a resolver message. Sends never raise
// SIGPIPE. Typical server and client:
//
//   auto addr = net::resolve("127.0.0.1:0", net::SocketType::kStream);
//   auto listener = net::tcp_listen(*addr);
//   auto conn = net::tcp_accept(listener->get(), 5s);        // or no time-out
//   net::set_read_timeout(conn->get(), 30s);                 // then LineReader
//   auto c = net::tcp_connect(*net::local_address(listener->get()), 2s);
//   net::send_all(c->get(), bytes);
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/fd.h"

namespace vy::net {

class NetError {
 public:
  enum class Kind {
    kOs,              // errno in os_error()
    kTimedOut,        // the time-out in timeout()
    kResolve,         // the resolver's message in text()
    kInvalidAddress,  // "invalid socket address"
  };

  static NetError os(int err) { return NetError(Kind::kOs, err, {}, {}); }
  static NetError timed_out(std::chrono::nanoseconds after) { return NetError(Kind::kTimedOut, 0, after, {}); }
  static NetError resolve(std::string message) { return NetError(Kind::kResolve, 0, {}, std::move(message)); }
  static NetError invalid_address() { return NetError(Kind::kInvalidAddress, 0, {}, {}); }

  Kind kind() const { return kind_; }
  bool is_timed_out() const { return kind_ == Kind::kTimedOut; }
  int os_error() const { return err_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  // "timed out after N ms" (N rounded up), the system error text with
  // " (os error N)", the resolver's message, or "invalid socket address".
  std::string text() const;

 private:
  NetError(Kind k, int err, std::chrono::nanoseconds t, std::string m)
      : kind_(k), err_(err), timeout_(t), message_(std::move(m)) {}
  Kind kind_;
  int err_;
  std::chrono::nanoseconds timeout_;
  std::string message_;
};

// An IPv4 or IPv6 address with its port.
class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(const sockaddr* sa, socklen_t len);
  // Parses a numeric "a.b.c.d:port" or "[v6]:port" without the resolver.
  static std::optional<SocketAddress> parse_numeric(std::string_view host_port);
  // 127.0.0.1 with the given port.
  static SocketAddress ipv4_loopback(uint16_t port);
  // 0.0.0.0 with the given port.
  static SocketAddress ipv4_any(uint16_t port);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }
  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  // The address alone, without the port: "a.b.c.d" or "v6". Limits per
  // source address key on it, so every address of 127.0.0.0/8 is its own.
  std::string host() const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

enum class SocketType { kStream, kDatagram };
enum class Family { kAny, kIPv4, kIPv6 };

// Splits "host:port" (host possibly a bracketed IPv6 literal, brackets
// removed). Fails with kInvalidAddress when there is no colon or the port is
// not a decimal u16.
std::expected<std::pair<std::string, std::string>, NetError> split_host_port(std::string_view host_port);

// Resolves "host:port" with the system resolver and returns the first
// address of the family. Errors: kInvalidAddress; kResolve with
// "failed to lookup address information: <gai text>" or
// "no addresses to send data to"; kOs for EAI_SYSTEM.
std::expected<SocketAddress, NetError> resolve(std::string_view host_port, SocketType type,
                                               Family family = Family::kAny);

// ---- per-socket time-outs (SO_RCVTIMEO / SO_SNDTIMEO), rounded up to µs ----
std::expected<void, NetError> set_read_timeout(int fd, std::chrono::nanoseconds timeout);
std::expected<void, NetError> set_write_timeout(int fd, std::chrono::nanoseconds timeout);
// Both at once; every socket that is served or used as a client has both,
// and a failure to set them is an error its caller reports (a socket left
// without them could block its thread forever).
std::expected<void, NetError> set_io_timeouts(int fd, std::chrono::nanoseconds read, std::chrono::nanoseconds write);
// The socket's receive / send time-out, zero when none is set.
std::chrono::nanoseconds read_timeout(int fd);
std::chrono::nanoseconds write_timeout(int fd);

// ---- TCP ----
// A listening socket bound to `addr` (SO_REUSEADDR set; port 0 picks one).
std::expected<UniqueFd, NetError> tcp_listen(const SocketAddress& addr, int backlog = 128);
// Waits for one connection (TCP_NODELAY set on it); nullopt waits without
// a time-out. Fills *peer when given.
std::expected<UniqueFd, NetError> tcp_accept(int listener, std::optional<std::chrono::nanoseconds> timeout,
                                             SocketAddress* peer = nullptr);
// Connects within `timeout` (TCP_NODELAY set on the result), from `source`
// when given (its port 0 picks one: tests connect from 127.0.0.2).
std::expected<UniqueFd, NetError> tcp_connect(const SocketAddress& addr, std::chrono::nanoseconds timeout,
                                              const SocketAddress* source = nullptr);
// The address a socket is bound to (to learn the port picked for port 0).
std::expected<SocketAddress, NetError> local_address(int fd);

// Sends all of `data` (retrying short and interrupted sends, without
// SIGPIPE). A send that runs past the write time-out fails with kTimedOut.
std::expected<void, NetError> send_all(int fd, ByteView data);
// One receive of at most out.size() bytes; 0 means the peer closed. A
// receive past the read time-out fails with kTimedOut.
std::expected<size_t, NetError> recv_some(int fd, std::span<uint8_t> out);

// ---- waiting on a socket while staying wakeable ----
// Lets one thread wake another that waits in wait_readable (an eventfd).
// notify() may be called from any thread, any number of times before the
// waiter drains it.
class Wakeup {
 public:
  static std::expected<Wakeup, NetError> create();
  void notify() const;
  void drain() const;  // clears pending notifications
  int fd() const { return fd_.get(); }

 private:
  explicit Wakeup(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

enum class Ready { kReadable, kWoken };
// Waits until `fd` is readable (or closed, or in error: the next read
// tells) or `wakeup` is notified, at most `timeout`: then kTimedOut.
// Readable wins when both are.
std::expected<Ready, NetError> wait_readable(int fd, const Wakeup& wakeup, std::chrono::nanoseconds timeout);

// ---- UDP ----
// A datagram socket bound to `addr` (port 0 picks one).
std::expected<UniqueFd, NetError> udp_bind(const SocketAddress& addr);
// Sends one datagram.
std::expected<void, NetError> udp_send_to(int fd, ByteView datagram, const SocketAddress& to);
// Receives one datagram into `out` (a longer one is cut to out.size()) and
// returns its length; fills *from when given. Past the read time-out it
// fails with kTimedOut.
std::expected<size_t, NetError> udp_recv(int fd, std::span<uint8_t> out, SocketAddress* from = nullptr);

}  // namespace vy::net
