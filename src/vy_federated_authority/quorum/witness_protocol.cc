/*
 * Builds the byte strings that both sides sign or hash, seals and opens the tunnel's frames, and
 * turns frames, requests and answers into JSON text and back. A session starts with a hello frame
 * carrying an ephemeral key and a nonce, and derive_witness_session_key mixes both with the ECDH
 * secret into the frame key. From then on a request is encoded as JSON, sealed into an encrypted
 * frame, and that frame is encoded as JSON again; reading goes the other way round. Nothing here
 * keeps state between calls, so the caller holds the key and counts the sequence numbers. Failures
 * come back as error text in std::expected.
 */
#include "vy_federated_authority/quorum/witness_protocol.h"

#include <charconv>
#include <cstring>

#include "base/aead.h"
#include "base/byte_writer.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "base/str.h"

namespace vy::quorum {
namespace {

// Each label opens a different kind of message, so bytes made for one purpose can't equal those
// made for another. Length alone would not do it: the handshake fields and the ack fields both add
// up to 125 bytes. Both ends must use identical labels, or signatures and keys stop matching.
constexpr std::string_view kHandshakeLabel = "vy-fed/quorum-handshake/v1";
constexpr std::string_view kAeadLabel = "vy-fed/quorum-aead/v1";
constexpr std::string_view kAckLabel = "vy-fed/quorum-ack/v2";
constexpr std::string_view kAdvanceLabel = "vy-fed/quorum-advance/v1";

// label\0 || seal || wal_seq (LE) || head MAC || rpc nonce: the ack's and
// the advance's layout, apart from the label.
template <size_t N>
ByteArray<N> tip_msg(std::string_view label, const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                     const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce) {
  // N has to be the label's length plus its zero byte plus 104 (32 + 8 + 32 + 32). The ack label
  // has 20 characters, which gives 125; the advance label has 24, which gives 129. A label of
  // another length needs its constant changed too.
  ByteArray<N> out;
  ByteWriter w(out);
  w.label(label).array(epoch_seal).u64_le(wal_seq).array(head_mac).array(rpc_nonce);
  return out;
}

// The associated data ties a frame to its direction and its place in the stream: one direction
// byte, then the sequence number in little-endian. Direction 1 with seq 258 gives 01 02 01
// followed by six zero bytes.
ByteArray<9> frame_aad(uint8_t direction, uint64_t seq) {
  ByteArray<9> aad;
  aad[0] = direction;
  put_u64_le(aad.data() + 1, seq);
  return aad;
}

}  // namespace

std::expected<p256::EcdhKey, std::string> generate_ephemeral_ecdh() {
  // Two layers can fail: the outer one carries its own error text, while an empty inner value
  // means that sampling ended without a usable scalar and gets a fixed text.
  auto scalar = p256::sample_p256_scalar(8);
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  if (!*scalar) return std::unexpected(std::string("ECDH_KEYGEN_FAILED"));
  auto key = p256::EcdhKey::from_scalar((*scalar)->view());
  if (!key) return std::unexpected(std::string("unexpected sec1 pk len"));
  return key;
}

ByteArray<kTranscriptLen> handshake_transcript_msg(const ByteArray<32>& client_nonce,
                                                   const ByteArray<33>& client_ephemeral_pk,
                                                   const ByteArray<33>& witness_ephemeral_pk) {
  ByteArray<kTranscriptLen> out;
  ByteWriter w(out);
  w.label(kHandshakeLabel).array(client_nonce).array(client_ephemeral_pk).array(witness_ephemeral_pk);
  return out;
}

Secret<32> derive_witness_session_key(const Secret<32>& shared_secret, const ByteArray<32>& client_nonce,
                                      const ByteArray<33>& client_ephemeral_pk,
                                      const ByteArray<33>& witness_ephemeral_pk) {
  // 22 is the 21 characters of the label plus its zero byte, so 152 bytes are hashed. Both sides
  // must feed the fields in this same order to reach the same key.
  ByteArray<22 + 32 + 32 + 33 + 33> input;
  // The buffer holds a copy of the shared secret, so it is wiped when the function returns.
  WipeGuard wipe(input.data(), input.size());
  ByteWriter(input).label(kAeadLabel).array(shared_secret.get()).array(client_nonce).array(client_ephemeral_pk).array(
      witness_ephemeral_pk);
  return Secret<32>(sha256(input));
}

ByteArray<kAckMsgLen> quorum_ack_signing_msg(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                             const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce) {
  return tip_msg<kAckMsgLen>(kAckLabel, epoch_seal, wal_seq, head_mac, rpc_nonce);
}

ByteArray<kAdvanceMsgLen> coordinator_advance_msg(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                  const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce) {
  return tip_msg<kAdvanceMsgLen>(kAdvanceLabel, epoch_seal, wal_seq, head_mac, rpc_nonce);
}

std::expected<AdvanceTip, std::string> signed_advance(const p256::SigningKey& coordinator_key,
                                                      const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                      const ByteArray<32>& head_mac, const ByteArray<32>& rpc_nonce) {
  // The signature covers the raw bytes, not the hex text sent beside it, so a verifier has to
  // decode the fields and rebuild the same message first.
  auto sig = coordinator_key.sign(coordinator_advance_msg(epoch_seal, wal_seq, head_mac, rpc_nonce));
  if (!sig) return std::unexpected(std::move(sig.error()));
  return AdvanceTip{encode_hex(epoch_seal), wal_seq, encode_hex(head_mac), encode_hex(rpc_nonce),
                    encode_hex(coordinator_key.public_key().compressed()), encode_hex(*sig)};
}

std::expected<EncryptedFrame, std::string> encrypt_aead_frame(const Secret<32>& key, uint8_t direction,
                                                              uint64_t seq, ByteView plaintext) {
  // Each frame draws a new nonce, because using one twice under the same key breaks an AEAD. When
  // no randomness can be had, nothing is sealed and the error is returned.
  auto nonce = read_os_random<12>();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto aad = frame_aad(direction, seq);
  auto sealed = aead_seal(key.get(), *nonce, aad, plaintext);
  if (!sealed) return std::unexpected(std::string("WITNESS_AEAD_ENCRYPT_FAILED"));
  return EncryptedFrame{seq, encode_hex(*nonce), encode_hex(*sealed)};
}

std::expected<Bytes, std::string> decrypt_aead_frame(const Secret<32>& key, uint8_t direction,
                                                     uint64_t expected_seq, const EncryptedFrame& frame) {
  // The number must match exactly, and this is checked before any decryption: with 3 expected, a
  // repeated 2 and an early 4 are both refused. It guards against replay only if the caller moves
  // expected_seq on after each frame.
  if (frame.seq != expected_seq)
    return std::unexpected(str_cat("WITNESS_FRAME_SEQ_MISMATCH: expected ", expected_seq, ", got ", frame.seq));
  auto nonce = decode_hex_vec(frame.nonce_hex);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // The copy below takes exactly 12 bytes, so any other width has to be refused first.
  if (nonce->size() != 12) return std::unexpected(hex_width_error(12));
  auto ciphertext = decode_hex_vec(frame.ciphertext_hex);
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  ByteArray<12> n;
  std::memcpy(n.data(), nonce->data(), 12);
  // A frame with a changed sequence number, direction, nonce or ciphertext fails here, as does one
  // sealed under another key; all of them give the same error text.
  auto opened = aead_open(key.get(), n, frame_aad(direction, frame.seq), *ciphertext);
  if (!opened) return std::unexpected(std::string("WITNESS_AEAD_DECRYPT_FAILED"));
  return std::move(*opened);
}

// ---- tagged frames ----

namespace {

// The decoders work by position in these arrays: the tag's index picks the branch and the field's
// index picks the member to fill. Reordering a list means changing the matching branches as well.
constexpr std::string_view kFrameTags[] = {"tunnel_hello", "encrypted"};
constexpr std::string_view kHelloFields[] = {"client_ephemeral_pk_hex", "client_nonce_hex"};
constexpr std::string_view kEncryptedFields[] = {"seq", "nonce_hex", "ciphertext_hex"};

constexpr std::string_view kInnerTags[] = {"query_tip", "advance_tip"};
constexpr std::string_view kQueryFields[] = {"epoch_seal_hex", "rpc_nonce_hex"};
// The coordinator's two members are optional: the rules refuse an unsigned
// advance with their own text.
constexpr std::string_view kAdvanceFields[] = {"epoch_seal_hex",         "wal_seq",
                                               "head_mac_hex",           "rpc_nonce_hex",
                                               "coordinator_pubkey_hex", "coordinator_sig_hex"};

constexpr std::string_view kFrameWhat = "internally tagged enum WitnessWireFrame";
constexpr std::string_view kInnerWhat = "internally tagged enum WitnessInnerRequest";

}  // namespace

// The tag and key names are spelled out again here, so a renamed one must change both here and in
// the arrays above, or decode_wire_frame no longer reads what this writes.
std::string encode_wire_frame(const WitnessWireFrame& frame) {
  json::Writer w;
  w.begin_object();
  if (auto* hello = std::get_if<TunnelHello>(&frame)) {
    w.key("op").string("tunnel_hello");
    w.key("client_ephemeral_pk_hex").string(hello->client_ephemeral_pk_hex);
    w.key("client_nonce_hex").string(hello->client_nonce_hex);
  } else {
    const auto& enc = std::get<EncryptedFrame>(frame);
    w.key("op").string("encrypted");
    w.key("seq").u64(enc.seq);
    w.key("nonce_hex").string(enc.nonce_hex);
    w.key("ciphertext_hex").string(enc.ciphertext_hex);
  }
  w.end_object();
  return w.take();
}

std::expected<WitnessWireFrame, std::string> decode_wire_frame(std::string_view text) {
  // Both candidates exist up front because the tag is known only during decoding; the callback
  // fills one of them, and the returned index tells which to hand back.
  TunnelHello hello;
  EncryptedFrame enc;
  auto index = json::decode_tagged(text, "op", kFrameTags, kFrameWhat, [&](json::Reader& r, size_t tag) {
    if (tag == 0)
      return json::read_tagged_fields(
          r, "op", kHelloFields, 0x3,
          [&](size_t i) { return r.read_string(i == 0 ? &hello.client_ephemeral_pk_hex : &hello.client_nonce_hex); },
          kFrameWhat);
    // The mask has one bit per entry of the field list and marks those that must be present: 0x7
    // asks for all three.
    return json::read_tagged_fields(
        r, "op", kEncryptedFields, 0x7,
        [&](size_t i) {
          switch (i) {
            case 0: return r.read_u64(&enc.seq);
            case 1: return r.read_string(&enc.nonce_hex);
            default: return r.read_string(&enc.ciphertext_hex);
          }
        },
        kFrameWhat);
  });
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 0) return WitnessWireFrame(std::move(hello));
  return WitnessWireFrame(std::move(enc));
}

std::string encode_inner_request(const WitnessInnerRequest& request) {
  json::Writer w;
  w.begin_object();
  if (auto* q = std::get_if<QueryTip>(&request)) {
    w.key("op").string("query_tip");
    w.key("epoch_seal_hex").string(q->epoch_seal_hex);
    w.key("rpc_nonce_hex").string(q->rpc_nonce_hex);
  } else {
    const auto& a = std::get<AdvanceTip>(request);
    w.key("op").string("advance_tip");
    w.key("epoch_seal_hex").string(a.epoch_seal_hex);
    w.key("wal_seq").u64(a.wal_seq);
    w.key("head_mac_hex").string(a.head_mac_hex);
    w.key("rpc_nonce_hex").string(a.rpc_nonce_hex);
    // An unset member is left out entirely rather than written as null, so it is also unset after
    // decoding.
    if (a.coordinator_pubkey_hex) w.key("coordinator_pubkey_hex").string(*a.coordinator_pubkey_hex);
    if (a.coordinator_sig_hex) w.key("coordinator_sig_hex").string(*a.coordinator_sig_hex);
  }
  w.end_object();
  return w.take();
}

std::expected<WitnessInnerRequest, std::string> decode_inner_request(std::string_view text) {
  QueryTip query;
  AdvanceTip advance;
  auto index = json::decode_tagged(text, "op", kInnerTags, kInnerWhat, [&](json::Reader& r, size_t tag) {
    if (tag == 0)
      return json::read_tagged_fields(
          r, "op", kQueryFields, 0x3,
          [&](size_t i) { return r.read_string(i == 0 ? &query.epoch_seal_hex : &query.rpc_nonce_hex); },
          kInnerWhat);
    // 0xf covers the first four names only, which leaves the coordinator's key and signature, at
    // positions 4 and 5, free to be absent.
    return json::read_tagged_fields(
        r, "op", kAdvanceFields, 0xf,
        [&](size_t i) {
          switch (i) {
            case 0: return r.read_string(&advance.epoch_seal_hex);
            case 1: return r.read_u64(&advance.wal_seq);
            case 2: return r.read_string(&advance.head_mac_hex);
            case 3: return r.read_string(&advance.rpc_nonce_hex);
            // The optional is engaged only when its key turns up, so a missing member stays
            // distinct from an empty string.
            case 4: return r.read_string(&advance.coordinator_pubkey_hex.emplace());
            default: return r.read_string(&advance.coordinator_sig_hex.emplace());
          }
        },
        kInnerWhat);
  });
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 0) return WitnessInnerRequest(std::move(query));
  return WitnessInnerRequest(std::move(advance));
}

// ---- answers ----

namespace {

// A string member; any other type reads as absent.
bool read_if_string(json::Reader& r, std::optional<std::string>* out) {
  if (r.peek() != json::Type::String) {
    // Resetting first lets the last value win if a key is repeated, even when that value is not a
    // string.
    out->reset();
    return r.skip_value();
  }
  out->emplace();
  return r.read_string(&**out);
}

// A non-negative integer that fits 64 bits; anything else reads as absent.
bool read_if_u64(json::Reader& r, std::optional<uint64_t>* out) {
  out->reset();
  std::string_view raw;
  if (!r.read_raw(&raw)) return false;
  uint64_t v = 0;
  // The whole raw text must be consumed: 12 is taken, while 1.0 stops at the point, -1 has no
  // unsigned reading and 18446744073709551616 overflows, so these three read as absent. Only a
  // value the reader can't get through fails the parse.
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec == std::errc() && res.ptr == raw.data() + raw.size()) *out = v;
  return true;
}

}  // namespace

// Lenient about content but strict about syntax: a member of the wrong type doesn't fail the
// parse, and unknown keys are skipped. Callers must therefore check that the members they need are
// present.
std::expected<WitnessAnswer, std::string> parse_witness_answer(std::string_view text) {
  WitnessAnswer a;
  json::Reader r(text);
  bool good;
  if (r.peek() != json::Type::Object) {
    // Valid JSON that is not an object still succeeds, giving an answer with no member filled in.
    good = r.skip_value();
  } else {
    good = r.begin_object();
    std::string_view key;
    while (good && r.next_key(&key)) {
      if (key == "ok") {
        // Anything but a JSON true leaves this false, so a string or a number never counts as
        // success.
        bool v = false;
        if (r.peek() == json::Type::Bool) {
          good = r.read_bool(&v);
        } else {
          good = r.skip_value();
        }
        a.ok = v;
      } else if (key == "error") {
        good = read_if_string(r, &a.error);
      } else if (key == "witness_id") {
        good = read_if_string(r, &a.witness_id);
      } else if (key == "pubkey_compressed_hex") {
        good = read_if_string(r, &a.pubkey_compressed_hex);
      } else if (key == "server_ephemeral_pk_hex") {
        good = read_if_string(r, &a.server_ephemeral_pk_hex);
      } else if (key == "handshake_sig_hex") {
        good = read_if_string(r, &a.handshake_sig_hex);
      } else if (key == "tdx_quote_hex") {
        good = read_if_string(r, &a.tdx_quote_hex);
      } else if (key == "head_mac_hex") {
        good = read_if_string(r, &a.head_mac_hex);
      } else if (key == "highest_wal_seq") {
        good = read_if_u64(r, &a.highest_wal_seq);
      } else if (key == "rpc_nonce_hex") {
        good = read_if_string(r, &a.rpc_nonce_hex);
      } else if (key == "sig_hex") {
        good = read_if_string(r, &a.sig_hex);
      } else {
        good = r.skip_value();
      }
    }
    // The loop also ends when next_key hits an error, and r.ok() tells that apart from reaching
    // the object's end.
    good = good && r.ok();
  }
  if (!good || !r.finish()) return std::unexpected(r.error());
  return a;
}

std::string witness_refusal(std::string_view error) { return error_response(error); }

}  // namespace vy::quorum
