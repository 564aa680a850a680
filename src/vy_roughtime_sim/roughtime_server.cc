/*
 * Answers Roughtime requests over loopback UDP, and can spoil its answers on purpose in selected
 * ways. A responder holds two keys: the root key signs a delegation to the online key, and the
 * online key signs a response containing the Merkle root of a batch of nonces. The server's thread
 * gathers requests in a pending list, then flush has the responder answer them as one batch and
 * sends the replies back. Setters share the options, batch size and clock with that thread under
 * one mutex, while the pending list is local to the thread.
 */
#include "vy_roughtime_sim/roughtime_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>

#include "base/hash.h"
#include "base/hex.h"
#include "base/net.h"
#include "base/str.h"
#include "base/os.h"
#include "base/secure.h"
#include "vy_federated_authority/roughtime/roughtime_verify.h"

namespace vy::roughtime_sim {

// ---- Ed25519 signing ----

Ed25519SigningKey::Ed25519SigningKey(ossl::EvpPkey pkey) : pkey_(std::move(pkey)) {
  // On input the buffer's capacity, on output the bytes written; anything but 32 is treated as a
  // failure.
  size_t len = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey_.get(), public_key_.data(), &len) != 1 || len != 32)
    throw std::bad_alloc();
}

// Deterministic: the same seed gives the same key pair.
Ed25519SigningKey Ed25519SigningKey::from_seed(const ByteArray<32>& seed) {
  ossl::EvpPkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) throw std::bad_alloc();
  return Ed25519SigningKey(std::move(pkey));
}

std::expected<Ed25519SigningKey, std::string> Ed25519SigningKey::generate() {
  auto seed = read_os_random<32>();
  if (!seed) return std::unexpected(seed.error());
  Secret<32> secret(*seed);
  // The seed now sits in the Secret, so the plain copy is wiped before the key is built.
  secure_wipe(seed->data(), seed->size());
  return from_seed(secret.get());
}

ByteArray<64> Ed25519SigningKey::sign(ByteView message) const {
  ossl::EvpMdCtx ctx(EVP_MD_CTX_new());
  ByteArray<64> sig{};
  size_t len = sig.size();
  // Ed25519 does its own hashing, so no digest is named and the message is signed in a single call
  // instead of through updates.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    throw std::bad_alloc();
  return sig;
}

// ---- answers ----

namespace {

Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

}  // namespace

// Hashes the nonces into leaves, pads to a power of two and folds pairs until the root is left. If
// path is given, it collects the sibling at each level from the leaf upward. With three nonces and
// index 2, the four leaves give sibling 3 (the padding), then index becomes 1 and sibling 0 of the
// next level follows: 128 bytes in all.
ByteArray<64> roughtime_tree_root(const std::vector<ByteArray<64>>& nonces, size_t index, Bytes* path) {
  std::vector<ByteArray<64>> level;
  for (const auto& n : nonces) level.push_back(roughtime_leaf_hash(n));
  // One nonce stays at width 1, which makes its leaf hash the root and leaves the path empty; five
  // nonces widen to 8.
  size_t width = 1;
  while (width < level.size()) width *= 2;
  level.resize(width, ByteArray<64>{});
  if (path) path->clear();
  while (level.size() > 1) {
    // Flipping the lowest bit gives the other node of the pair: 2 and 3 are siblings. It must be
    // read before level is replaced.
    if (path) append(*path, level[index ^ 1]);
    std::vector<ByteArray<64>> next;
    for (size_t i = 0; i < level.size(); i += 2) next.push_back(roughtime_node_hash(level[i], level[i + 1]));
    level = std::move(next);
    // Two nodes fold into one, so the position halves along with the level.
    index >>= 1;
  }
  return level.front();
}


RoughtimeResponder::RoughtimeResponder(const ByteArray<32>& root_seed, const ByteArray<32>& online_seed)
    : root_(Ed25519SigningKey::from_seed(root_seed)), online_(Ed25519SigningKey::from_seed(online_seed)) {}

std::expected<RoughtimeResponder, std::string> RoughtimeResponder::random() {
  auto root = Ed25519SigningKey::generate();
  if (!root) return std::unexpected(root.error());
  auto online = Ed25519SigningKey::generate();
  if (!online) return std::unexpected(online.error());
  return RoughtimeResponder(std::move(*root), std::move(*online));
}

// Distinct prefixes give two different keys from one text, and the same text gives the same root
// key on each run, so a client can pin it beforehand.
RoughtimeResponder RoughtimeResponder::from_text_seed(std::string_view seed) {
  return RoughtimeResponder(sha256(as_bytes(str_cat("vy-roughtime-sim/root/", seed))),
                            sha256(as_bytes(str_cat("vy-roughtime-sim/online/", seed))));
}

std::string RoughtimeResponder::root_public_key_hex() const { return encode_hex(root_.public_key()); }

std::expected<std::vector<Bytes>, std::string> RoughtimeResponder::answer(const std::vector<ByteArray<64>>& nonces,
                                                                          const RoughtimeAnswerOptions& opts,
                                                                          const RoughtimeTweaks& tweaks) const {
  std::vector<Bytes> out;
  if (nonces.empty()) return out;
  if (opts.fault == RoughtimeFault::Garbage) {
    out.assign(nonces.size(), Bytes(64, 0xff));
    return out;
  }

  uint64_t mint = opts.mint_us, maxt = opts.maxt_us;
  // Moves the delegation window away from the midpoint: for 1000 it starts at 1001. At the largest
  // value adding 1 would wrap to 0, so there the window is made to end just below it instead.
  if (opts.fault == RoughtimeFault::MidpointOutsideWindow) {
    if (opts.midp_us == std::numeric_limits<uint64_t>::max()) {
      maxt = opts.midp_us - 1;
    } else {
      mint = opts.midp_us + 1;
      maxt = std::numeric_limits<uint64_t>::max();
    }
  }
  std::vector<RtEntry> dele{{kRtTagPUBK, to_bytes(online_.public_key())},
                            {kRtTagMINT, to_bytes(u64_le(mint))},
                            {kRtTagMAXT, to_bytes(u64_le(maxt))}};
  // The tweaks run before encoding and signing, so a changed delegation still has a valid
  // signature over its changed bytes.
  if (tweaks.dele) tweaks.dele(dele);
  auto dele_bytes = encode_rt_message(std::move(dele));
  if (!dele_bytes) return std::unexpected(dele_bytes.error());
  ByteArray<64> cert_sig = root_.sign(roughtime_delegation_signed_input(*dele_bytes));
  // Flipped after signing, which leaves the message well formed and only the signature wrong.
  if (opts.fault == RoughtimeFault::WrongCertSignature) cert_sig[10] ^= 0x01;
  std::vector<RtEntry> cert{{kRtTagDELE, *dele_bytes}, {kRtTagSIG, to_bytes(cert_sig)}};
  if (tweaks.cert) tweaks.cert(cert);
  auto cert_bytes = encode_rt_message(std::move(cert));
  if (!cert_bytes) return std::unexpected(cert_bytes.error());

  // The root is the same for the whole batch, so the response is built and signed once, and the
  // index passed here doesn't matter without a path.
  const ByteArray<64> root = roughtime_tree_root(nonces, 0, nullptr);
  Bytes radi(4);
  // Little-endian, lowest byte first: 1000000 (0x000f4240) becomes 40 42 0f 00.
  for (int i = 0; i < 4; ++i) radi[i] = static_cast<uint8_t>(opts.radi_us >> (8 * i));
  std::vector<RtEntry> srep{
      {kRtTagMIDP, to_bytes(u64_le(opts.midp_us))}, {kRtTagRADI, radi}, {kRtTagROOT, to_bytes(root)}};
  if (tweaks.srep) tweaks.srep(srep);
  auto srep_bytes = encode_rt_message(std::move(srep));
  if (!srep_bytes) return std::unexpected(srep_bytes.error());
  ByteArray<64> srep_sig = online_.sign(roughtime_response_signed_input(*srep_bytes));
  if (opts.fault == RoughtimeFault::WrongResponseSignature) srep_sig[20] ^= 0x01;

  // Answers differ only in index and path; the signed response and the certificate are repeated in
  // each. They are added in nonce order, which flush relies on.
  for (size_t i = 0; i < nonces.size(); ++i) {
    Bytes path;
    roughtime_tree_root(nonces, i, &path);
    if (opts.fault == RoughtimeFault::WrongPath) {
      // A batch of one has no sibling to corrupt, so a whole extra one is added.
      if (path.empty()) {
        path.assign(64, 0);
      } else {
        path[0] ^= 0x01;
      }
    }
    Bytes indx(4);
    for (int b = 0; b < 4; ++b) indx[b] = static_cast<uint8_t>(i >> (8 * b));
    std::vector<RtEntry> top{{kRtTagSREP, *srep_bytes},
                             {kRtTagSIG, to_bytes(srep_sig)},
                             {kRtTagCERT, *cert_bytes},
                             {kRtTagINDX, indx},
                             {kRtTagPATH, path}};
    if (tweaks.top) tweaks.top(top);
    auto answer = encode_rt_message(std::move(top));
    if (!answer) return std::unexpected(answer.error());
    out.push_back(std::move(*answer));
  }
  return out;
}

// ---- UDP server ----

namespace {

// How long the oldest waiting request may be held back for a batch to fill.
constexpr auto kBatchWait = std::chrono::milliseconds(300);

uint64_t system_now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::expected<UniqueFd, std::string> bind_loopback_udp(uint16_t port) {
  auto fd = net::udp_bind(net::SocketAddress::ipv4_loopback(port));
  if (!fd) return std::unexpected(str_cat("bind 127.0.0.1:", port, ": ", fd.error().text()));
  return std::move(*fd);
}

RoughtimeTestServer::RoughtimeTestServer(UniqueFd socket, RoughtimeResponder responder)
    : responder_(std::move(responder)), fd_(std::move(socket)), now_us_(system_now_us) {
  auto local = net::local_address(fd_.get());
  // Read back from the socket, so a bind to port 0 reports the port the system chose. A failed
  // lookup leaves 0.
  port_ = local ? local->port() : 0;
  // Started last, because run() uses the members set above. The thread keeps this pointer, so the
  // object has to stay where it is.
  thread_ = std::thread([this] { run(); });
}

RoughtimeTestServer::~RoughtimeTestServer() {
  // The thread notices within about one 20 ms poll; joining it here keeps the socket and responder
  // alive until it is done. Requests still waiting for a batch go unanswered.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string RoughtimeTestServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

RoughtimeServerSpec RoughtimeTestServer::spec(const std::string& name) const {
  return RoughtimeServerSpec{name, address(), responder_.root_public_key_hex()};
}

// The function is called by the server thread with mu_ held, so it must not call this server's
// setters, which take the same lock.
void RoughtimeTestServer::set_time_source(std::function<uint64_t()> now_us) {
  std::lock_guard lock(mu_);
  now_us_ = std::move(now_us);
}

void RoughtimeTestServer::set_midpoint(uint64_t midp_us) {
  set_time_source([midp_us] { return midp_us; });
}

void RoughtimeTestServer::set_fault(RoughtimeFault fault) {
  std::lock_guard lock(mu_);
  opts_.fault = fault;
}

// Replaces a fault set earlier through set_fault. The midpoint in opts has no effect, as flush
// overwrites it from the time source.
void RoughtimeTestServer::set_options(const RoughtimeAnswerOptions& opts) {
  std::lock_guard lock(mu_);
  opts_ = opts;
}

void RoughtimeTestServer::set_batch_size(size_t n) {
  std::lock_guard lock(mu_);
  // With 1, a request is answered as soon as it is accepted; 0 is taken as 1.
  batch_size_ = n == 0 ? 1 : n;
}

void RoughtimeTestServer::flush(std::vector<Pending>& pending) {
  RoughtimeAnswerOptions opts;
  {
    // The options are copied and the clock read once under the lock, so signing and sending run
    // without it and the batch shares one midpoint.
    std::lock_guard lock(mu_);
    opts = opts_;
    opts.midp_us = now_us_();
  }
  std::vector<ByteArray<64>> nonces;
  for (const Pending& p : pending) nonces.push_back(p.nonce);
  // The server's own options always encode; a batch that did not would go
  // unanswered, as a lost datagram does.
  const auto answers = responder_.answer(nonces, opts);
  for (size_t i = 0; answers && i < pending.size(); ++i) {
    ::sendto(fd_.get(), (*answers)[i].data(), (*answers)[i].size(), 0,
             reinterpret_cast<const sockaddr*>(pending[i].peer.data()), static_cast<socklen_t>(pending[i].peer.size()));
  }
  // Cleared even if encoding failed, or the same batch would be tried again on the next pass.
  pending.clear();
}

// Nothing escapes the thread: a fault (an OpenSSL allocation failing while
// signing) ends the serving, not the process.
void RoughtimeTestServer::run() {
  try {
    serve();
  } catch (...) {
    stop_ = true;
  }
}

void RoughtimeTestServer::serve() {
  // Requests beyond this many waiting ones are dropped, as a flood would be.
  constexpr size_t kMaxPending = 1024;
  std::vector<Pending> pending;
  std::chrono::steady_clock::time_point first_pending{};
  std::vector<uint8_t> buf(4096);
  while (!stop_) {
    pollfd pfd{fd_.get(), POLLIN, 0};
    // The timeout lets the loop look at stop_ and at the batch deadline even when no datagram
    // arrives.
    const int ready = ::poll(&pfd, 1, 20);
    if (ready > 0) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n > 0) {
        // Counted ahead of the checks below, so malformed, silenced and dropped requests are
        // included.
        requests_seen_++;
        // Like real servers, ignore anything that is not a padded request.
        auto msg = parse_rt_message(ByteView(buf.data(), static_cast<size_t>(n)));
        bool silent;
        {
          std::lock_guard lock(mu_);
          // Read on arrival: a request received during silence is dropped, not held until the
          // fault is lifted.
          silent = opts_.fault == RoughtimeFault::Silence;
        }
        // Compares the size of the whole datagram, padding included, so a short request is ignored
        // even if it parses.
        if (!silent && msg && static_cast<size_t>(n) >= kRoughtimeRequestLen) {
          auto it = msg->find(kRtTagNONC);
          if (it != msg->end() && it->second.size() == 64 && pending.size() < kMaxPending) {
            Pending p;
            std::copy(it->second.begin(), it->second.end(), p.nonce.begin());
            const auto* raw = reinterpret_cast<const uint8_t*>(&peer);
            // Keeps just the address bytes that recvfrom filled in, for sendto to use unchanged.
            p.peer.assign(raw, raw + peer_len);
            // Only the first request starts the clock, so later arrivals can't keep postponing the
            // batch.
            if (pending.empty()) first_pending = std::chrono::steady_clock::now();
            pending.push_back(std::move(p));
          }
        }
      }
    }
    if (!pending.empty()) {
      size_t batch;
      {
        std::lock_guard lock(mu_);
        batch = batch_size_;
      }
      // Flushes a full batch at once and a partial one after the wait: with a batch size of 4 and
      // two requests waiting, both are answered about 300 ms after the first came in.
      if (pending.size() >= batch || std::chrono::steady_clock::now() - first_pending >= kBatchWait) flush(pending);
    }
  }
}

}  // namespace vy::roughtime_sim
