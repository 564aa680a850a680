#include "vy_federated_authority/quorum/witness_server.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/hex.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/ossl.h"
#include "base/str.h"
#include "vy_federated_authority/quorum/witness_store.h"

namespace vy::quorum {
namespace {

constexpr auto kIoTimeout = std::chrono::seconds(5);
constexpr size_t kReadChunk = 8192;
// How often a stoppable accept loop looks at its flag.
constexpr auto kAcceptPoll = std::chrono::milliseconds(200);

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

// Counts live connections; a slot is released when its thread ends.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(size_t max) : max_(max) {}
  bool try_take() {
    size_t n = live_.load();
    do {
      if (n >= max_) return false;
    } while (!live_.compare_exchange_weak(n, n + 1));
    return true;
  }
  void release() { live_.fetch_sub(1); }
  size_t live() const { return live_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> live_{0};
};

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

void serve_witness_conn(WitnessServerState& state, UniqueFd conn) {
  const int fd = conn.get();
  // A refusal that ends the connection: the line, frame or order was wrong.
  auto refuse_frame = [&](std::string text) {
    if (state.stats) state.stats->refuse(WitnessStats::kBadFrame);
    send_line(fd, witness_refusal(text));
  };
  (void)net::set_read_timeout(fd, kIoTimeout);
  (void)net::set_write_timeout(fd, kIoTimeout);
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

void run_witness_accept_loop(std::shared_ptr<WitnessServerState> state, const UniqueFd& listener,
                             const WitnessServeOptions& options) {
  auto slots = std::make_shared<ConnectionSlots>(options.max_connections);
  WitnessStats* stats = state->stats.get();
  for (;;) {
    if (options.stop && options.stop->load()) {
      // Sessions whose peers have gone end within moments; let them, so an
      // owner that exits next does not race their last steps.
      (void)poll_until([&] { return slots->live() == 0; }, std::chrono::seconds(2));
      return;
    }
    std::optional<std::chrono::nanoseconds> wait;
    if (options.stop) wait = kAcceptPoll;
    auto conn = net::tcp_accept(listener.get(), wait);
    if (!conn) continue;  // a failed or timed-out accept costs nothing but a retry
    // Beyond the bound the connection is closed at once: live sessions keep
    // their threads, and a flood cannot exhaust threads or memory.
    if (!slots->try_take()) {
      if (stats) stats->connections_rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (stats) stats->connections_open.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([state, slots, stats, c = std::move(*conn)]() mutable {
        // Nothing may leave a connection's thread: an escaping exception
        // would end the witness.
        try {
          serve_witness_conn(*state, std::move(c));
        } catch (...) {
        }
        ossl::release_thread_state();
        if (stats) stats->connections_open.fetch_sub(1, std::memory_order_relaxed);
        slots->release();
      }).detach();
    } catch (const std::exception&) {
      // No thread: the lambda (and the connection it holds) is gone already.
      if (stats) stats->connections_open.fetch_sub(1, std::memory_order_relaxed);
      slots->release();
    }
  }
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

  auto addr = net::resolve(listen_addr, net::SocketType::kStream);
  if (!addr) return std::unexpected(str_cat("bind ", listen_addr, ": ", addr.error().text()));
  auto listener = net::tcp_listen(*addr);
  if (!listener) return std::unexpected(str_cat("bind ", listen_addr, ": ", listener.error().text()));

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
  run_witness_accept_loop(std::move(state), *listener, options);
  return {};
}

}  // namespace vy::quorum
