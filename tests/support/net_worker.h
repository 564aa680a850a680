// A worker for tests of the coordinator's transport over loopback: a line
// client with time-outs, and on top of it the tunnel, node authentication
// and signed frames built from the transport's own constructions (the way a
// real worker client uses them).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/p256.h"
#include "vy_federated_authority/net_transport/tunnel_crypto.h"
#include "vy_v2_accounting/ledger.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy::testing {

class LineClient {
 public:
  // Connects to 127.0.0.1:port from `source` (a loopback address such as
  // "127.0.0.2"; empty: the system's choice); reads and writes time out after
  // `timeout`.
  static std::expected<std::unique_ptr<LineClient>, std::string> connect(
      uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
      std::string_view source = {});
  // The same from another loopback address, e.g. "127.0.0.2" for traffic
  // that must not be mistaken for a worker's on 127.0.0.1.
  static std::expected<std::unique_ptr<LineClient>, std::string> connect_from(
      std::string_view source_ip, uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return connect(port, timeout, source_ip);
  }

  bool send_raw(std::string_view bytes);
  bool send_line(std::string_view line) { return send_raw(std::string(line) + "\n"); }
  // The next line without its line feed; nullopt at end of stream, on a
  // time-out or an error.
  std::optional<std::string> read_line();
  // True when the server ended the connection (end of stream, or reset)
  // without sending another line.
  bool closed_by_peer();
  // send_line then read_line.
  std::optional<std::string> request(std::string_view line);
  int fd() const { return fd_.get(); }

 private:
  explicit LineClient(UniqueFd fd);
  UniqueFd fd_;
  LineReader reader_;
};

// The parts of a tunnel_hello answer a worker checks.
struct TunnelHelloAnswer {
  std::string raw;
  std::optional<ByteArray<33>> coordinator_key;
  std::optional<Bytes> quote;
  std::optional<ByteArray<64>> transcript_sig;
  ByteArray<32> transcript_hash{};
  ByteArray<32> client_nonce{};
};

class TestWorker {
 public:
  explicit TestWorker(std::unique_ptr<LineClient> client) : client_(std::move(client)) {}
  static std::expected<TestWorker, std::string> connect(uint16_t port, std::string_view source = {});

  LineClient& line() { return *client_; }

  // Opens the tunnel; the error is the server's answer line or a local fault.
  std::expected<TunnelHelloAnswer, std::string> open_tunnel();
  bool has_tunnel() const { return tunnel_.has_value(); }
  transport::ClientTunnel& tunnel() { return *tunnel_; }

  // Sends one request: as a plain line, or inside the tunnel once there is
  // one (then the decrypted inner response is returned). Empty on a
  // transport fault (closed, timed out, undecryptable answer).
  std::string call(std::string_view request_json);
  // Encrypts under an explicit seq without advancing the worker's counter
  // (a probe of the coordinator); returns the raw (outer) answer line.
  std::string send_frame_raw(uint64_t seq, ByteView plaintext);
  // Decrypts an outer encrypted answer with the next s2c number.
  std::string open_answer(std::string_view outer);

  // net_hello for `node_id`; remembers the nonce and the seal.
  std::string net_hello(uint64_t node_id);
  std::string net_auth(uint64_t node_id, const p256::SigningKey& key);
  // A signed frame under the next sequence number (or `seq` when given).
  std::string signed_frame(std::string_view body_json, const p256::SigningKey& key,
                           std::optional<uint64_t> seq = std::nullopt);
  uint64_t next_frame_seq() const { return next_frame_seq_; }
  const ByteArray<32>& session_nonce() const { return session_nonce_; }
  const ByteArray<32>& epoch_seal() const { return epoch_seal_; }

 private:
  std::unique_ptr<LineClient> client_;
  std::optional<transport::ClientTunnel> tunnel_;
  ByteArray<32> epoch_seal_{};
  ByteArray<32> session_nonce_{};
  uint64_t node_id_ = 0;
  uint64_t next_frame_seq_ = 1;
};

// The key of enrolled test node n: a fixed scalar per node.
const p256::SigningKey& enrolled_node_key(uint64_t n);

// Creates a journal in which nodes 1..count are enrolled with
// enrolled_node_key(n), so they can authenticate without quotes.
std::expected<void, std::string> write_p256_enrolled_journal(const std::string& path, const ByteArray<32>& seal,
                                                             const ByteArray<32>& lease_key, uint64_t cap,
                                                             uint64_t expiry_ns, uint64_t count,
                                                             const ByteArray<48>& mrtd, uint64_t enrolled_at);

// {"op":"signed_frame",...} text for a body signed under the given values.
std::string signed_frame_request(const ByteArray<32>& seal, uint64_t node_id, const ByteArray<32>& nonce,
                                 uint64_t seq, std::string_view body_json, const p256::SigningKey& key);

// The body of a privileged reconcile_attested_report request closing
// `lease_json` (the lease as a mint answer carries it) with `balances`,
// signed with `key` over `anchor`, backed by `bundle`.
std::string attested_report_body(const ByteArray<32>& seal, const p256::SigningKey& key, std::string_view lease_json,
                                 const accounting::NodeBalances& balances, const ProofBundle& bundle,
                                 const TrustedAnchor& anchor);

}  // namespace vy::testing
