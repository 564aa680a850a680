// A Roughtime server of our own for tests and demos: a root key certifies an
// online key for a validity window, the online key signs one Merkle root per
// batch of requests, and every client gets its own index and path. Knobs make
// it misbehave (wrong signature, midpoint outside the window, wrong path,
// silence, garbage). The UDP server binds 127.0.0.1 only. It serves the local
// clock, so it proves nothing about time: the daemon never links it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/ossl.h"
#include "vy_federated_authority/roughtime/roughtime_clock.h"
#include "vy_federated_authority/roughtime/roughtime_message.h"

namespace vy::roughtime_sim {

// Ed25519 signing through OpenSSL (the daemon only verifies). With a valid
// seed, OpenSSL fails here only when it cannot allocate: that is a fault
// (std::bad_alloc), not a result.
class Ed25519SigningKey {
 public:
  // A key from fresh OS randomness, or the OS's error text.
  static std::expected<Ed25519SigningKey, std::string> generate();
  static Ed25519SigningKey from_seed(const ByteArray<32>& seed);
  const ByteArray<32>& public_key() const { return public_key_; }
  ByteArray<64> sign(ByteView message) const;

 private:
  explicit Ed25519SigningKey(ossl::EvpPkey pkey);
  ossl::EvpPkey pkey_;
  ByteArray<32> public_key_{};
};

enum class RoughtimeFault {
  None,
  WrongResponseSignature,  // one bit of the SREP signature flipped
  WrongCertSignature,      // one bit of the delegation signature flipped
  MidpointOutsideWindow,   // delegation window starts one microsecond after MIDP
  WrongPath,               // first path node altered (or one bogus node for a batch of one)
  Silence,                 // the UDP server answers nothing
  Garbage,                 // 64 bytes of 0xff instead of an answer
};

// Hooks that edit the entry lists of each nested message before it is
// encoded and signed, so signatures stay valid over the edited content.
struct RoughtimeTweaks {
  std::function<void(std::vector<RtEntry>&)> dele;  // PUBK, MINT, MAXT
  std::function<void(std::vector<RtEntry>&)> cert;  // DELE, SIG
  std::function<void(std::vector<RtEntry>&)> srep;  // MIDP, RADI, ROOT
  std::function<void(std::vector<RtEntry>&)> top;   // SREP, SIG, CERT, INDX, PATH
};

struct RoughtimeAnswerOptions {
  uint64_t midp_us = 0;
  uint32_t radi_us = 1'000'000;
  uint64_t mint_us = 0;
  uint64_t maxt_us = std::numeric_limits<uint64_t>::max();
  RoughtimeFault fault = RoughtimeFault::None;
};

// Builds answers; no sockets.
class RoughtimeResponder {
 public:
  RoughtimeResponder(const ByteArray<32>& root_seed, const ByteArray<32>& online_seed);
  // Fresh random root and online keys, or the OS randomness error text.
  static std::expected<RoughtimeResponder, std::string> random();
  // Both keys derived from a text seed: the same seed, the same root key.
  static RoughtimeResponder from_text_seed(std::string_view seed);

  const ByteArray<32>& root_public_key() const { return root_.public_key(); }
  std::string root_public_key_hex() const;
  const ByteArray<32>& online_public_key() const { return online_.public_key(); }

  // One answer per nonce, all under one signed Merkle root; or, when the
  // tweaks leave a message that does not encode, the encoder's error text.
  std::expected<std::vector<Bytes>, std::string> answer(const std::vector<ByteArray<64>>& nonces,
                                                        const RoughtimeAnswerOptions& opts,
                                                        const RoughtimeTweaks& tweaks = {}) const;
  std::expected<Bytes, std::string> answer_one(const ByteArray<64>& nonce, const RoughtimeAnswerOptions& opts,
                                               const RoughtimeTweaks& tweaks = {}) const {
    auto one = answer({nonce}, opts, tweaks);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::move(one->front());
  }

 private:
  RoughtimeResponder(Ed25519SigningKey root, Ed25519SigningKey online)
      : root_(std::move(root)), online_(std::move(online)) {}
  Ed25519SigningKey root_;
  Ed25519SigningKey online_;
};

// The answer's Merkle tree: leaves padded with zero nodes to a power of two;
// path for leaf i, leaf level first.
ByteArray<64> roughtime_tree_root(const std::vector<ByteArray<64>>& nonces, size_t index, Bytes* path);

// A UDP socket bound to 127.0.0.1:port (0: an ephemeral port), or the
// operating system's error text.
std::expected<UniqueFd, std::string> bind_loopback_udp(uint16_t port);

// Serves on a bound UDP socket from a thread of its own until destroyed.
class RoughtimeTestServer {
 public:
  RoughtimeTestServer(UniqueFd socket, RoughtimeResponder responder);
  ~RoughtimeTestServer();
  RoughtimeTestServer(const RoughtimeTestServer&) = delete;
  RoughtimeTestServer& operator=(const RoughtimeTestServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;
  RoughtimeServerSpec spec(const std::string& name) const;
  const RoughtimeResponder& responder() const { return responder_; }

  // Midpoints come from this source (µs since the Unix epoch); default: the
  // system wall clock.
  void set_time_source(std::function<uint64_t()> now_us);
  void set_midpoint(uint64_t midp_us);
  void set_fault(RoughtimeFault fault);
  void set_options(const RoughtimeAnswerOptions& opts);  // midp_us ignored
  // Hold requests until this many are pending (or a short wait ends), then
  // answer them all from one tree.
  void set_batch_size(size_t n);
  size_t requests_seen() const { return requests_seen_.load(); }

 private:
  struct Pending {
    ByteArray<64> nonce;
    Bytes peer;  // raw sockaddr bytes
  };
  void run();
  void serve();
  void flush(std::vector<Pending>& pending);

  RoughtimeResponder responder_;
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> requests_seen_{0};
  mutable std::mutex mu_;
  std::function<uint64_t()> now_us_;
  RoughtimeAnswerOptions opts_;
  size_t batch_size_ = 1;
  std::thread thread_;
};

}  // namespace vy::roughtime_sim
