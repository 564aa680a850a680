// Every cryptographic construction of the worker transport, shared by the
// coordinator's server and any worker client: the tunnel transcript and its
// two keys, the framing of encrypted frames, the per-session nonce and the
// messages a node signs. All pure; byte layouts are fixed here and nowhere
// else. Labels are written with their terminating zero byte, integers as
// u64 little-endian.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/p256.h"
#include "base/secure.h"

namespace vy::transport {

// Label texts; each is followed by one zero byte wherever it is used.
inline constexpr std::string_view kTunnelTranscriptLabel = "vy-fed/tunnel-v1";
inline constexpr std::string_view kC2sKeyLabel = "vy-fed/c2s-key/v1";
inline constexpr std::string_view kS2cKeyLabel = "vy-fed/s2c-key/v1";
inline constexpr std::string_view kAeadC2sLabel = "vy-fed/aead-c2s/v1";
inline constexpr std::string_view kAeadS2cLabel = "vy-fed/aead-s2c/v1";
inline constexpr std::string_view kNetSessionNonceLabel = "vy-fed/net-session-nonce/v1";
inline constexpr std::string_view kNetAuthLabel = "vy-fed/net-auth/v1";
inline constexpr std::string_view kNetFrameLabel = "vy-fed/net-frame/v1";

inline constexpr size_t kTranscriptInputBytes = 179;
inline constexpr size_t kAeadAssociatedDataBytes = 59;
inline constexpr size_t kAuthHandshakeMsgBytes = 91;
inline constexpr size_t kSignedFrameMsgFixedBytes = 100;

// SHA-256 over label || seal || client nonce || server nonce || client
// ephemeral key || server ephemeral key (179 bytes).
ByteArray<32> tunnel_transcript_hash(const ByteArray<32>& epoch_seal, const ByteArray<32>& client_nonce,
                                     const ByteArray<32>& server_nonce, const ByteArray<33>& client_ephemeral_pk,
                                     const ByteArray<33>& server_ephemeral_pk);

struct TunnelKeys {
  Secret<32> c2s_key;  // worker-to-coordinator frames
  Secret<32> s2c_key;  // coordinator-to-worker frames
};

// HMAC-SHA256 under the ECDH shared secret of each direction's label and the
// transcript hash.
TunnelKeys derive_tunnel_keys(const Secret<32>& shared_secret, const ByteArray<32>& transcript_hash);

// The 12-byte nonce (four zero bytes, then seq) and the 59 bytes of
// associated data (direction label, transcript hash, seq) of a frame.
ByteArray<12> aead_frame_nonce(uint64_t seq);
ByteArray<59> aead_frame_associated_data(std::string_view label, const ByteArray<32>& transcript_hash, uint64_t seq);

// ChaCha20-Poly1305 of one frame, the tag last. `label` is kAeadC2sLabel or
// kAeadS2cLabel. Errors: "AEAD_ENCRYPT_FAILED" / "AEAD_DECRYPT_FAILED".
std::expected<Bytes, std::string> aead_encrypt(const ByteArray<32>& key, std::string_view label,
                                               const ByteArray<32>& transcript_hash, uint64_t seq,
                                               ByteView plaintext);
std::expected<Bytes, std::string> aead_decrypt(const ByteArray<32>& key, std::string_view label,
                                               const ByteArray<32>& transcript_hash, uint64_t seq,
                                               ByteView ciphertext);

// HMAC-SHA256 under the node report key of label || seal || node id ||
// connection id || instance nonce (108 bytes): one nonce per node and
// connection. Connection ids restart with the process; the authority's
// instance nonce does not, so a signature made for an earlier process's
// session never verifies in a later one.
ByteArray<32> net_session_nonce(const ByteArray<32>& node_report_key, const ByteArray<32>& epoch_seal,
                                uint64_t node_id, uint64_t connection_id, const ByteArray<32>& instance_nonce);

// label || seal || node id || session nonce (91 bytes): what a node signs
// to authenticate on a connection.
ByteArray<91> auth_handshake_msg(const ByteArray<32>& epoch_seal, uint64_t node_id,
                                 const ByteArray<32>& session_nonce);

// label || seal || node id || session nonce || seq || body (100 + body
// bytes): what a node signs for each privileged request. The body is the
// "body_json" text exactly as carried.
Bytes signed_frame_msg(const ByteArray<32>& epoch_seal, uint64_t node_id, const ByteArray<32>& session_nonce,
                       uint64_t seq, ByteView body);

// Refusal codes of a signed frame before its number is spent (the
// coordinator spends it once the signature verifies), besides the hex
// reader's texts for "sig_hex".
inline constexpr std::string_view kUnauthenticatedSession = "UNAUTHENTICATED_SESSION";
inline constexpr std::string_view kFrameSeqMismatch = "FRAME_SEQ_MISMATCH";
inline constexpr std::string_view kInvalidFrameSignature = "INVALID_FRAME_SIGNATURE";
inline constexpr std::string_view kFrameSignatureFailed = "FRAME_SIGNATURE_FAILED";
inline constexpr std::string_view kFrameSeqOverflow = "FRAME_SEQ_OVERFLOW";

// Whether a signed frame answered with the error text `error` left the
// frame number unspent, so the next frame carries it again. The contract
// with the coordinator is the error's code (its leading token, as
// `error_code_of` reads it): the codes above, the hex reader's, and the
// refusals of the line or the tunnel that keep a frame from the session at
// all ("BAD_NET_REQUEST", "ENCRYPTED_TUNNEL_REQUIRED", "FRAME_TOO_LARGE",
// "NO_ESTABLISHED_TUNNEL", "TUNNEL_SEQ_MISMATCH", "TUNNEL_SEQ_OVERFLOW",
// "AEAD_DECRYPT_FAILED"). Every other answer spent it.
bool signed_frame_number_kept(std::string_view error);

// The coordinator's side of a connection's tunnel once the handshake is
// done. Keys are wiped when it goes away.
struct TunnelState {
  ByteArray<32> transcript_hash{};
  TunnelKeys keys;
  uint64_t next_c2s_seq = 1;
  uint64_t next_s2c_seq = 1;
};

// {"ciphertext_hex":C,"op":"encrypted_frame","seq":N}
std::string encrypted_frame_line(uint64_t seq, ByteView ciphertext);

// The worker's side of a tunnel: the one place a client keeps its frame
// counters. A worker-to-coordinator number is spent the moment a frame is
// sealed under it and is never sealed under again, whatever becomes of the
// frame: a caller whose frame was refused or lost sends the very same frame
// again, or drops the tunnel. (Two different plaintexts under one key and
// number would give away their XOR and the one-time Poly1305 key.)
class ClientTunnel {
 public:
  // The worker's half of tunnel_hello: a fresh ephemeral key and nonce (or
  // given ones, for reproducible sessions).
  struct Hello {
    p256::EcdhKey ephemeral;
    ByteArray<32> client_nonce{};
    // {"client_ephemeral_pk_hex":..,"client_nonce_hex":..,"op":"tunnel_hello"}
    std::string request_line() const;
  };
  // Errors: the random source's or the key generator's text.
  static std::expected<Hello, std::string> fresh_hello();

  // The tunnel from the members of the coordinator's answer. Errors:
  // "invalid server ephemeral key" (not a P-256 point), or OpenSSL's ECDH
  // failure.
  static std::expected<ClientTunnel, std::string> establish(const Hello& hello, const ByteArray<32>& epoch_seal,
                                                            const ByteArray<32>& server_nonce,
                                                            const ByteArray<33>& server_ephemeral_pk);

  const ByteArray<32>& transcript_hash() const { return transcript_hash_; }
  uint64_t next_c2s_seq() const { return next_c2s_seq_; }
  uint64_t next_s2c_seq() const { return next_s2c_seq_; }

  struct Frame {
    uint64_t seq = 0;
    Bytes ciphertext;
    std::string line() const { return encrypted_frame_line(seq, ciphertext); }
  };
  // Seals one request under the next number and spends it. Errors:
  // "AEAD_ENCRYPT_FAILED", "TUNNEL_SEQ_OVERFLOW".
  std::expected<Frame, std::string> seal(ByteView plaintext);
  // Opens one answer, which must carry the next coordinator number, and
  // spends that number. Errors: "TUNNEL_RESPONSE_SEQ_MISMATCH: expected E,
  // got G", "AEAD_DECRYPT_FAILED".
  std::expected<Bytes, std::string> open(uint64_t seq, ByteView ciphertext);

  // For probes of the coordinator (tests, fuzzing): seals under a number of
  // the caller's choosing and spends nothing. A real client never uses it.
  std::expected<Bytes, std::string> seal_under(uint64_t seq, ByteView plaintext) const;
  // Moves the next number forward to `seq` (never back), for probes that
  // spent numbers through seal_under.
  void skip_to(uint64_t seq) {
    if (seq > next_c2s_seq_) next_c2s_seq_ = seq;
  }

 private:
  ClientTunnel(const ByteArray<32>& transcript_hash, TunnelKeys keys)
      : transcript_hash_(transcript_hash), keys_(std::move(keys)) {}
  ByteArray<32> transcript_hash_{};
  TunnelKeys keys_;
  uint64_t next_c2s_seq_ = 1;
  uint64_t next_s2c_seq_ = 1;
};

}  // namespace vy::transport
