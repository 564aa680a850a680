/*
 * Derives the tunnel's keys and byte layouts, seals and opens its frames, and provides the
 * client's end of the tunnel. The handshake values are hashed into one transcript, which feeds
 * both direction keys and each frame's associated data, so a frame opens only under the handshake,
 * label and number it was sealed with. A client makes a fresh hello, sends its request line,
 * establishes the tunnel from the reply, then seals and opens frames with a separate counter for
 * each direction.
 */
#include "vy_federated_authority/net_transport/tunnel_crypto.h"

#include "base/aead.h"
#include "base/byte_writer.h"
#include "base/hash.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/stats.h"
#include "base/os.h"
#include "base/str.h"

#include <limits>

namespace vy::transport {

// Both ends must hash the same fields in this order, client before server; one differing byte
// gives different keys. The fields after the label have fixed widths, so no length prefixes are
// needed.
ByteArray<32> tunnel_transcript_hash(const ByteArray<32>& epoch_seal, const ByteArray<32>& client_nonce,
                                     const ByteArray<32>& server_nonce, const ByteArray<33>& client_ephemeral_pk,
                                     const ByteArray<33>& server_ephemeral_pk) {
  ByteArray<kTranscriptInputBytes> input;
  ByteWriter(input)
      .label(kTunnelTranscriptLabel)
      .array(epoch_seal)
      .array(client_nonce)
      .array(server_nonce)
      .array(client_ephemeral_pk)
      .array(server_ephemeral_pk);
  return sha256(input);
}

// Each key is an HMAC, keyed by the shared secret, over a direction label and the transcript hash.
// Separate keys matter because the frame nonce holds only the number: frames with equal numbers in
// both directions would otherwise share key and nonce.
TunnelKeys derive_tunnel_keys(const Secret<32>& shared_secret, const ByteArray<32>& transcript_hash) {
  auto direction_key = [&](std::string_view label) {
    // Room for an 18-byte label and the 32-byte hash, so both direction labels must have that
    // length.
    ByteArray<18 + 32> msg;
    ByteWriter(msg).label(label).array(transcript_hash);
    return Secret<32>(hmac_sha256(shared_secret.view(), msg));
  };
  return TunnelKeys{direction_key(kC2sKeyLabel), direction_key(kS2cKeyLabel)};
}

// Four zero bytes, then the number in little-endian: for seq 1, the fifth byte is 1 and the rest
// are zero. Nothing random goes in, so a number must not be used twice under one key.
ByteArray<12> aead_frame_nonce(uint64_t seq) {
  ByteArray<12> nonce{};
  ByteWriter(nonce).u32_le(0).u64_le(seq);
  return nonce;
}

// The 59 bytes are a 19-byte label, the 32-byte hash and the 8-byte number.
ByteArray<59> aead_frame_associated_data(std::string_view label, const ByteArray<32>& transcript_hash, uint64_t seq) {
  ByteArray<kAeadAssociatedDataBytes> aad{};
  ByteWriter(aad).label(label).array(transcript_hash).u64_le(seq);
  return aad;
}

std::expected<Bytes, std::string> aead_encrypt(const ByteArray<32>& key, std::string_view label,
                                               const ByteArray<32>& transcript_hash, uint64_t seq,
                                               ByteView plaintext) {
  auto sealed = aead_seal(key, aead_frame_nonce(seq), aead_frame_associated_data(label, transcript_hash, seq),
                          plaintext);
  if (!sealed) return std::unexpected(std::string("AEAD_ENCRYPT_FAILED"));
  return std::move(*sealed);
}

std::expected<Bytes, std::string> aead_decrypt(const ByteArray<32>& key, std::string_view label,
                                               const ByteArray<32>& transcript_hash, uint64_t seq,
                                               ByteView ciphertext) {
  auto opened = aead_open(key, aead_frame_nonce(seq), aead_frame_associated_data(label, transcript_hash, seq),
                          ciphertext);
  // A wrong key, label, transcript or number and an altered ciphertext all end in this one code.
  if (!opened) return std::unexpected(std::string("AEAD_DECRYPT_FAILED"));
  return std::move(*opened);
}

// The nonce is computed, not drawn: equal inputs give an equal nonce, so connections of one node
// differ here through `connection_id` or `instance_nonce`.
ByteArray<32> net_session_nonce(const ByteArray<32>& node_report_key, const ByteArray<32>& epoch_seal,
                                uint64_t node_id, uint64_t connection_id, const ByteArray<32>& instance_nonce) {
  ByteArray<28 + 32 + 8 + 8 + 32> msg;
  ByteWriter(msg).label(kNetSessionNonceLabel).array(epoch_seal).u64_le(node_id).u64_le(connection_id).array(
      instance_nonce);
  return hmac_sha256(node_report_key, msg);
}

// Covering the session nonce ties a signature over this message to one session.
ByteArray<91> auth_handshake_msg(const ByteArray<32>& epoch_seal, uint64_t node_id,
                                 const ByteArray<32>& session_nonce) {
  ByteArray<kAuthHandshakeMsgBytes> msg;
  ByteWriter(msg).label(kNetAuthLabel).array(epoch_seal).u64_le(node_id).array(session_nonce);
  return msg;
}

// The body comes last as the only part of variable length, so the fields before it keep fixed
// offsets.
Bytes signed_frame_msg(const ByteArray<32>& epoch_seal, uint64_t node_id, const ByteArray<32>& session_nonce,
                       uint64_t seq, ByteView body) {
  Bytes msg;
  msg.reserve(kSignedFrameMsgFixedBytes + body.size());
  ByteWriter(&msg).label(kNetFrameLabel).array(epoch_seal).u64_le(node_id).array(session_nonce).u64_le(seq).bytes(
      body);
  return msg;
}

// Only the code of the error is compared, so detail in the text does not affect the match. An
// unlisted code gives false.
bool signed_frame_number_kept(std::string_view error) {
  static const std::string kKept[] = {
      std::string(kUnauthenticatedSession), std::string(kFrameSeqMismatch), std::string(kInvalidFrameSignature),
      std::string(kFrameSignatureFailed), std::string(kFrameSeqOverflow),
      // "sig_hex" is 64 bytes; the codes do not depend on the width.
      error_code_of(kOddHexLength), error_code_of(kInvalidHex), error_code_of(hex_width_error(64)),
      "BAD_NET_REQUEST", "ENCRYPTED_TUNNEL_REQUIRED", "FRAME_TOO_LARGE", "NO_ESTABLISHED_TUNNEL",
      "TUNNEL_SEQ_MISMATCH", "TUNNEL_SEQ_OVERFLOW", "AEAD_DECRYPT_FAILED"};
  const std::string code = error_code_of(error);
  for (const std::string& k : kKept)
    if (code == k) return true;
  return false;
}

std::string encrypted_frame_line(uint64_t seq, ByteView ciphertext) {
  json::Writer w;
  w.begin_object().key("ciphertext_hex").hex(ciphertext).key("op").string("encrypted_frame").key("seq").u64(seq);
  w.end_object();
  return w.take();
}

std::string ClientTunnel::Hello::request_line() const {
  json::Writer w;
  w.begin_object().key("client_ephemeral_pk_hex").hex(ephemeral.public_key());
  w.key("client_nonce_hex").hex(client_nonce).key("op").string("tunnel_hello").end_object();
  return w.take();
}

// The hello owns the ephemeral key that `establish` needs later, so it must be kept until the
// server's reply arrives.
std::expected<ClientTunnel::Hello, std::string> ClientTunnel::fresh_hello() {
  auto ephemeral = p256::generate_ephemeral_ecdh_key();
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  auto nonce = read_os_random<32>();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  return Hello{std::move(*ephemeral), *nonce};
}

// Fails on a server key that does not parse or a failed key agreement. Differing transcripts are
// not noticed here; they show when the first frame fails to open.
std::expected<ClientTunnel, std::string> ClientTunnel::establish(const Hello& hello, const ByteArray<32>& epoch_seal,
                                                                 const ByteArray<32>& server_nonce,
                                                                 const ByteArray<33>& server_ephemeral_pk) {
  auto peer = p256::PublicKey::from_compressed(server_ephemeral_pk);
  if (!peer) return std::unexpected(std::string("invalid server ephemeral key"));
  const ByteArray<32> transcript = tunnel_transcript_hash(epoch_seal, hello.client_nonce, server_nonce,
                                                          hello.ephemeral.public_key(), server_ephemeral_pk);
  auto shared = hello.ephemeral.shared_secret(*peer);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return ClientTunnel(transcript, derive_tunnel_keys(*shared, transcript));
}

std::expected<ClientTunnel::Frame, std::string> ClientTunnel::seal(ByteView plaintext) {
  // Refusing the largest value keeps the counter from wrapping to 0 and repeating nonces.
  if (next_c2s_seq_ == std::numeric_limits<uint64_t>::max()) return std::unexpected(std::string("TUNNEL_SEQ_OVERFLOW"));
  // The number is spent before sealing, so a failed seal leaves a gap rather than a number that
  // could be used again.
  const uint64_t seq = next_c2s_seq_++;
  auto sealed = seal_under(seq, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return Frame{seq, std::move(*sealed)};
}

// Leaves the counter alone; the caller answers for not repeating a number with another plaintext.
std::expected<Bytes, std::string> ClientTunnel::seal_under(uint64_t seq, ByteView plaintext) const {
  return aead_encrypt(keys_.c2s_key.get(), kAeadC2sLabel, transcript_hash_, seq, plaintext);
}

std::expected<Bytes, std::string> ClientTunnel::open(uint64_t seq, ByteView ciphertext) {
  // Numbers must arrive without gaps or repeats: when 5 is expected, 4 and 6 are both refused
  // before any decryption.
  if (seq != next_s2c_seq_)
    return std::unexpected(str_cat("TUNNEL_RESPONSE_SEQ_MISMATCH: expected ", next_s2c_seq_, ", got ", seq));
  auto plain = aead_decrypt(keys_.s2c_key.get(), kAeadS2cLabel, transcript_hash_, seq, ciphertext);
  if (!plain) return plain;
  // Advances only after the frame has authenticated, so a forged one does not use up the number of
  // the genuine answer.
  ++next_s2c_seq_;
  return plain;
}

}  // namespace vy::transport
