#include "vy_federated_authority/net_transport/net_server.h"

#include <sys/socket.h>

#include <limits>
#include <thread>

#include "base/clock.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/ossl.h"
#include "base/os.h"
#include "base/str.h"
#include "base/utf8.h"

namespace vy::transport {
namespace {

std::atomic<uint64_t> g_connection_counter{0};

using Result = std::expected<std::string, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

void count_request(const ServerTransportConfig& config, uint32_t group, const Result& r) {
  if (!config.stats) return;
  config.stats->requests.add(group, r ? std::string("ok") : error_code_of(r.error()));
}

// The same for an inner request, whose refusal may carry its own code.
void count_inner_request(const ServerTransportConfig& config, uint32_t group,
                         const std::expected<std::string, Refusal>& r) {
  if (!config.stats) return;
  config.stats->requests.add(group, r ? std::string("ok") : r.error().counted_code());
}

// A request other than the tunnel's own, counted under its operation.
std::string answer_inner(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                         SessionState& session, uint64_t connection_id, const NetRequest& request) {
  uint32_t group = static_cast<uint32_t>(request.op);
  auto answer = handle_inner_request(authority, config.trusted_clock.get(), config.quorum.get(), session,
                                     connection_id, request, config.stats ? &group : nullptr);
  count_inner_request(config, group, answer);
  return answer ? std::move(*answer) : net_error_response(answer.error().text);
}

Result tunnel_hello(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                         SessionState& session, const NetRequest& q) {
  if (session.tunnel) return fail("TUNNEL_ALREADY_ESTABLISHED");
  auto client_pk_bytes = decode_hex_fixed<33>(q.client_ephemeral_pk_hex);
  if (!client_pk_bytes) return fail(client_pk_bytes.error());
  auto client_pk = p256::PublicKey::from_compressed(*client_pk_bytes);
  if (!client_pk) return fail("INVALID_CLIENT_EPHEMERAL_PK");
  auto client_nonce = decode_hex_fixed<32>(q.client_nonce_hex);
  if (!client_nonce) return fail(client_nonce.error());

  // The ephemeral scalar and the shared secret are wiped by their holders on
  // every path out of here.
  auto ephemeral = p256::generate_ephemeral_ecdh_key();
  if (!ephemeral) return fail(ephemeral.error());
  auto server_nonce = read_os_random<32>();
  if (!server_nonce) return fail(server_nonce.error());

  const ByteArray<32>& seal = authority.epoch_seal();
  TunnelState tunnel;
  tunnel.transcript_hash =
      tunnel_transcript_hash(seal, *client_nonce, *server_nonce, *client_pk_bytes, ephemeral->public_key());
  {
    auto shared = ephemeral->shared_secret(*client_pk);
    if (!shared) return fail(shared.error());
    tunnel.keys = derive_tunnel_keys(*shared, tunnel.transcript_hash);
  }

  Bytes quote;
  ByteArray<64> transcript_sig{};
  const CoordinatorIdentity* identity = config.coordinator_identity.get();
  if (identity != nullptr) {
    auto captured = identity->quote_for_nonce(*client_nonce);
    if (!captured) return fail(captured.error());
    quote = std::move(*captured);
    auto sig = identity->signing_key().sign(tunnel.transcript_hash);
    if (!sig) return fail(sig.error());
    transcript_sig = *sig;
  }
  session.tunnel = std::move(tunnel);

  json::Writer w;
  w.begin_object().key("coord_p256_pubkey_hex");
  if (identity) w.hex(identity->public_key_compressed()); else w.null();
  w.key("coord_tdx_quote_hex");
  if (identity) w.hex(quote); else w.null();
  w.key("epoch_seal_hex").hex(seal)
      .key("ok").boolean(true)
      .key("server_ephemeral_pk_hex").hex(ephemeral->public_key())
      .key("server_nonce_hex").hex(*server_nonce)
      .key("transcript_sig_hex");
  if (identity) w.hex(transcript_sig); else w.null();
  w.end_object();
  return w.take();
}

Result encrypted_frame(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                            SessionState& session, uint64_t connection_id, const NetRequest& q) {
  auto ciphertext = decode_hex_vec(q.ciphertext_hex);
  if (!ciphertext) return fail(ciphertext.error());
  if (!session.tunnel) return fail("NO_ESTABLISHED_TUNNEL");
  TunnelState& tunnel = *session.tunnel;
  if (q.seq != tunnel.next_c2s_seq)
    return fail(str_cat("TUNNEL_SEQ_MISMATCH: expected ", tunnel.next_c2s_seq, ", got ", q.seq));
  // A frame that fails to open leaves the number unspent, so the worker may
  // resend under it.
  auto plaintext = aead_decrypt(tunnel.keys.c2s_key.get(), kAeadC2sLabel, tunnel.transcript_hash, q.seq, *ciphertext);
  if (!plaintext) return fail(plaintext.error());
  if (tunnel.next_c2s_seq == std::numeric_limits<uint64_t>::max()) return fail("TUNNEL_SEQ_OVERFLOW");
  ++tunnel.next_c2s_seq;

  std::string inner;
  auto request = decode_net_request(as_chars(*plaintext));
  if (!request) {
    count_request(config, kRequestGroupUnparsed, fail("BAD_INNER_REQUEST"));
    inner = net_error_response("BAD_INNER_REQUEST: " + request.error());
  } else {
    inner = answer_inner(authority, config, session, connection_id, *request);
  }
  secure_wipe(plaintext->data(), plaintext->size());

  if (tunnel.next_s2c_seq == std::numeric_limits<uint64_t>::max()) return fail("TUNNEL_SEQ_OVERFLOW");
  uint64_t seq = tunnel.next_s2c_seq++;
  auto sealed = aead_encrypt(tunnel.keys.s2c_key.get(), kAeadS2cLabel, tunnel.transcript_hash, seq, as_bytes(inner));
  if (!sealed) return fail(sealed.error());
  json::Writer w;
  w.begin_object()
      .key("ciphertext_hex").hex(*sealed)
      .key("encrypted").boolean(true)
      .key("ok").boolean(true)
      .key("seq").u64(seq)
      .end_object();
  return w.take();
}

}  // namespace

std::string net_error_response(std::string_view text) {
  json::Writer w;
  w.begin_object().key("error").string(text).key("ok").boolean(false).end_object();
  return w.take();
}

std::string_view request_group_name(uint32_t group) {
  if (group < kRequestGroupPrivileged) return kNetOpTags[group];
  if (group < kRequestGroupUnparsed) return kPrivilegedOpTags[group - kRequestGroupPrivileged];
  return "unparsed";
}

uint64_t next_connection_id() { return g_connection_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string handle_wire_request(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                                SessionState& session, uint64_t connection_id, const NetRequest& request) {
  switch (request.op) {
    case NetOp::TunnelHello: {
      auto answer = tunnel_hello(authority, config, session, request);
      count_request(config, static_cast<uint32_t>(NetOp::TunnelHello), answer);
      if (!answer) return net_error_response(answer.error());
      if (config.stats) config.stats->tunnel_handshakes.fetch_add(1, std::memory_order_relaxed);
      return std::move(*answer);
    }
    case NetOp::EncryptedFrame: {
      // A frame that opens is counted as the request it carries.
      auto answer = encrypted_frame(authority, config, session, connection_id, request);
      if (!answer) count_request(config, static_cast<uint32_t>(NetOp::EncryptedFrame), answer);
      return answer ? std::move(*answer) : net_error_response(answer.error());
    }
    default:
      break;
  }
  if (config.require_encrypted_tunnel || session.tunnel) {
    count_request(config, static_cast<uint32_t>(request.op), fail("ENCRYPTED_TUNNEL_REQUIRED"));
    return net_error_response("ENCRYPTED_TUNNEL_REQUIRED");
  }
  return answer_inner(authority, config, session, connection_id, request);
}

std::string respond_to_net_line(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                                SessionState& session, uint64_t connection_id, std::string_view line) {
  auto request = decode_net_request(line);
  if (!request) {
    count_request(config, kRequestGroupUnparsed, fail("BAD_NET_REQUEST"));
    return net_error_response("BAD_NET_REQUEST: " + request.error());
  }
  return handle_wire_request(authority, config, session, connection_id, *request);
}

namespace {

// Lets a last answer reach the peer before the connection closes: closing
// with unread input resets the connection, which may discard the answer.
// Bounded in bytes and time.
void close_after_answer(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  uint8_t sink[8192];
  size_t drained = 0;
  while (drained < kMaxRequestLineBytes && std::chrono::steady_clock::now() < until) {
    auto n = net::recv_some(fd, sink);
    if (!n || *n == 0) break;
    drained += *n;
  }
}

void run_connection(FederatedEpochAuthority& authority, const ServerTransportConfig& config, int fd) {
  using Clock = std::chrono::steady_clock;
  const uint64_t connection_id = next_connection_id();
  const std::chrono::milliseconds idle = std::max(config.idle_timeout, std::chrono::milliseconds(1));
  // Reads wake at least once a second so the idle deadline is kept even
  // when the socket's own time-out would run longer.
  const std::chrono::milliseconds slice = std::min(idle, std::chrono::milliseconds(1000));
  if (!net::set_read_timeout(fd, slice) || !net::set_write_timeout(fd, idle)) return;

  LineReader reader(fd, kMaxRequestLineBytes - 1, 8192);
  SessionState session;
  reader.set_deadline(Clock::now() + idle);
  std::string_view line;
  for (;;) {
    switch (reader.next(&line)) {
      case LineReader::Status::kLine:
        break;
      case LineReader::Status::kTimedOut:
        if (reader.deadline_passed()) {
          if (config.stats) config.stats->connections_closed_idle.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        continue;
      case LineReader::Status::kTooLong: {
        count_request(config, kRequestGroupUnparsed, fail("FRAME_TOO_LARGE"));
        std::string refusal(kFrameTooLargeLine);
        refusal.push_back('\n');
        if (net::send_all(fd, as_bytes(refusal))) close_after_answer(fd);
        return;
      }
      case LineReader::Status::kEnd:
      case LineReader::Status::kError:
        return;
    }
    if (!valid_utf8(line)) return;
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) {
      std::string out = respond_to_net_line(authority, config, session, connection_id, trimmed);
      out.push_back('\n');
      if (!net::send_all(fd, as_bytes(out))) return;
    }
    reader.set_deadline(Clock::now() + idle);
  }
}

}  // namespace

void serve_connection(const SharedAuthority& authority, const SharedConfig& config, UniqueFd stream) {
  // Nothing on a connection's thread may end the process: whatever goes
  // wrong (memory exhaustion included) ends only this connection. The
  // session, with its tunnel keys, is wiped as it goes out of scope.
  try {
    run_connection(*authority, *config, stream.get());
  } catch (...) {
  }
}

TransportServer::TransportServer(UniqueFd listener, uint16_t port) : listener_(std::move(listener)), port_(port) {}

TransportServer::~TransportServer() {
  stop();
  // Connections whose peers have gone end within moments; give them that
  // long so an owner that exits next does not race their last steps.
  (void)poll_until([&] { return live_->load() == 0; }, std::chrono::seconds(2));
}

std::expected<std::unique_ptr<TransportServer>, std::string> TransportServer::bind(std::string_view address) {
  auto addr = net::resolve(address, net::SocketType::kStream);
  if (!addr) return std::unexpected(addr.error().text());
  auto listener = net::tcp_listen(*addr);
  if (!listener) return std::unexpected(listener.error().text());
  auto local = net::local_address(listener->get());
  if (!local) return std::unexpected(local.error().text());
  return std::unique_ptr<TransportServer>(new TransportServer(std::move(*listener), local->port()));
}

void TransportServer::serve(SharedAuthority authority, SharedConfig config) {
  while (!stopping_.load()) {
    auto conn = net::tcp_accept(listener_.get(), std::nullopt);
    if (!conn) {
      if (stopping_.load()) break;
      // Out of descriptors or memory: back off a little instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Beyond the bound a connection is closed at once; live ones go on.
    if (live_->load() >= config->max_connections) {
      if (config->stats) config->stats->connections_rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    live_->fetch_add(1);
    if (config->stats) config->stats->connections_opened.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([authority, config, live = live_, fd = std::move(*conn)]() mutable {
        serve_connection(authority, config, std::move(fd));
        ossl::release_thread_state();
        live->fetch_sub(1);
      }).detach();
    } catch (...) {
      // No thread could be started: the connection (closed with the failed
      // thread's state) is dropped and the server goes on.
      live_->fetch_sub(1);
    }
  }
}

void TransportServer::stop() {
  if (stopping_.exchange(true)) return;
  // Wakes a blocked accept.
  ::shutdown(listener_.get(), SHUT_RDWR);
}

std::expected<void, std::string> serve_tcp_blocking_with_config(SharedAuthority authority, std::string_view address,
                                                                SharedConfig config) {
  auto server = TransportServer::bind(address);
  if (!server) return std::unexpected(std::move(server.error()));
  (*server)->serve(std::move(authority), std::move(config));
  return {};
}

}  // namespace vy::transport
