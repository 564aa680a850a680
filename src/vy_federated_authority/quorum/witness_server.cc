#include "vy_federated_authority/quorum/witness_server.h"

#include <chrono>
#include <system_error>

#include "base/hex.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/str.h"

namespace vy::quorum {
namespace {

constexpr auto kIoTimeout = std::chrono::seconds(5);
constexpr size_t kReadChunk = 8192;

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

void send_line(int fd, std::string line) {
  line.push_back('\n');
  (void)net::send_all(fd, as_bytes(line));
}

// The witness's half of the handshake; on success installs the session key.
// Every failure is answered in plaintext and leaves the connection open.
std::string answer_hello(const WitnessServerState& state, const TunnelHello& hello,
                         std::optional<Secret<32>>* session) {
  auto client_nonce = decode_hex_fixed<32>(hello.client_nonce_hex);
  if (!client_nonce) return witness_refusal(client_nonce.error());
  auto client_eph = decode_hex_fixed<33>(hello.client_ephemeral_pk_hex);
  if (!client_eph) return witness_refusal(client_eph.error());
  auto client_pk = p256::PublicKey::from_compressed(*client_eph);
  if (!client_pk) return witness_refusal("INVALID_CLIENT_EPHEMERAL_PK");
  auto eph = generate_ephemeral_ecdh();
  if (!eph) return witness_refusal(eph.error());

  auto shared = eph->shared_secret(*client_pk);
  if (!shared) return witness_refusal(shared.error());
  Secret<32> key = derive_witness_session_key(*shared, *client_nonce, *client_eph, eph->public_key());
  auto signed_transcript = state.signing_key.sign(handshake_transcript_msg(*client_nonce, *client_eph, eph->public_key()));
  if (!signed_transcript) return witness_refusal(signed_transcript.error());
  const ByteArray<64> sig = *signed_transcript;
  std::optional<Bytes> quote;
  if (state.identity) {
    auto q = state.identity->quote_for_nonce(*client_nonce);
    if (!q) return witness_refusal(q.error());
    quote = std::move(*q);
  }

  session->emplace(key);
  json::Writer w;
  w.begin_object()
      .key("handshake_sig_hex")
      .hex(sig)
      .key("ok")
      .boolean(true)
      .key("pubkey_compressed_hex")
      .hex(state.pubkey_compressed)
      .key("server_ephemeral_pk_hex")
      .hex(eph->public_key())
      .key("tdx_quote_hex");
  if (quote) {
    w.hex(*quote);
  } else {
    w.null();
  }
  w.key("witness_id").string(state.witness_id).end_object();
  return w.take();
}

}  // namespace

void serve_witness_conn(WitnessServerState& state, int fd) {
  // A refusal that ends the connection: the line, frame or order was wrong.
  auto refuse_frame = [&](std::string text) {
    if (state.stats) state.stats->refuse(WitnessStats::kBadFrame);
    send_line(fd, witness_refusal(text));
  };
  LineReader reader(fd, kMaxWitnessLine - 1, kReadChunk);
  std::optional<Secret<32>> session;
  uint64_t recv_seq = 1;
  uint64_t send_seq = 1;

  for (;;) {
    std::string_view line;
    LineReader::Status status = reader.next(&line);
    if (status == LineReader::Status::kTooLong) {
      refuse_frame("WITNESS_FRAME_TOO_LARGE");
      return;
    }
    if (status != LineReader::Status::kLine) return;
    if (blank(line)) continue;

    auto frame = decode_wire_frame(line);
    if (!frame) {
      refuse_frame("WITNESS_TUNNEL_REQUIRED");
      return;
    }
    if (auto* hello = std::get_if<TunnelHello>(&*frame)) {
      if (session) {
        refuse_frame("WITNESS_TUNNEL_ALREADY_ACTIVE");
        return;
      }
      send_line(fd, answer_hello(state, *hello, &session));
      continue;
    }

    if (!session) {
      refuse_frame("WITNESS_TUNNEL_NOT_ESTABLISHED");
      return;
    }
    auto plain = decrypt_aead_frame(*session, kDirClientToWitness, recv_seq, std::get<EncryptedFrame>(*frame));
    if (!plain) {
      refuse_frame(plain.error());
      return;
    }
    ++recv_seq;
    std::string answer;
    {
      WipeGuard wipe(plain->data(), plain->size());
      auto request = decode_inner_request(as_chars(*plain));
      if (request) {
        answer = handle_inner_witness_req(state, *request);
      } else {
        if (state.stats) state.stats->refuse(WitnessStats::kBadFrame);
        answer = witness_refusal("BAD_WITNESS_REQ: " + request.error());
      }
    }
    auto sealed = encrypt_aead_frame(*session, kDirWitnessToClient, send_seq, as_bytes(answer));
    if (!sealed) return;
    ++send_seq;
    std::string out = encode_wire_frame(std::move(*sealed));
    out.push_back('\n');
    if (!net::send_all(fd, as_bytes(out))) return;
  }
}

void serve_witness(std::shared_ptr<WitnessServerState> state, net::ConnServer& server,
                   const WitnessServeOptions& options) {
  net::ConnServerOptions conn;
  conn.max_connections = options.max_connections;
  conn.read_timeout = kIoTimeout;
  conn.write_timeout = kIoTimeout;
  if (options.stats) conn.stats = std::shared_ptr<net::ConnServerStats>(options.stats, &options.stats->connections);
  server.serve(conn, [state](int fd, const net::SocketAddress&) { serve_witness_conn(*state, fd); });
}

std::expected<void, std::string> serve_witness_blocking(const std::string& listen_addr,
                                                        const std::string& witness_id,
                                                        const std::string& state_path,
                                                        std::shared_ptr<const CoordinatorIdentity> identity,
                                                        const WitnessServeOptions& options) {
  std::optional<p256::SigningKey> key;
  if (identity) {
    key = identity->signing_key();
  } else {
    auto fresh = p256::generate_p256_signing_key();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    key = std::move(*fresh);
  }
  auto inner = load_or_new(state_path);
  if (!inner) return std::unexpected(std::move(inner.error()));

  auto server = net::ConnServer::bind(listen_addr);
  if (!server) return std::unexpected(str_cat("bind ", listen_addr, ": ", server.error().text()));

  auto state = std::make_shared<WitnessServerState>(witness_id, std::move(*key), std::move(identity),
                                                    std::move(*inner));
  state->stats = options.stats;
  if (state->stats) state->stats->highest_wal_seq.store(state->inner.highest_wal_seq, std::memory_order_relaxed);
  serve_witness(std::move(state), **server, options);
  return {};
}

}  // namespace vy::quorum
