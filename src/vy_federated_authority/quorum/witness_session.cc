#include "vy_federated_authority/quorum/witness_session.h"

#include <chrono>

#include "base/hex.h"
#include "base/net.h"
#include "base/os.h"
#include "base/p256.h"
#include "base/str.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy::quorum {
namespace {

constexpr auto kIoTimeout = kWitnessIoTimeout;
// The first read buffer; lines may grow to kMaxWitnessAnswerLine.
constexpr size_t kReadChunk = 8192;

// One answer line without its LF; an empty text at the end of input, which
// then fails to parse like any truncated answer.
std::expected<std::string, std::string> read_answer_line(LineReader& reader) {
  std::string_view line;
  switch (reader.next(&line)) {
    case LineReader::Status::kLine: return std::string(line);
    case LineReader::Status::kEnd: return std::string();
    case LineReader::Status::kTooLong: return std::unexpected(std::string("WITNESS_RESPONSE_TOO_LARGE"));
    case LineReader::Status::kTimedOut:
      return std::unexpected(net::NetError::timed_out(kIoTimeout).text());
    case LineReader::Status::kError: break;
  }
  return std::unexpected(os_error_text(reader.error()));
}

std::expected<void, std::string> send_line(int fd, std::string line) {
  line.push_back('\n');
  auto sent = net::send_all(fd, as_bytes(line));
  if (!sent) return std::unexpected(sent.error().text());
  return {};
}

// The witness must run in an admitted TD, and its quote must bind our nonce
// and the key that signed the handshake.
std::expected<void, std::string> check_witness_quote(const WitnessAnswer& hello, const TdxAdmissionPolicy& policy,
                                                     const ByteArray<32>& client_nonce,
                                                     const ByteArray<33>& witness_key, uint64_t now_unix_secs) {
  if (!hello.tdx_quote_hex) return std::unexpected(std::string("WITNESS_TDX_QUOTE_MISSING"));
  auto quote = decode_hex_vec(*hello.tdx_quote_hex);
  if (!quote) return std::unexpected(std::move(quote.error()));
  ByteArray<64> report_data = build_report_data(client_nonce, p256_pubkey_commitment(witness_key));
  if (!policy.collateral) return std::unexpected(std::string("WITNESS_TDX_REJECTED: no PCS collateral configured"));
  auto verified = verify_tdx_quote_with_pcs_collateral_at(*quote, report_data, policy.trusted_root_pem,
                                                          *policy.collateral, now_unix_secs);
  if (!verified) return std::unexpected("WITNESS_TDX_REJECTED: " + verified.error().to_string());
  const VerifiedTdxQuote& q = verified->quote;
  if (!policy.allowed_mrtds.contains(q.mrtd)) return std::unexpected(std::string("WITNESS_DISALLOWED_MRTD"));
  for (size_t i = 0; i < 4; ++i) {
    if (policy.required_rtmrs[i] && *policy.required_rtmrs[i] != q.rtmr[i])
      return std::unexpected(str_cat("WITNESS_DISALLOWED_RTMR_", i));
  }
  return {};
}

}  // namespace

std::expected<WitnessAeadSession, std::string> WitnessAeadSession::connect(
    const std::string& addr, const TdxAdmissionPolicy* tdx_policy, const std::optional<ByteArray<33>>& pinned_key,
    uint64_t now_unix_secs) {
  auto resolved = net::resolve(addr, net::SocketType::kStream);
  if (!resolved) {
    if (resolved.error().kind() == net::NetError::Kind::kResolve &&
        resolved.error().text() == "no addresses to send data to")
      return std::unexpected("no addr for " + addr);
    return std::unexpected(str_cat("resolve ", addr, ": ", resolved.error().text()));
  }
  auto conn = net::tcp_connect(*resolved, kIoTimeout);
  if (!conn) return std::unexpected(str_cat("connect ", addr, ": ", conn.error().text()));
  return handshake(std::move(*conn), tdx_policy, pinned_key, now_unix_secs);
}

std::expected<WitnessAeadSession, std::string> WitnessAeadSession::handshake(
    UniqueFd conn, const TdxAdmissionPolicy* tdx_policy, const std::optional<ByteArray<33>>& pinned_key,
    uint64_t now_unix_secs) {
  if (auto t = net::set_io_timeouts(conn.get(), kIoTimeout, kIoTimeout); !t)
    return std::unexpected("socket time-outs: " + t.error().text());

  WitnessAeadSession s;
  s.stream_ = std::move(conn);
  s.reader_ = std::make_unique<LineReader>(s.stream_.get(), kMaxWitnessAnswerLine, kReadChunk);

  auto eph = generate_ephemeral_ecdh();
  if (!eph) return std::unexpected(std::move(eph.error()));
  auto client_nonce = read_os_random<32>();
  if (!client_nonce) return std::unexpected(std::move(client_nonce.error()));

  auto sent = send_line(s.stream_.get(),
                        encode_wire_frame(TunnelHello{encode_hex(eph->public_key()), encode_hex(*client_nonce)}));
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto line = read_answer_line(*s.reader_);
  if (!line) return std::unexpected(std::move(line.error()));
  auto hello = parse_witness_answer(*line);
  if (!hello) return std::unexpected("parse witness hello: " + hello.error());
  if (!hello->ok) return std::unexpected(hello->error ? *hello->error : std::string("WITNESS_HELLO_FAILED"));

  if (!hello->pubkey_compressed_hex) return std::unexpected(std::string("missing witness pubkey"));
  auto witness_key = decode_hex_fixed<33>(*hello->pubkey_compressed_hex);
  if (!witness_key) return std::unexpected(std::move(witness_key.error()));
  if (pinned_key && !ct_equal(*pinned_key, *witness_key))
    return std::unexpected(std::string("WITNESS_PUBKEY_PIN_MISMATCH"));
  if (!hello->server_ephemeral_pk_hex) return std::unexpected(std::string("missing server_ephemeral_pk_hex"));
  auto server_eph = decode_hex_fixed<33>(*hello->server_ephemeral_pk_hex);
  if (!server_eph) return std::unexpected(std::move(server_eph.error()));
  if (!hello->handshake_sig_hex) return std::unexpected(std::string("missing handshake_sig_hex"));
  auto sig = decode_hex_fixed<64>(*hello->handshake_sig_hex);
  if (!sig) return std::unexpected(std::move(sig.error()));

  auto long_term = p256::PublicKey::from_compressed(*witness_key);
  if (!long_term) return std::unexpected(std::string("invalid witness P-256 pubkey"));
  if (!p256::signature_in_range(*sig)) return std::unexpected(std::string("invalid witness handshake signature"));
  if (!long_term->verify(handshake_transcript_msg(*client_nonce, eph->public_key(), *server_eph), *sig))
    return std::unexpected(std::string("WITNESS_HANDSHAKE_SIG_INVALID"));

  if (tdx_policy) {
    auto attested = check_witness_quote(*hello, *tdx_policy, *client_nonce, *witness_key, now_unix_secs);
    if (!attested) return std::unexpected(std::move(attested.error()));
  }

  auto server_pk = p256::PublicKey::from_compressed(*server_eph);
  if (!server_pk) return std::unexpected(std::string("invalid server ephemeral pk"));
  auto shared = eph->shared_secret(*server_pk);
  if (!shared) return std::unexpected(std::move(shared.error()));
  s.session_key_ = derive_witness_session_key(*shared, *client_nonce, eph->public_key(), *server_eph);
  s.witness_key_ = std::move(*long_term);
  return s;
}

std::expected<WitnessAnswer, std::string> WitnessAeadSession::send_encrypted(const WitnessInnerRequest& request) {
  if (auto sent = send_request(request); !sent) return std::unexpected(std::move(sent.error()));
  return receive_answer();
}

std::expected<void, std::string> WitnessAeadSession::send_request(const WitnessInnerRequest& request) {
  std::string plain = encode_inner_request(request);
  auto frame = encrypt_aead_frame(session_key_, kDirClientToWitness, send_seq_, as_bytes(plain));
  if (!frame) return std::unexpected(std::move(frame.error()));
  ++send_seq_;
  return send_line(stream_.get(), encode_wire_frame(std::move(*frame)));
}

std::expected<WitnessAnswer, std::string> WitnessAeadSession::receive_answer() {
  auto line = read_answer_line(*reader_);
  if (!line) return std::unexpected(std::move(line.error()));
  auto answer = decode_wire_frame(*line);
  if (!answer) return std::unexpected("parse encrypted witness resp: " + answer.error());
  auto* enc = std::get_if<EncryptedFrame>(&*answer);
  if (!enc) return std::unexpected(std::string("UNEXPECTED_NON_ENCRYPTED_WITNESS_RESPONSE"));
  auto opened = decrypt_aead_frame(session_key_, kDirWitnessToClient, recv_seq_, *enc);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ++recv_seq_;
  WipeGuard wipe(opened->data(), opened->size());
  auto parsed = parse_witness_answer(as_chars(*opened));
  if (!parsed) return std::unexpected("parse witness inner resp: " + parsed.error());
  return parsed;
}

}  // namespace vy::quorum
