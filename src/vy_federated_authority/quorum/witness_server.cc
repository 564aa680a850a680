#include "vy_federated_authority/quorum/witness_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/hex.h"
#include "base/line_reader.h"
#include "base/rate_limit.h"
#include "base/net.h"
#include "base/str.h"
#include "vy_federated_authority/quorum/witness_store.h"

namespace vy::quorum {
namespace {

// A whole line must arrive within this of the last answered one (or of
// accept); sessions kept between rounds are closed once they idle past it.
constexpr auto kLineTimeout = std::chrono::seconds(5);
// The tunnel must be established within this of accept.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// One read waits at most this, so the deadlines are looked at in time.
constexpr auto kReadSlice = std::chrono::seconds(1);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr size_t kReadChunk = 8192;
constexpr size_t kIdleBufferBytes = size_t{64} << 10;
// Requests answered after one pass over the store, at most.
constexpr size_t kMaxWitnessBatch = 16;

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
                         std::optional<Secret<32>>* session, const WitnessPeer& peer) {
  // An attested witness captures a quote for every hello: bounded per
  // source address and in all, before any of that work is done.
  if (state.identity && peer.quote_limiter) {
    if (auto refused = peer.quote_limiter->refusal(peer.host, "tunnel hellos")) {
      if (state.stats) state.stats->hellos_rate_limited.fetch_add(1, std::memory_order_relaxed);
      return witness_refusal(*refused);
    }
  }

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

WitnessServerState::WitnessServerState(std::string id, p256::SigningKey key,
                                       std::shared_ptr<const CoordinatorIdentity> attested, WitnessInner record,
                                       std::vector<ByteArray<33>> accepted_keys)
    : witness_id(std::move(id)),
      signing_key(std::move(key)),
      pubkey_compressed(signing_key.public_key().compressed()),
      identity(std::move(attested)),
      coordinator_keys(std::move(accepted_keys)),
      store(std::make_unique<WitnessStore>(std::move(record))) {}

WitnessServerState::~WitnessServerState() = default;

void serve_witness_conn(WitnessServerState& state, int fd, const WitnessPeer& peer) {
  using Clock = std::chrono::steady_clock;
  LineReader reader(fd, kMaxWitnessLine - 1, kReadChunk);
  reader.set_budget(peer.line_budget);
  reader.set_idle_capacity(kIdleBufferBytes);
  std::optional<Secret<32>> session;
  uint64_t recv_seq = 1;
  uint64_t send_seq = 1;
  const Clock::time_point handshake_by = Clock::now() + kHandshakeTimeout;
  // Only an answered line moves it: blank lines, refused hellos and bytes
  // that never end a line do not keep a slot.
  Clock::time_point line_by = Clock::now() + kLineTimeout;

  // Requests that arrived together (a client keeping several outstanding)
  // are answered together, in order, after one pass over the store; an
  // entry without a request is a refusal decided already.
  std::vector<WitnessInnerRequest> batch;
  std::vector<std::optional<std::string>> slots;
  // Answers the batch; false when the connection is lost.
  auto answer_batch = [&]() -> bool {
    if (slots.empty()) return true;
    std::vector<std::string> answers = handle_inner_witness_batch(state, batch);
    size_t next = 0;
    bool sent = true;
    for (std::optional<std::string>& slot : slots) {
      std::string answer = slot ? std::move(*slot) : std::move(answers[next++]);
      if (!sent) continue;
      auto sealed = encrypt_aead_frame(*session, kDirWitnessToClient, send_seq, as_bytes(answer));
      if (!sealed) {
        sent = false;
        continue;
      }
      ++send_seq;
      std::string out = encode_wire_frame(std::move(*sealed));
      out.push_back('\n');
      if (!net::send_all(fd, as_bytes(out))) sent = false;
    }
    batch.clear();
    slots.clear();
    reader.shrink_to_idle();
    line_by = Clock::now() + kLineTimeout;
    return sent;
  };
  // A refusal that ends the connection: the line, frame or order was wrong.
  // What came before it is answered first.
  auto refuse_frame = [&](std::string text) {
    if (!answer_batch()) return;
    if (state.stats) state.stats->refuse(WitnessStats::kBadFrame);
    send_line(fd, witness_refusal(text));
  };

  for (;;) {
    // Nothing more has arrived: answer what has, before waiting.
    if (!reader.line_buffered() || slots.size() >= kMaxWitnessBatch) {
      if (!answer_batch()) return;
    }
    reader.set_deadline(session ? line_by : std::min(line_by, handshake_by));
    std::string_view line;
    LineReader::Status status = reader.next(&line);
    if (status == LineReader::Status::kTimedOut && !reader.deadline_passed()) continue;
    if (status == LineReader::Status::kTooLong) {
      refuse_frame("WITNESS_FRAME_TOO_LARGE");
      return;
    }
    if (status != LineReader::Status::kLine) {
      (void)answer_batch();
      return;
    }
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
      send_line(fd, answer_hello(state, *hello, &session, peer));
      reader.shrink_to_idle();
      if (session) line_by = Clock::now() + kLineTimeout;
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
    WipeGuard wipe(plain->data(), plain->size());
    auto request = decode_inner_request(as_chars(*plain));
    if (request) {
      batch.push_back(std::move(*request));
      slots.emplace_back();
    } else {
      if (state.stats) state.stats->refuse(WitnessStats::kBadFrame);
      slots.emplace_back(witness_refusal("BAD_WITNESS_REQ: " + request.error()));
    }
  }
}

void serve_witness(std::shared_ptr<WitnessServerState> state, net::ConnServer& server,
                   const WitnessServeOptions& options) {
  net::ConnServerOptions conn;
  conn.max_connections = options.max_connections;
  conn.max_per_address = options.max_connections_per_address;
  conn.read_timeout = kReadSlice;
  conn.write_timeout = kWriteTimeout;
  if (options.stats) conn.stats = std::shared_ptr<net::ConnServerStats>(options.stats, &options.stats->connections);
  // Witness lines are small (64 KiB at most): every slot's full buffer fits.
  ByteBudget budget(options.max_connections * (kMaxWitnessLine + kReadChunk + (size_t{4} << 10)));
  RateLimiter limiter(options.quote_limits);
  server.serve(conn, [&state, &budget, &limiter](int fd, const net::SocketAddress& peer) {
    serve_witness_conn(*state, fd, WitnessPeer{peer.host(), &limiter, &budget});
  });
}

std::expected<void, std::string> serve_witness_blocking(const std::string& listen_addr,
                                                        const std::string& witness_id,
                                                        const std::string& state_path,
                                                        std::shared_ptr<const CoordinatorIdentity> identity,
                                                        std::vector<ByteArray<33>> coordinator_keys,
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

  const uint64_t held_seq = inner->highest_wal_seq;
  const std::optional<ByteArray<33>> pinned = inner->coordinator_pubkey;
  auto state = std::make_shared<WitnessServerState>(witness_id, std::move(*key), std::move(identity),
                                                    std::move(*inner), std::move(coordinator_keys));
  state->stats = options.stats;
  if (state->stats) state->stats->highest_wal_seq.store(held_seq, std::memory_order_relaxed);
  if (state->coordinator_keys.empty()) {
    std::string warning = "WARNING: no --coordinator-key given: this witness trusts on first use";
    if (pinned) {
      warning += str_cat(" and has pinned coordinator key ", encode_hex(*pinned));
    } else {
      warning += ", pinning the first coordinator key whose signed advance it accepts";
    }
    warning += "\n";
    std::fputs(warning.c_str(), stderr);
  }
  serve_witness(std::move(state), **server, options);
  return {};
}

}  // namespace vy::quorum
