#include "vy_federated_authority/net_transport/tunnel_crypto.h"

#include "base/aead.h"
#include "base/byte_writer.h"
#include "base/hash.h"

namespace vy::transport {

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

TunnelKeys derive_tunnel_keys(const Secret<32>& shared_secret, const ByteArray<32>& transcript_hash) {
  auto direction_key = [&](std::string_view label) {
    ByteArray<18 + 32> msg;
    ByteWriter(msg).label(label).array(transcript_hash);
    return Secret<32>(hmac_sha256(shared_secret.view(), msg));
  };
  return TunnelKeys{direction_key(kC2sKeyLabel), direction_key(kS2cKeyLabel)};
}

ByteArray<12> aead_frame_nonce(uint64_t seq) {
  ByteArray<12> nonce{};
  ByteWriter(nonce).u32_le(0).u64_le(seq);
  return nonce;
}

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
  if (!opened) return std::unexpected(std::string("AEAD_DECRYPT_FAILED"));
  return std::move(*opened);
}

ByteArray<32> net_session_nonce(const ByteArray<32>& node_report_key, const ByteArray<32>& epoch_seal,
                                uint64_t node_id, uint64_t connection_id, const ByteArray<32>& instance_nonce) {
  ByteArray<28 + 32 + 8 + 8 + 32> msg;
  ByteWriter(msg).label(kNetSessionNonceLabel).array(epoch_seal).u64_le(node_id).u64_le(connection_id).array(
      instance_nonce);
  return hmac_sha256(node_report_key, msg);
}

ByteArray<91> auth_handshake_msg(const ByteArray<32>& epoch_seal, uint64_t node_id,
                                 const ByteArray<32>& session_nonce) {
  ByteArray<kAuthHandshakeMsgBytes> msg;
  ByteWriter(msg).label(kNetAuthLabel).array(epoch_seal).u64_le(node_id).array(session_nonce);
  return msg;
}

Bytes signed_frame_msg(const ByteArray<32>& epoch_seal, uint64_t node_id, const ByteArray<32>& session_nonce,
                       uint64_t seq, ByteView body) {
  Bytes msg;
  msg.reserve(kSignedFrameMsgFixedBytes + body.size());
  ByteWriter(&msg).label(kNetFrameLabel).array(epoch_seal).u64_le(node_id).array(session_nonce).u64_le(seq).bytes(
      body);
  return msg;
}

}  // namespace vy::transport
