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

// The per-connection tunnel once the handshake is done. Keys are wiped when
// it goes away.
struct TunnelState {
  ByteArray<32> transcript_hash{};
  TunnelKeys keys;
  uint64_t next_c2s_seq = 1;
  uint64_t next_s2c_seq = 1;
};

}  // namespace vy::transport
