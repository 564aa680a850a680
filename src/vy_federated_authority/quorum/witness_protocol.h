// The witness protocol: JSON lines over TCP, a handshake signed by the
// witness's long-term P-256 key that sets up one ChaCha20-Poly1305 session
// key, sealed frames carrying a direction byte and a counter in their
// associated data, and the ack message a witness signs over a journal tip.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/p256.h"
#include "base/secure.h"

namespace vy::quorum {

inline constexpr uint8_t kDirClientToWitness = 1;
inline constexpr uint8_t kDirWitnessToClient = 2;

// Longest line a witness reads, counting its LF.
inline constexpr size_t kMaxWitnessLine = 65536;

inline constexpr size_t kTranscriptLen = 125;
inline constexpr size_t kAckMsgLen = 125;

// A fresh ephemeral P-256 key (up to 8 candidates). Errors: the random
// source's text, "ECDH_KEYGEN_FAILED", "unexpected sec1 pk len".
std::expected<p256::EcdhKey, std::string> generate_ephemeral_ecdh();

// "vy-fed/quorum-handshake/v1\0" || client nonce || client key || witness key.
ByteArray<kTranscriptLen> handshake_transcript_msg(const ByteArray<32>& client_nonce,
                                                   const ByteArray<33>& client_ephemeral_pk,
                                                   const ByteArray<33>& witness_ephemeral_pk);

// SHA-256("vy-fed/quorum-aead/v1\0" || shared || nonce || client key || witness key).
Secret<32> derive_witness_session_key(const Secret<32>& shared_secret, const ByteArray<32>& client_nonce,
                                      const ByteArray<33>& client_ephemeral_pk,
                                      const ByteArray<33>& witness_ephemeral_pk);

// "vy-fed/quorum-ack/v2\0" || seal || wal_seq (LE) || head MAC || rpc nonce.
ByteArray<kAckMsgLen> quorum_ack_signing_msg(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                             const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce);

// What the coordinator signs in every AdvanceTip, with its witness key:
// "vy-fed/quorum-advance/v1\0" || seal || wal_seq (LE) || head MAC || rpc
// nonce. The rpc nonce binds the signature to one request, so a recorded
// advance cannot be sent again in another.
inline constexpr size_t kAdvanceMsgLen = 129;
ByteArray<kAdvanceMsgLen> coordinator_advance_msg(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                  const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce);

// The members of an "encrypted" frame.
struct EncryptedFrame {
  uint64_t seq = 0;
  std::string nonce_hex;
  std::string ciphertext_hex;
};

// Seals with a fresh random nonce; the associated data is the direction byte
// and `seq` (LE). Errors: the random source's text,
// "WITNESS_AEAD_ENCRYPT_FAILED".
std::expected<EncryptedFrame, std::string> encrypt_aead_frame(const Secret<32>& key, uint8_t direction,
                                                              uint64_t seq, ByteView plaintext);

// Errors in order: "WITNESS_FRAME_SEQ_MISMATCH: expected {}, got {}", the
// nonce's hex or width text, the ciphertext's hex text,
// "WITNESS_AEAD_DECRYPT_FAILED".
std::expected<Bytes, std::string> decrypt_aead_frame(const Secret<32>& key, uint8_t direction,
                                                     uint64_t expected_seq, const EncryptedFrame& frame);

// ---- client frames ----

struct TunnelHello {
  std::string client_ephemeral_pk_hex;
  std::string client_nonce_hex;
};

using WitnessWireFrame = std::variant<TunnelHello, EncryptedFrame>;

// Compact, "op" first, no LF.
std::string encode_wire_frame(const WitnessWireFrame& frame);
// Unknown members are ignored; the error is the JSON reader's message with
// its position.
std::expected<WitnessWireFrame, std::string> decode_wire_frame(std::string_view text);

// ---- inner requests ----

struct QueryTip {
  std::string epoch_seal_hex;
  std::string rpc_nonce_hex;
};

struct AdvanceTip {
  std::string epoch_seal_hex;
  uint64_t wal_seq = 0;
  std::string head_mac_hex;
  std::string rpc_nonce_hex;
  // The coordinator's witness key (33 bytes compressed) and its signature
  // (r then s) over coordinator_advance_msg. Optional on the wire so that an
  // unsigned advance is refused by the witness's rules, not as malformed.
  std::optional<std::string> coordinator_pubkey_hex;
  std::optional<std::string> coordinator_sig_hex;
};

// An AdvanceTip signed with the coordinator's witness key. The error is the
// signer's.
std::expected<AdvanceTip, std::string> signed_advance(const p256::SigningKey& coordinator_key,
                                                      const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                      const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce);

using WitnessInnerRequest = std::variant<QueryTip, AdvanceTip>;

std::string encode_inner_request(const WitnessInnerRequest& request);
std::expected<WitnessInnerRequest, std::string> decode_inner_request(std::string_view text);

// ---- witness answers ----

// A witness answer as the client reads it: any JSON value; members that are
// absent or of another type read as absent. "ok" counts only when it is the
// value true; "highest_wal_seq" only when it is a non-negative integer.
struct WitnessAnswer {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> witness_id;
  std::optional<std::string> pubkey_compressed_hex;
  // hello answer
  std::optional<std::string> server_ephemeral_pk_hex;
  std::optional<std::string> handshake_sig_hex;
  std::optional<std::string> tdx_quote_hex;
  // tip answer
  std::optional<std::string> head_mac_hex;
  std::optional<uint64_t> highest_wal_seq;
  std::optional<std::string> rpc_nonce_hex;
  std::optional<std::string> sig_hex;
};

// Any well-formed JSON text; the error is the reader's message.
std::expected<WitnessAnswer, std::string> parse_witness_answer(std::string_view text);

// {"error":text,"ok":false}
std::string witness_refusal(std::string_view error);

}  // namespace vy::quorum
