/*
 * Wraps the POSIX socket calls so that failures come back as NetError values and descriptors as
 * owning UniqueFd objects. Text addresses pass through split_host_port to either the numeric
 * parser or the system resolver, and both yield a SocketAddress that the bind, connect and send
 * calls take. Waiting works in two ways: accept, connect and wait_readable poll against a
 * steady-clock start, while sends and receives block in the kernel under the socket's own
 * time-outs and turn EAGAIN into a time-out error. That second way needs blocking descriptors, so
 * accept and connect clear O_NONBLOCK before handing a socket out.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/clock.h"
#include "base/os.h"
#include "base/str.h"

namespace vy::net {

// ---- errors ----

std::string NetError::text() const {
  // There is no default label, so compilers can warn when a new Kind is left out; the return after
  // the switch covers values outside the enumerators.
  switch (kind_) {
    case Kind::kOs:
      return os_error_text(err_);
    case Kind::kTimedOut:
      return str_cat("timed out after ", duration_ms_ceil(timeout_), " ms");
    case Kind::kResolve:
      return message_;
    case Kind::kInvalidAddress:
      return "invalid socket address";
  }
  return "socket error";
}

// ---- addresses ----

SocketAddress::SocketAddress(const sockaddr* sa, socklen_t len) {
  // The copy is clamped to the storage size, so an oversized length from a caller cannot overrun
  // storage_. The address is copied, so the caller's buffer may go away afterwards.
  len_ = std::min<socklen_t>(len, sizeof storage_);
  std::memcpy(&storage_, sa, len_);
}

// The struct starts zeroed, padding included, and both address and port are stored in network byte
// order: port 8080 (0x1F90) is held as the bytes 1F 90.
SocketAddress SocketAddress::ipv4_loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

SocketAddress SocketAddress::ipv4_any(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// A default-constructed address has family 0 (AF_UNSPEC) and so reports port 0, the same value as
// an address whose port is not yet chosen.
uint16_t SocketAddress::port() const {
  if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (storage_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string SocketAddress::host() const {
  // INET6_ADDRSTRLEN counts the terminating NUL and is larger than its IPv4 counterpart, so one
  // buffer serves both families.
  char host[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, host, sizeof host);
    return host;
  }
  if (storage_.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, host, sizeof host);
    return host;
  }
  return "?";
}

// IPv6 text holds colons itself, so the brackets keep the port separable: ::1 with port 443 gives
// "[::1]:443", which parse_numeric reads back.
std::string SocketAddress::to_string() const {
  if (storage_.ss_family == AF_INET) return str_cat(host(), ":", port());
  if (storage_.ss_family == AF_INET6) return str_cat("[", host(), "]:", port());
  return "?";
}

std::expected<std::pair<std::string, std::string>, NetError> split_host_port(std::string_view host_port) {
  // Searching from the right keeps the colons of an IPv6 host out of the port: "[::1]:443" splits
  // into "[::1]" and "443". An unbracketed "::1:443" is accepted too, with host "::1".
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(NetError::invalid_address());
  std::string host(host_port.substr(0, colon));
  std::string port(host_port.substr(colon + 1));
  uint16_t port_num = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  // Each way of being wrong shows up differently: "80x" leaves p short of the end, "65536" sets ec
  // to out of range, and "-1" has no digits an unsigned parse accepts.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size())
    return std::unexpected(NetError::invalid_address());
  // The size check keeps a lone "[" from matching as both front and back.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The port goes back as the text given, not the parsed number, because getaddrinfo takes a
  // string; "0080" stays "0080".
  return std::pair{std::move(host), std::move(port)};
}

std::optional<SocketAddress> SocketAddress::parse_numeric(std::string_view host_port) {
  auto parts = split_host_port(host_port);
  if (!parts) return std::nullopt;
  uint16_t port = 0;
  std::from_chars(parts->second.data(), parts->second.data() + parts->second.size(), port);  // checked above
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, parts->first.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, parts->first.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

namespace {

// Owns the list getaddrinfo allocates, so every return path of resolve() frees it. Copying is
// deleted because two owners would free the same list twice. out() overwrites the pointer without
// freeing, so use it once per object.
class AddrInfo {
 public:
  AddrInfo() = default;
  ~AddrInfo() {
    if (ai_) freeaddrinfo(ai_);
  }
  AddrInfo(const AddrInfo&) = delete;
  AddrInfo& operator=(const AddrInfo&) = delete;
  addrinfo** out() { return &ai_; }
  const addrinfo* get() const { return ai_; }

 private:
  addrinfo* ai_ = nullptr;
};

}  // namespace

std::expected<SocketAddress, NetError> resolve(std::string_view host_port, SocketType type, Family family) {
  auto parts = split_host_port(host_port);
  if (!parts) return std::unexpected(std::move(parts.error()));
  addrinfo hints{};
  // AF_UNSPEC lets the resolver return either family, so with kAny the order of its list decides
  // whether the caller gets IPv4 or IPv6.
  hints.ai_family = family == Family::kIPv4 ? AF_INET : family == Family::kIPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
  AddrInfo ai;
  const int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, ai.out());
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which must be read before another call can
    // change it; other codes have their text in gai_strerror.
    if (rc == EAI_SYSTEM) return std::unexpected(NetError::os(errno));
    return std::unexpected(NetError::resolve(str_cat("failed to lookup address information: ", gai_strerror(rc))));
  }
  if (ai.get() == nullptr) return std::unexpected(NetError::resolve("no addresses to send data to"));
  // The address is copied out before ai's destructor frees the list it points into.
  return SocketAddress(ai.get()->ai_addr, ai.get()->ai_addrlen);
}

// ---- time-outs ----

namespace {

// A zero time-out would mean "wait forever" to the kernel, so it is refused
// like any other invalid argument.
std::expected<timeval, NetError> to_timeval(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return std::unexpected(NetError::os(EINVAL));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d);
  // duration_cast truncates, so a remainder is rounded up: 1500 ns becomes 1 µs and then 2 µs.
  // Without this, 1 ns would become zero, which the kernel takes as no time-out at all.
  if (us < d) us += std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us.count() % 1'000'000);
  return tv;
}

std::expected<void, NetError> set_timeout(int fd, int opt, std::chrono::nanoseconds d) {
  auto tv = to_timeval(d);
  if (!tv) return std::unexpected(std::move(tv.error()));
  if (::setsockopt(fd, SOL_SOCKET, opt, &*tv, sizeof *tv) != 0) return std::unexpected(NetError::os(errno));
  return {};
}

std::chrono::nanoseconds get_timeout(int fd, int opt) {
  timeval tv{};
  socklen_t len = sizeof tv;
  // A failed query looks the same as a socket without a time-out: both give zero.
  if (::getsockopt(fd, SOL_SOCKET, opt, &tv, &len) != 0) return {};
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// Milliseconds for poll(): rounded up, at most INT_MAX.
int poll_ms(std::chrono::nanoseconds d) {
  // Rounding up matters because a poll of 0 ms returns at once: with 0.4 ms left, poll gets 1 and
  // still waits, where 0 would report a time-out early.
  const uint64_t ms = duration_ms_ceil(d);
  return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Waits until `events` are ready on fd or `timeout` has passed (nullopt:
// no limit); interrupted waits resume with the time left.
std::expected<void, NetError> wait_for(int fd, short events, std::optional<std::chrono::nanoseconds> timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int ms = -1;
    if (timeout) {
      // The time left is measured from the fixed start, so signals cannot stretch the wait: with 5
      // s given and an interruption after 2 s, the next poll gets about 3000 ms. The steady clock
      // keeps wall-clock changes out of it.
      const auto left = *timeout - (std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) return std::unexpected(NetError::timed_out(*timeout));
      ms = poll_ms(left);
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    // An error or hang-up on the descriptor also makes rc positive, so success means only that the
    // next call will not wait; that call finds out the outcome.
    if (rc > 0) return {};
    // Dereferencing timeout is valid here because poll returns 0 only after a finite wait, and ms
    // stays -1 when there is no timeout.
    if (rc == 0) return std::unexpected(NetError::timed_out(*timeout));
    if (errno != EINTR) return std::unexpected(NetError::os(errno));
  }
}

// POSIX allows the two codes to differ, so both are tested. On a blocking socket they mean that
// SO_RCVTIMEO or SO_SNDTIMEO ran out.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

std::expected<void, NetError> set_read_timeout(int fd, std::chrono::nanoseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}
std::expected<void, NetError> set_write_timeout(int fd, std::chrono::nanoseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}
std::expected<void, NetError> set_io_timeouts(int fd, std::chrono::nanoseconds read, std::chrono::nanoseconds write) {
  // If the second call fails, the read time-out set here stays in force; nothing is rolled back.
  if (auto r = set_read_timeout(fd, read); !r) return r;
  return set_write_timeout(fd, write);
}

std::chrono::nanoseconds read_timeout(int fd) { return get_timeout(fd, SO_RCVTIMEO); }
std::chrono::nanoseconds write_timeout(int fd) { return get_timeout(fd, SO_SNDTIMEO); }

// ---- waiting on a socket while staying wakeable ----

std::expected<Wakeup, NetError> Wakeup::create() {
  // EFD_NONBLOCK keeps both sides from blocking: drain() with nothing pending, and notify() with a
  // full counter.
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(NetError::os(errno));
  return Wakeup(std::move(fd));
}

void Wakeup::notify() const {
  const uint64_t one = 1;
  // Fails only when the counter is saturated, which still wakes the waiter.
  (void)!::write(fd_.get(), &one, sizeof one);
}

// One read returns the whole counter and resets it to zero, so three notify() calls are cleared by
// a single drain(). wait_readable does not drain, so until the waiter does, its next wait returns
// kWoken at once unless the socket is ready.
void Wakeup::drain() const {
  uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

std::expected<Ready, NetError> wait_readable(int fd, const Wakeup& wakeup, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto left = timeout - (std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) return std::unexpected(NetError::timed_out(timeout));
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    const int rc = ::poll(p, 2, poll_ms(left));
    if (rc > 0) {
      // Testing for nonzero rather than POLLIN lets hang-ups and errors count as readable, so the
      // caller's next read reports them. A notification that arrived at the same time is not lost:
      // it stays in the eventfd for a later wait.
      if (p[0].revents != 0) return Ready::kReadable;
      return Ready::kWoken;
    }
    if (rc == 0) return std::unexpected(NetError::timed_out(timeout));
    if (errno != EINTR) return std::unexpected(NetError::os(errno));
  }
}

// ---- TCP ----

std::expected<UniqueFd, NetError> tcp_listen(const SocketAddress& addr, int backlog) {
  UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(NetError::os(errno));
  const int one = 1;
  // This must come before bind to have effect; it lets a restarted server take its port again
  // while old connections linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return std::unexpected(NetError::os(errno));
  if (::bind(fd.get(), addr.get(), addr.size()) != 0) return std::unexpected(NetError::os(errno));
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(NetError::os(errno));
  return fd;
}

std::expected<UniqueFd, NetError> tcp_accept(int listener, std::optional<std::chrono::nanoseconds> timeout,
                                             SocketAddress* peer) {
  // A missing time-out means wait without limit, while zero or a negative value is refused, as the
  // socket time-out setters do.
  if (timeout && timeout->count() <= 0) return std::unexpected(NetError::os(EINVAL));
  for (;;) {
    if (auto w = wait_for(listener, POLLIN, timeout); !w) return std::unexpected(std::move(w.error()));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Non-blocking so that a connection that vanished between poll and
    // accept sends us back to waiting instead of blocking past the time-out.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || would_block(errno) || errno == ECONNABORTED) continue;
      return std::unexpected(NetError::os(errno));
    }
    // Ownership is taken before the fcntl calls, so their error returns close the connection.
    // errno is read while building the error, before that close could change it.
    UniqueFd conn(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is cleared and the other flags are kept. Were it left on, a later receive
    // with no data would fail at once with EAGAIN, which recv_some reports as a time-out.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(NetError::os(errno));
    // Answers go out as they are written: a peer with several requests
    // outstanding must not wait on Nagle for the second answer.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (peer != nullptr) *peer = SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
    return conn;
  }
}

std::expected<UniqueFd, NetError> tcp_connect(const SocketAddress& addr, std::chrono::nanoseconds timeout,
                                              const SocketAddress* source) {
  if (timeout.count() <= 0) return std::unexpected(NetError::os(EINVAL));
  UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(NetError::os(errno));
  // The source must be bound before connect, which otherwise picks the local address and port
  // itself.
  if (source && ::bind(fd.get(), source->get(), source->size()) != 0) return std::unexpected(NetError::os(errno));
  if (::connect(fd.get(), addr.get(), addr.size()) != 0) {
    // A connect interrupted by a signal goes on in the background, so EINTR is waited out like
    // EINPROGRESS instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(NetError::os(errno));
    if (auto w = wait_for(fd.get(), POLLOUT, timeout); !w) return std::unexpected(std::move(w.error()));
    // The socket polls as writable when the attempt fails as well, so SO_ERROR tells the two
    // apart: 0 means connected, and ECONNREFUSED, for example, is returned as the error.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(NetError::os(errno));
    if (err != 0) return std::unexpected(NetError::os(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(NetError::os(errno));
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::expected<SocketAddress, NetError> local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(NetError::os(errno));
  return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

std::expected<void, NetError> send_all(int fd, ByteView data) {
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that would
  // by default end the process.
  auto r = write_all_with(as_chars(data), [fd](const char* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
  if (r) return {};
  // The error carries no byte count, so after a time-out part of the data may already be on its
  // way and the stream cannot simply be resent from the start.
  if (would_block(r.error())) return std::unexpected(NetError::timed_out(write_timeout(fd)));
  // An error value of 0 would read as "success" in the system's text, so it is replaced by EIO.
  return std::unexpected(NetError::os(r.error() == 0 ? EIO : r.error()));
}

std::expected<size_t, NetError> recv_some(int fd, std::span<uint8_t> out) {
  for (;;) {
    const ssize_t r = ::recv(fd, out.data(), out.size(), 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // The figure is read back from the socket, since this function is not told which time-out was
    // set.
    if (would_block(errno)) return std::unexpected(NetError::timed_out(read_timeout(fd)));
    return std::unexpected(NetError::os(errno));
  }
}

// ---- UDP ----

std::expected<UniqueFd, NetError> udp_bind(const SocketAddress& addr) {
  UniqueFd fd(::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(NetError::os(errno));
  if (::bind(fd.get(), addr.get(), addr.size()) != 0) return std::unexpected(NetError::os(errno));
  return fd;
}

std::expected<void, NetError> udp_send_to(int fd, ByteView datagram, const SocketAddress& to) {
  for (;;) {
    const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.size());
    // A datagram is sent whole or not at all, so unlike send_all there is no remainder to loop
    // over.
    if (sent >= 0) return {};
    if (errno == EINTR) continue;
    if (would_block(errno)) return std::unexpected(NetError::timed_out(write_timeout(fd)));
    return std::unexpected(NetError::os(errno));
  }
}

std::expected<size_t, NetError> udp_recv(int fd, std::span<uint8_t> out, SocketAddress* from) {
  for (;;) {
    sockaddr_storage ss{};
    // len is both input and output for recvfrom, so it is set afresh on each turn to the full
    // buffer size.
    socklen_t len = sizeof ss;
    const ssize_t got = ::recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    // Zero is a valid result here: an empty datagram arrived, not a closed peer as on a TCP
    // stream.
    if (got >= 0) {
      if (from != nullptr) *from = SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
      return static_cast<size_t>(got);
    }
    if (errno == EINTR) continue;
    if (would_block(errno)) return std::unexpected(NetError::timed_out(read_timeout(fd)));
    return std::unexpected(NetError::os(errno));
  }
}

}  // namespace vy::net
