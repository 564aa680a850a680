/*
 * Serves workers over TCP, one JSON request per line and one answer line for each request it
 * answers. run_connection reads lines and keeps the deadlines, TransportSession::on_line checks
 * and decodes a line, and handle_wire_request either handles the tunnel operations itself or
 * passes the request on to handle_inner_request. An encrypted frame is opened, its content
 * answered like a plain request, and the answer sealed again. SessionState carries the tunnel and
 * the authentication from line to line of one connection, while the buffer budget, the quote
 * limiter and the statistics are shared between connections.
 */
#include "vy_federated_authority/net_transport/net_server.h"

#include <sys/socket.h>

#include <cerrno>

#include <limits>

#include "base/clock.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/os.h"
#include "base/str.h"
#include "base/utf8.h"
#include "vy_federated_authority/net_transport/net_session.h"

namespace vy::transport {
namespace {

// Shared by the whole process, so ids stay distinct even between several servers.
std::atomic<uint64_t> g_connection_counter{0};

using Result = std::expected<std::string, std::string>;

// Counts one outcome under its group, as "ok" or as the code taken from the error text. Without
// statistics it does nothing.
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
Answer answer_inner(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                    SessionState& session, uint64_t connection_id, const NetRequest& request) {
  // handle_inner_request may replace this with the group of a privileged operation, so the outcome
  // is counted after the call.
  uint32_t group = static_cast<uint32_t>(request.op);
  auto answer = handle_inner_request(authority, config.trusted_clock.get(), config.quorum.get(), session,
                                     connection_id, request, config.stats ? &group : nullptr);
  count_inner_request(config, group, answer);
  if (!answer) return {error_response(answer.error().text), true};
  return {std::move(*answer), false};
}

// Sets up the connection's one tunnel. Input checks come first, then the rate limit, then the
// costly key and quote work. The session receives the tunnel only after every step that can fail,
// so a refused hello leaves the connection without one and the worker may send another.
Result tunnel_hello(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                         SessionState& session, const NetRequest& q) {
  // A second hello would replace the keys and restart both frame counters in the middle of a
  // session.
  if (session.tunnel) return fail("TUNNEL_ALREADY_ESTABLISHED");
  auto client_pk_bytes = decode_hex_fixed<33>(q.client_ephemeral_pk_hex);
  if (!client_pk_bytes) return fail(client_pk_bytes.error());
  auto client_pk = p256::PublicKey::from_compressed(*client_pk_bytes);
  if (!client_pk) return fail("INVALID_CLIENT_EPHEMERAL_PK");
  auto client_nonce = decode_hex_fixed<32>(q.client_nonce_hex);
  if (!client_nonce) return fail(client_nonce.error());

  const CoordinatorIdentity* identity = config.coordinator_identity.get();
  // Each hello of an attested coordinator costs a quote capture: bounded per
  // source address and in all, before any of that work is done.
  if (identity != nullptr && session.quote_limiter != nullptr) {
    if (auto refused = session.quote_limiter->refusal(session.peer_host, "tunnel hellos")) {
      if (config.stats) config.stats->hellos_rate_limited.fetch_add(1, std::memory_order_relaxed);
      return fail(std::move(*refused));
    }
  }

  // The ephemeral scalar and the shared secret are wiped by their holders on
  // every path out of here.
  auto ephemeral = p256::generate_ephemeral_ecdh_key();
  if (!ephemeral) return fail(ephemeral.error());
  auto server_nonce = read_os_random<32>();
  if (!server_nonce) return fail(server_nonce.error());

  const ByteArray<32>& seal = authority.epoch_seal();
  TunnelState tunnel;
  // The hash covers the seal, both nonces and both ephemeral public keys. It feeds the key
  // derivation, the coordinator's signature and each frame's encryption, so two sides that saw
  // different values do not end up with a working tunnel.
  tunnel.transcript_hash =
      tunnel_transcript_hash(seal, *client_nonce, *server_nonce, *client_pk_bytes, ephemeral->public_key());
  {
    // The inner block ends the shared secret's life as soon as the keys are derived, before the
    // quote is captured.
    auto shared = ephemeral->shared_secret(*client_pk);
    if (!shared) return fail(shared.error());
    tunnel.keys = derive_tunnel_keys(*shared, tunnel.transcript_hash);
  }

  Bytes quote;
  ByteArray<64> transcript_sig{};
  if (identity != nullptr) {
    // The quote is requested for the client's nonce, while the signature below covers the whole
    // transcript, including the server's ephemeral key.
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
  // Without an identity the three coordinator members are still written, as null, so the answer
  // has the same keys either way.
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

// Opens one frame, answers the request inside and seals the answer. Errors returned as unexpected
// go to the worker in plain text, since no sealed answer exists; a refusal of the inner request
// travels encrypted like any other answer.
std::expected<Answer, std::string> encrypted_frame(FederatedEpochAuthority& authority,
                                                   const ServerTransportConfig& config, SessionState& session,
                                                   uint64_t connection_id, const NetRequest& q) {
  auto ciphertext = decode_hex_vec(q.ciphertext_hex);
  if (!ciphertext) return fail(ciphertext.error());
  if (!session.tunnel) return fail("NO_ESTABLISHED_TUNNEL");
  TunnelState& tunnel = *session.tunnel;
  // Frames must arrive in exact order; a repeated or skipped number is refused before any
  // decryption.
  if (q.seq != tunnel.next_c2s_seq)
    return fail(str_cat("TUNNEL_SEQ_MISMATCH: expected ", tunnel.next_c2s_seq, ", got ", q.seq));
  // A frame that fails to open leaves the number unspent, so the worker may
  // resend under it.
  auto plaintext = aead_decrypt(tunnel.keys.c2s_key.get(), kAeadC2sLabel, tunnel.transcript_hash, q.seq, *ciphertext);
  if (!plaintext) return fail(plaintext.error());
  // The number is part of the decryption input, so the counter must stop rather than wrap to 0 and
  // reuse numbers under the same key.
  if (tunnel.next_c2s_seq == std::numeric_limits<uint64_t>::max()) return fail("TUNNEL_SEQ_OVERFLOW");
  ++tunnel.next_c2s_seq;

  Answer inner;
  auto request = decode_net_request(as_chars(*plaintext));
  if (!request) {
    count_request(config, kRequestGroupUnparsed, fail("BAD_INNER_REQUEST"));
    // The frame itself opened, so its number stays spent and this refusal is sealed like a normal
    // answer.
    inner = {error_response("BAD_INNER_REQUEST: " + request.error()), true};
  } else {
    inner = answer_inner(authority, config, session, connection_id, *request);
  }
  // Has to wait until here, because decoding reads directly from this buffer.
  secure_wipe(plaintext->data(), plaintext->size());

  if (tunnel.next_s2c_seq == std::numeric_limits<uint64_t>::max()) return fail("TUNNEL_SEQ_OVERFLOW");
  // The number is taken before sealing, so a failed seal spends it too and no two answers are
  // sealed under the same one.
  uint64_t seq = tunnel.next_s2c_seq++;
  auto sealed =
      aead_encrypt(tunnel.keys.s2c_key.get(), kAeadS2cLabel, tunnel.transcript_hash, seq, as_bytes(inner.text));
  if (!sealed) return fail(sealed.error());
  json::Writer w;
  w.begin_object()
      .key("ciphertext_hex").hex(*sealed)
      .key("encrypted").boolean(true)
      .key("ok").boolean(true)
      .key("seq").u64(seq)
      .end_object();
  // The envelope says "ok" because the frame opened. The refused flag is the inner answer's, so a
  // refused request inside a tunnel does not extend the idle deadline either.
  return Answer{w.take(), inner.refused};
}

Answer respond_to_net_line(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                           SessionState& session, uint64_t connection_id, std::string_view line) {
  auto request = decode_net_request(line);
  if (!request) {
    count_request(config, kRequestGroupUnparsed, fail("BAD_NET_REQUEST"));
    return {error_response("BAD_NET_REQUEST: " + request.error()), true};
  }
  return handle_wire_request(authority, config, session, connection_id, *request);
}

}  // namespace

// Tunnel operations are handled here; the rest go to answer_inner unless they ought to have come
// through the tunnel.
Answer handle_wire_request(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                           SessionState& session, uint64_t connection_id, const NetRequest& request) {
  switch (request.op) {
    case NetOp::TunnelHello: {
      auto answer = tunnel_hello(authority, config, session, request);
      count_request(config, static_cast<uint32_t>(NetOp::TunnelHello), answer);
      if (!answer) return {error_response(answer.error()), true};
      if (config.stats) config.stats->tunnel_handshakes.fetch_add(1, std::memory_order_relaxed);
      return {std::move(*answer), false};
    }
    case NetOp::EncryptedFrame: {
      // A frame that opens is counted as the request it carries.
      auto answer = encrypted_frame(authority, config, session, connection_id, request);
      if (!answer) {
        count_request(config, static_cast<uint32_t>(NetOp::EncryptedFrame), fail(answer.error()));
        return {error_response(answer.error()), true};
      }
      return std::move(*answer);
    }
    default:
      break;
  }
  // Once a tunnel stands, plain requests are refused even where the configuration leaves the
  // tunnel optional, so a session cannot fall back to plain text.
  if (config.require_encrypted_tunnel || session.tunnel) {
    count_request(config, static_cast<uint32_t>(request.op), fail("ENCRYPTED_TUNNEL_REQUIRED"));
    return {error_response("ENCRYPTED_TUNNEL_REQUIRED"), true};
  }
  return answer_inner(authority, config, session, connection_id, request);
}

// Groups run as request operations, then privileged operations, then unparsed. The two bounds must
// match the lengths of the tag arrays, or the lookups here would run past their ends.
std::string_view request_group_name(uint32_t group) {
  if (group < kRequestGroupPrivileged) return kNetOpTags[group];
  if (group < kRequestGroupUnparsed) return kPrivilegedOpTags[group - kRequestGroupPrivileged];
  return "unparsed";
}

// fetch_add returns the value before the addition, so the first id is 1. Relaxed order is enough
// because only distinctness matters.
uint64_t next_connection_id() { return g_connection_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

namespace {

// Lets a last answer reach the peer before the connection closes: closing
// with unread input resets the connection, which may discard the answer.
// Bounded in bytes and time.
void close_after_answer(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Draining stops at the peer's close, a read error, the byte limit or after one second, so a
  // peer that keeps sending cannot hold the connection open.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  uint8_t sink[8192];
  size_t drained = 0;
  while (drained < kMaxRequestLineBytes && std::chrono::steady_clock::now() < until) {
    auto n = net::recv_some(fd, sink);
    if (!n || *n == 0) break;
    drained += *n;
  }
}

// The life of one connection: wait for a line, let the session answer it, send the answer, set the
// next deadline. Returning from here ends the connection, and the session goes with it.
void run_connection(FederatedEpochAuthority& authority, const ServerTransportConfig& config, int fd,
                    const net::SocketAddress& peer, ByteBudget* budget, RateLimiter* quote_limiter) {
  using Clock = std::chrono::steady_clock;
  // At least one millisecond, so a zero or negative setting still gives a deadline that lies
  // ahead.
  const std::chrono::milliseconds idle = std::max(config.idle_timeout, std::chrono::milliseconds(1));
  const Clock::time_point handshake_by =
      Clock::now() + std::max(config.handshake_timeout, std::chrono::milliseconds(1));
  LineReader reader(fd, kMaxRequestLineBytes - 1, 8192);
  reader.set_budget(budget);
  reader.set_idle_capacity(kIdleLineBufferBytes);
  TransportSession session(authority, config, peer.host(), quote_limiter);
  // Only an answered request moves the idle deadline: blank lines, refused
  // lines and bytes that never end a line do not keep a slot.
  Clock::time_point idle_by = Clock::now() + idle;
  // Until the session is established the earlier deadline applies, afterwards only the idle one.
  // With 60 s idle and 10 s for the handshake, a silent peer is closed after 10 s, an established
  // one 60 s after its last accepted request.
  auto arm = [&] { reader.set_deadline(session.established() ? idle_by : std::min(idle_by, handshake_by)); };
  arm();
  std::string_view line;
  for (;;) {
    switch (reader.next(&line)) {
      case LineReader::Status::kLine:
        break;
      case LineReader::Status::kTimedOut:
        // A time-out before the deadline is only the socket's periodic wake-up, and reading goes
        // on.
        if (reader.deadline_passed()) {
          if (config.stats) {
            // Counted as a handshake close only when the handshake deadline was the one in force:
            // the session is not established and that deadline falls before the idle one.
            auto& closed = session.established() || idle_by <= handshake_by ? config.stats->connections_closed_idle
                                                                               : config.stats->connections_closed_handshake;
            closed.fetch_add(1, std::memory_order_relaxed);
          }
          return;
        }
        continue;
      case LineReader::Status::kTooLong: {
        count_request(config, kRequestGroupUnparsed, fail("FRAME_TOO_LARGE"));
        // Draining only helps an answer that was actually sent, so it is skipped when the send
        // failed.
        if (net::send_all(fd, as_bytes(TransportSession::too_long_answer()))) close_after_answer(fd);
        return;
      }
      case LineReader::Status::kError:
        // Every connection's buffers together are at their cap: this one,
        // which needs more, goes; the others keep theirs.
        if (reader.error() == ENOBUFS && config.stats)
          config.stats->connections_closed_buffer.fetch_add(1, std::memory_order_relaxed);
        return;
      case LineReader::Status::kEnd:
        return;
    }
    // A skipped line sends nothing and leaves the idle deadline as it was, but still passes
    // through the shrinking and re-arming below.
    TransportSession::Step step = session.on_line(line);
    if (step.verdict == TransportSession::Verdict::kClose) return;
    // The buffer a long line needed goes back before the peer hears the
    // answer, and so before it can send more.
    reader.shrink_to_idle();
    if (step.verdict == TransportSession::Verdict::kAnswer) {
      if (!net::send_all(fd, as_bytes(step.answer))) return;
      if (!step.refused) idle_by = Clock::now() + idle;
    }
    arm();
  }
}

}  // namespace

// The connection id is drawn once and stays the same for the session; net_hello mixes it into the
// nonce.
TransportSession::TransportSession(FederatedEpochAuthority& authority, const ServerTransportConfig& config,
                                   std::string peer_host, RateLimiter* quote_limiter)
    : authority_(authority),
      config_(config),
      connection_id_(next_connection_id()),
      session_(std::make_unique<SessionState>()) {
  session_->peer_host = std::move(peer_host);
  session_->quote_limiter = quote_limiter;
}

// Decides when the handshake deadline stops applying. Where the tunnel is required only a tunnel
// counts; otherwise one request answered without refusal is enough.
bool TransportSession::established() const {
  return session_->tunnel.has_value() || (answered_ && !config_.require_encrypted_tunnel);
}

// The session, with its tunnel keys, is wiped as it goes.
TransportSession::~TransportSession() = default;

// Invalid UTF-8 closes the connection without an answer, and a blank line is passed over. Anything
// else gets exactly one answer line, refusals included.
TransportSession::Step TransportSession::on_line(std::string_view line) {
  if (!valid_utf8(line)) return {Verdict::kClose, {}};
  std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return {Verdict::kSkip, {}};
  Answer answer = respond_to_net_line(authority_, config_, *session_, connection_id_, trimmed);
  // Never reset, so a later refusal does not bring the handshake deadline back.
  if (!answer.refused) answered_ = true;
  Step step{Verdict::kAnswer, std::move(answer.text), answer.refused};
  step.answer.push_back('\n');
  return step;
}

std::string TransportSession::too_long_answer() {
  std::string refusal(kFrameTooLargeLine);
  refusal.push_back('\n');
  return refusal;
}

TransportServer::TransportServer(std::unique_ptr<net::ConnServer> server) : server_(std::move(server)) {}

// The connection handler holds raw pointers to the budget and the limiter, so the server is
// stopped here, before those members are destroyed.
TransportServer::~TransportServer() { stop(); }

std::expected<std::unique_ptr<TransportServer>, std::string> TransportServer::bind(std::string_view address) {
  auto server = net::ConnServer::bind(address);
  if (!server) return std::unexpected(server.error().text());
  return std::unique_ptr<TransportServer>(new TransportServer(std::move(*server)));
}

void TransportServer::serve(SharedAuthority authority, SharedConfig config) {
  const std::chrono::milliseconds idle = std::max(config->idle_timeout, std::chrono::milliseconds(1));
  net::ConnServerOptions options;
  options.max_connections = config->max_connections;
  options.max_per_address = config->max_connections_per_address;
  // Both are shared by all connections of this server and reach the handler as raw pointers, so
  // they must stay in place while connections run.
  line_budget_ = std::make_unique<ByteBudget>(config->max_buffered_bytes);
  quote_limiter_ = std::make_unique<RateLimiter>(config->quote_limits);
  // Reads wake at least once a second so the idle deadline is kept even
  // when the socket's own time-out would run longer.
  options.read_timeout = std::min(idle, std::chrono::milliseconds(1000));
  options.write_timeout = idle;
  // An aliasing pointer: it points at the `connections` member but shares ownership of the whole
  // statistics object, which therefore lives as long as the server uses it.
  if (config->stats) options.stats = std::shared_ptr<net::ConnServerStats>(config->stats, &config->stats->connections);
  // The handler holds its own shared references to the authority and the configuration, so both
  // outlive the caller's copies.
  server_->serve(options, [authority, config, budget = line_budget_.get(), limiter = quote_limiter_.get()](
                             int fd, const net::SocketAddress& peer) {
    run_connection(*authority, *config, fd, peer, budget, limiter);
  });
}

void TransportServer::stop() { server_->stop(); }

std::expected<void, std::string> serve_tcp_blocking_with_config(SharedAuthority authority, std::string_view address,
                                                                SharedConfig config) {
  // The server belongs to this function, so its destructor stops it on return. Only a failure to
  // bind is reported as an error.
  auto server = TransportServer::bind(address);
  if (!server) return std::unexpected(std::move(server.error()));
  (*server)->serve(std::move(authority), std::move(config));
  return {};
}

}  // namespace vy::transport
