// The client's end of one witness session: a TCP connection, the session
// key agreed in a handshake the witness signs (and, under a TDX policy,
// backs with a quote), and one counter per direction.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/p256.h"
#include "base/secure.h"
#include "vy_federated_authority/authority/tdx_policy.h"
#include "vy_federated_authority/quorum/witness_protocol.h"

namespace vy::quorum {

// How long the client waits to connect, and for each send and answer.
inline constexpr std::chrono::seconds kWitnessIoTimeout{5};

// Longest answer line the client reads (a hello with a quote is the largest).
inline constexpr size_t kMaxWitnessAnswerLine = size_t{1} << 20;

class WitnessAeadSession {
 public:
  // Connects (5 s), sends the hello, checks the answer (pin, signature,
  // quote when `tdx_policy` is given) and derives the session key. The
  // texts are plain; the quorum client prefixes the address.
  static std::expected<WitnessAeadSession, std::string> connect(const std::string& addr,
                                                                const TdxAdmissionPolicy* tdx_policy,
                                                                const std::optional<ByteArray<33>>& pinned_key,
                                                                uint64_t now_unix_secs);
  // The same over a connection already open (tests open it from another
  // source address); the handshake's texts only.
  static std::expected<WitnessAeadSession, std::string> handshake(UniqueFd conn,
                                                                  const TdxAdmissionPolicy* tdx_policy,
                                                                  const std::optional<ByteArray<33>>& pinned_key,
                                                                  uint64_t now_unix_secs);

  // Seals one request, sends it and opens the answer. After any failure the
  // session is unusable.
  std::expected<WitnessAnswer, std::string> send_encrypted(const WitnessInnerRequest& request);

  // The two halves of send_encrypted, for a client that keeps several
  // requests outstanding: the witness answers them in the order sent. One
  // thread may send while another receives; after any failure of either the
  // session is unusable.
  std::expected<void, std::string> send_request(const WitnessInnerRequest& request);
  std::expected<WitnessAnswer, std::string> receive_answer();
  // An answer (or the end of the stream) is already buffered: receive_answer
  // will not wait for the network.
  bool answer_buffered() const { return reader_->line_buffered(); }
  // The connection, for waiting until an answer arrives.
  int fd() const { return stream_.get(); }

  const ByteArray<33>& witness_pubkey() const { return witness_key_.compressed(); }
  // The same key, parsed once at the handshake.
  const p256::PublicKey& witness_verifying_key() const { return witness_key_; }

  WitnessAeadSession(WitnessAeadSession&&) noexcept = default;
  WitnessAeadSession& operator=(WitnessAeadSession&&) noexcept = default;

 private:
  WitnessAeadSession() = default;

  UniqueFd stream_;
  std::unique_ptr<LineReader> reader_;
  Secret<32> session_key_;
  uint64_t send_seq_ = 1;
  uint64_t recv_seq_ = 1;
  p256::PublicKey witness_key_;
};

}  // namespace vy::quorum
