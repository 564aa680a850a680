/*
 * Turns worker operations into JSON request lines for the coordinator and decodes the answer
 * lines, over one TCP connection that carries one request and one answer at a time. Signed
 * operations pass through signed_ok and signed_frame to request, which encrypts when a tunnel is
 * open; plain_roundtrip does the actual write and read. The expected order is connect,
 * open_tunnel, enroll if needed, authenticate, then signed operations, because authentication
 * checks the tunnel's seal and signed frames use the session's seal and nonce. Dropping the tunnel
 * clears the connection and session together, while the details reconnect needs to restore them
 * are kept.
 */
#include "vy_worker/client.h"

#include "base/hash.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/net.h"
#include "base/os.h"
#include "base/str.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/record_json.h"
#include "vy_federated_authority/identity/coordinator_identity.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy::worker {
namespace {

// The caller supplies the whole prefix, separators included, so "CONNECT_FAILED: host:7000: " is
// followed directly by the network error's text.
WorkerError net_failure(std::string_view what, const net::NetError& e) {
  return WorkerError::connection(str_cat(what, e.text()));
}

// For the requests that need nothing but a node: op_line("net_hello", 7) yields an object with
// node_id 7 and op "net_hello".
std::string op_line(std::string_view op, uint64_t node_id) {
  json::Writer w;
  w.begin_object().key("node_id").u64(node_id).key("op").string(op).end_object();
  return w.take();
}

// Nested answer objects stay as raw JSON text in Response until an operation asks for one; the
// decoder passed in then parses it. An absent member is a protocol error that names the field, and
// the decoder's own error is passed on unchanged.
template <typename T>
std::expected<T, WorkerError> raw_member(const std::optional<std::string>& m, std::string_view name,
                                         std::expected<T, WorkerError> (*decode)(std::string_view)) {
  if (!m) return std::unexpected(WorkerError::protocol("BAD_RESPONSE: missing field `" + std::string(name) + "`"));
  return decode(*m);
}

}  // namespace

WorkerClient::WorkerClient(UniqueFd fd, ClientOptions options) : fd_(std::move(fd)), options_(std::move(options)) {
  // The reader gets the bare descriptor number and not ownership, so it is created after fd_ is
  // set. fd_ is also declared before reader_, so the reader is destroyed first.
  reader_.emplace(fd_.get(), kMaxResponseLineBytes, 8192);
}

WorkerClient::~WorkerClient() = default;

// Static and free of member state, so connect can use it before a client exists and reconnect can
// use it on an existing one. On an error after the TCP connect, the UniqueFd closes the socket as
// it goes out of scope.
std::expected<UniqueFd, WorkerError> WorkerClient::open_connection(const ClientOptions& options) {
  auto addr = net::resolve(options.coordinator, net::SocketType::kStream);
  if (!addr) return std::unexpected(WorkerError::connection("INVALID_COORDINATOR_ADDRESS: " + addr.error().text()));
  const std::string where = "CONNECT_FAILED: " + options.coordinator + ": ";
  auto fd = net::tcp_connect(*addr, options.timeout);
  if (!fd) return std::unexpected(net_failure(where, fd.error()));
  // Both limits are set before any protocol byte is exchanged, so the tunnel handshake and
  // authentication are bounded by them as well.
  if (auto r = net::set_read_timeout(fd->get(), options.timeout); !r) return std::unexpected(net_failure(where, r.error()));
  if (auto w = net::set_write_timeout(fd->get(), options.timeout); !w)
    return std::unexpected(net_failure(where, w.error()));
  return std::move(*fd);
}

// Opens the socket and sends no request; the tunnel and authentication are separate calls. The
// constructor is private, which make_unique could not reach, hence the plain new.
std::expected<std::unique_ptr<WorkerClient>, WorkerError> WorkerClient::connect(const ClientOptions& options) {
  auto fd = open_connection(options);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::unique_ptr<WorkerClient>(new WorkerClient(std::move(*fd), options));
}

// The reader goes before the descriptor it reads from. wants_tunnel_ and last_auth_ are left alone
// on purpose: reconnect uses them to rebuild what is cleared here. next_frame_seq_ keeps its old
// value until the next successful net_auth_p256 sets it back to 1.
void WorkerClient::drop_tunnel() {
  reader_.reset();
  fd_.reset();
  tunnel_.reset();
  pending_hello_.reset();
  auth_.reset();
  dropped_ = true;
}

// Starts by dropping everything, so if the new connection cannot be opened, dropped_ stays set and
// later requests fail with "TUNNEL_DROPPED" instead of touching an empty descriptor.
std::expected<void, WorkerError> WorkerClient::reconnect() {
  drop_tunnel();
  auto fd = open_connection(options_);
  if (!fd) return std::unexpected(std::move(fd.error()));
  fd_ = std::move(*fd);
  reader_.emplace(fd_.get(), kMaxResponseLineBytes, 8192);
  // Must be cleared before the handshakes below, since send_line refuses to write while it is set.
  dropped_ = false;
  // The tunnel comes before authentication, so that the hello and the signature travel encrypted
  // and net_hello has the new tunnel's seal to compare with.
  if (wants_tunnel_) {
    if (auto t = open_tunnel(); !t) return std::unexpected(std::move(t.error()));
  }
  if (last_auth_) {
    // A copy: authenticate replaces what it reads from.
    auto [node_id, key] = *last_auth_;
    if (auto a = authenticate(node_id, key); !a) return a;
  }
  return {};
}

// Answers from local state without asking the coordinator. It becomes empty after a successful
// net_hello as well as after a dropped tunnel, until net_auth_p256 succeeds again.
std::optional<uint64_t> WorkerClient::authenticated_node() const {
  if (!auth_) return std::nullopt;
  return auth_->node_id;
}

// ---- lines ----

std::expected<void, WorkerError> WorkerClient::send_line(const std::string& line) {
  // After a drop both fd_ and reader_ are empty. Stopping here also protects read_line, which
  // dereferences reader_ without a check and is called only after a successful send.
  if (dropped_) return std::unexpected(WorkerError::connection("TUNNEL_DROPPED"));
  std::string framed = line + "\n";
  auto sent = net::send_all(fd_.get(), as_bytes(framed));
  if (!sent) {
    if (sent.error().is_timed_out())
      return std::unexpected(WorkerError::connection(
          str_cat("WRITE_FAILED: timed out after ", static_cast<uint64_t>(options_.timeout.count()), " ms")));
    return std::unexpected(net_failure("WRITE_FAILED: ", sent.error()));
  }
  return {};
}

// Returns a string of its own, so the answer stays valid when the reader moves on or drop_tunnel
// destroys it. An overlong line is a protocol error; a closed connection, a timeout and a read
// error are connection errors.
std::expected<std::string, WorkerError> WorkerClient::read_line() {
  std::string_view line;
  switch (reader_->next(&line)) {
    case LineReader::Status::kLine: return std::string(line);
    case LineReader::Status::kEnd: return std::unexpected(WorkerError::connection("CONNECTION_CLOSED"));
    case LineReader::Status::kTooLong: return std::unexpected(WorkerError::protocol("RESPONSE_TOO_LARGE"));
    case LineReader::Status::kTimedOut:
      return std::unexpected(WorkerError::connection(
          str_cat("READ_FAILED: timed out after ", static_cast<uint64_t>(options_.timeout.count()), " ms")));
    case LineReader::Status::kError: break;
  }
  return std::unexpected(WorkerError::connection("READ_FAILED: " + os_error_text(reader_->error())));
}

// Nothing in this exchange matches an answer to its request except order, so each line sent must
// have its answer read before the next is sent. An answer with ok:false is still returned as a
// value here; request_ok and signed_ok turn it into an error.
std::expected<Response, WorkerError> WorkerClient::plain_roundtrip(const std::string& line) {
  if (auto s = send_line(line); !s) return std::unexpected(s.error());
  auto answer = read_line();
  if (!answer) return std::unexpected(answer.error());
  return parse_response(*answer);
}

// Without a tunnel this is a plain exchange. With one, the line is sealed into a frame, the outer
// answer is checked, and the answer inside it is opened and returned, so callers see the same
// Response either way.
std::expected<Response, WorkerError> WorkerClient::request(const std::string& line) {
  if (dropped_) return std::unexpected(WorkerError::connection("TUNNEL_DROPPED"));
  if (!tunnel_) return plain_roundtrip(line);
  // The number is spent here, whatever the coordinator makes of the frame.
  auto frame = tunnel_->seal(as_bytes(line));
  if (!frame) {
    drop_tunnel();
    return std::unexpected(WorkerError::local(frame.error()));
  }
  // The sealed line is kept as text so that a second send repeats the same bytes; sealing again
  // would spend another number. Only a readable refusal leads to that second send. If the exchange
  // itself fails, the coordinator may already have taken the frame, so it is not repeated.
  const std::string outer_line = frame->line();
  auto outer = plain_roundtrip(outer_line);
  // A plain answer is the tunnel's own refusal: the frame was not taken and
  // its number is still the coordinator's next. Only this same frame may go
  // under it, so it goes once more as it was.
  if (outer && !outer->ok) outer = plain_roundtrip(outer_line);
  // Reached with an error when no answer could be read, or with an ok:false answer when the second
  // send was refused too. Both end the tunnel, and the result is passed on so the caller still
  // learns the cause.
  if (!outer || !outer->ok) {
    drop_tunnel();
    return outer;
  }
  auto inner = open_answer(*outer);
  // An answer that does not open (or read) leaves the two sides out of step
  // or the coordinator broken: the tunnel is not used again.
  if (!inner) drop_tunnel();
  return inner;
}

// Needs an open tunnel. The sequence number comes from the answer and is handed to the tunnel
// together with the ciphertext. The decrypted text may itself say ok:false: that is an ordinary
// refusal of the request, returned as a value, and it leaves the tunnel in use.
std::expected<Response, WorkerError> WorkerClient::open_answer(const Response& outer) {
  if (!outer.encrypted) return std::unexpected(WorkerError::protocol("BAD_RESPONSE: expected an encrypted frame"));
  auto rseq = required(outer.seq, "seq");
  if (!rseq) return std::unexpected(rseq.error());
  auto hex = required(outer.ciphertext_hex, "ciphertext_hex");
  if (!hex) return std::unexpected(hex.error());
  auto ciphertext = decode_hex_vec(*hex);
  if (!ciphertext) return std::unexpected(WorkerError::protocol("BAD_RESPONSE: `ciphertext_hex`: " + ciphertext.error()));
  auto plain = tunnel_->open(*rseq, *ciphertext);
  if (!plain) return std::unexpected(WorkerError::protocol(plain.error()));
  return parse_response(as_chars(*plain));
}

// A value returned from here has ok set, so callers need only check that the fields they want are
// present.
std::expected<Response, WorkerError> WorkerClient::request_ok(const std::string& line) {
  auto r = request(line);
  if (r && !r->ok) return std::unexpected(WorkerError::refused(r->error));
  return r;
}

// ---- tunnel ----

std::expected<TunnelInfo, WorkerError> WorkerClient::open_tunnel() {
  // The hello goes out through plain_roundtrip because no keys are agreed yet. Its client nonce is
  // needed again below, both to derive the tunnel and to check the coordinator's quote.
  auto hello = transport::ClientTunnel::fresh_hello();
  if (!hello) return std::unexpected(WorkerError::local(hello.error()));
  auto r = plain_roundtrip(hello->request_line());
  if (!r) return std::unexpected(r.error());
  if (!r->ok) return std::unexpected(WorkerError::refused(r->error));

  TunnelInfo info;
  auto seal_hex = required(r->epoch_seal_hex, "epoch_seal_hex");
  auto eph_hex = required(r->server_ephemeral_pk_hex, "server_ephemeral_pk_hex");
  auto nonce_hex = required(r->server_nonce_hex, "server_nonce_hex");
  if (!seal_hex) return std::unexpected(seal_hex.error());
  if (!eph_hex) return std::unexpected(eph_hex.error());
  if (!nonce_hex) return std::unexpected(nonce_hex.error());
  // Each decode fixes the exact size: 32 bytes for the seal and the nonce, 33 for a compressed
  // P-256 point, which is 66 hex digits.
  auto seal = decode_member_hex<32>(*seal_hex, "epoch_seal_hex");
  auto server_eph = decode_member_hex<33>(*eph_hex, "server_ephemeral_pk_hex");
  auto server_nonce = decode_member_hex<32>(*nonce_hex, "server_nonce_hex");
  if (!seal) return std::unexpected(seal.error());
  if (!server_eph) return std::unexpected(server_eph.error());
  if (!server_nonce) return std::unexpected(server_nonce.error());
  // The parsed key is discarded; this test makes a bad point a protocol error of the
  // coordinator's, where a failure in establish is reported as a local one.
  if (!p256::PublicKey::from_compressed(*server_eph))
    return std::unexpected(WorkerError::protocol("BAD_RESPONSE: invalid server ephemeral key"));
  auto tunnel = transport::ClientTunnel::establish(*hello, *seal, *server_nonce, *server_eph);
  if (!tunnel) return std::unexpected(WorkerError::local(tunnel.error()));

  info.epoch_seal = *seal;
  info.transcript_hash = tunnel->transcript_hash();
  // The identity check needs the transcript hash, so it runs after the tunnel is derived but
  // before it is stored. A coordinator that fails it never gets a request through this new tunnel.
  if (auto c = check_coordinator(*r, hello->client_nonce, info.transcript_hash, &info); !c)
    return std::unexpected(c.error());
  tunnel_.emplace(std::move(*tunnel));
  // net_hello later compares its seal with this copy. wants_tunnel_ outlives a drop, which is how
  // reconnect knows to open a tunnel again.
  tunnel_seal_ = *seal;
  wants_tunnel_ = true;
  return info;
}

// Checks run from key to pin to transcript signature to quote, and each must pass before the next.
// `info` is filled in along the way, but open_tunnel discards it on an error, so a partly checked
// identity is not handed out.
std::expected<void, WorkerError> WorkerClient::check_coordinator(const Response& r, const ByteArray<32>& client_nonce,
                                                                 const ByteArray<32>& transcript_hash,
                                                                 TunnelInfo* info) {
  // With none of the three fields, any and all are both false and the coordinator counts as having
  // no identity; with all three, both are true. A key and signature without a quote give any true
  // and all false, which is rejected.
  const bool any = r.coord_p256_pubkey_hex || r.coord_tdx_quote_hex || r.transcript_sig_hex;
  const bool all = r.coord_p256_pubkey_hex && r.coord_tdx_quote_hex && r.transcript_sig_hex;
  if (any && !all)
    return std::unexpected(WorkerError::protocol("BAD_RESPONSE: coordinator identity fields must be all present or all null"));
  if (!any) {
    // A missing identity is acceptable only when the options ask for neither a policy nor a pinned
    // key; otherwise leaving the fields out would bypass both checks.
    if (options_.trust.policy || options_.trust.pinned_key)
      return std::unexpected(WorkerError::untrusted("COORDINATOR_NOT_ATTESTED"));
    return {};
  }
  auto key_bytes = decode_hex_fixed<33>(*r.coord_p256_pubkey_hex);
  if (!key_bytes) return std::unexpected(WorkerError::untrusted("COORDINATOR_KEY_INVALID"));
  auto key = p256::PublicKey::from_compressed(*key_bytes);
  if (!key) return std::unexpected(WorkerError::untrusted("COORDINATOR_KEY_INVALID"));
  if (options_.trust.pinned_key && *options_.trust.pinned_key != *key_bytes)
    return std::unexpected(WorkerError::untrusted("COORDINATOR_KEY_MISMATCH"));
  // The signature covers this handshake's transcript hash, so it shows that the holder of the
  // identity key took part in this exchange; knowing the public key is not enough.
  auto sig = decode_hex_fixed<64>(*r.transcript_sig_hex);
  if (!sig || !key->verify(transcript_hash, *sig))
    return std::unexpected(WorkerError::untrusted("COORDINATOR_TRANSCRIPT_SIGNATURE_INVALID"));
  info->coordinator_key = *key_bytes;
  // Without a policy the quote is not even decoded, and coordinator_quote_verified stays false
  // although a quote was present.
  if (!options_.trust.policy) return {};

  auto quote = decode_hex_vec(*r.coord_tdx_quote_hex);
  if (!quote) return std::unexpected(WorkerError::protocol("BAD_RESPONSE: `coord_tdx_quote_hex`: " + quote.error()));
  const uint64_t now =
      options_.attestation_unix_secs ? *options_.attestation_unix_secs : wall_clock_unix_secs(*options_.clock);
  // The expected report data is built from this hello's nonce and the identity key, so a quote
  // made for another handshake or another key does not match.
  auto admitted = admit_tdx_quote(*options_.trust.policy, *quote,
                                  coordinator_quote_report_data(client_nonce, *key_bytes), now);
  if (!admitted) return std::unexpected(WorkerError::untrusted("COORDINATOR_ATTESTATION_REJECTED: " + admitted.error().to_string()));
  info->coordinator_quote_verified = true;
  return {};
}

// ---- enrollment ----

std::expected<ByteArray<32>, WorkerError> WorkerClient::issue_challenge(uint64_t node_id) {
  // Sent without a node signature, since a node has to be able to ask for a challenge before it is
  // enrolled.
  auto r = request_ok(op_line("issue_challenge", node_id));
  if (!r) return std::unexpected(r.error());
  auto hex = required(r->challenge_hex, "challenge_hex");
  if (!hex) return std::unexpected(hex.error());
  return decode_member_hex<32>(*hex, "challenge_hex");
}

// Also an unsigned request: the key and the quote are the evidence. The quote must already be
// bound to a challenge and this key, which enroll arranges; callers using this level directly have
// to do so themselves.
std::expected<EnrolledView, WorkerError> WorkerClient::enroll_node_p256(uint64_t node_id, const ByteArray<33>& p256_key,
                                                                        ByteView quote, uint64_t now_unix_secs) {
  json::Writer w;
  w.begin_object().key("node_id").u64(node_id).key("now_unix_secs").u64(now_unix_secs);
  w.key("op").string("enroll_node_p256").key("p256_pubkey_compressed_hex").hex(p256_key);
  w.key("quote_hex").hex(quote).end_object();
  auto r = request_ok(w.take());
  if (!r) return std::unexpected(r.error());
  return raw_member<EnrolledView>(r->enrolled, "enrolled", decode_enrolled);
}

// The challenge must come first because the quote's report data includes it, along with a
// commitment to the public key. That same compressed key is then sent, so the quote and the
// enrolled key belong together. If capture fails, no enrollment request is sent.
std::expected<EnrolledView, WorkerError> WorkerClient::enroll(uint64_t node_id, const p256::SigningKey& key,
                                                              const QuoteSource& source, uint64_t now_unix_secs) {
  auto challenge = issue_challenge(node_id);
  if (!challenge) return std::unexpected(challenge.error());
  const ByteArray<33>& pub = key.public_key().compressed();
  auto quote = source.capture_quote(build_report_data(*challenge, p256_pubkey_commitment(pub)));
  if (!quote) return std::unexpected(WorkerError::local("QUOTE_CAPTURE_FAILED: " + quote.error()));
  return enroll_node_p256(node_id, pub, *quote, now_unix_secs);
}

// ---- authentication ----

std::expected<SessionInfo, WorkerError> WorkerClient::net_hello(uint64_t node_id) {
  // An ok:false answer returns before any state is cleared, so a refused hello leaves an existing
  // session usable here. Once the hello is accepted, the old session is gone even if the fields
  // below turn out to be missing or malformed.
  auto r = request_ok(op_line("net_hello", node_id));
  if (!r) return std::unexpected(r.error());
  // The coordinator has dropped any earlier authentication on this connection.
  auth_.reset();
  pending_hello_.reset();
  auto seal_hex = required(r->epoch_seal_hex, "epoch_seal_hex");
  auto nonce_hex = required(r->session_nonce_hex, "session_nonce_hex");
  if (!seal_hex) return std::unexpected(seal_hex.error());
  if (!nonce_hex) return std::unexpected(nonce_hex.error());
  auto seal = decode_member_hex<32>(*seal_hex, "epoch_seal_hex");
  auto nonce = decode_member_hex<32>(*nonce_hex, "session_nonce_hex");
  if (!seal) return std::unexpected(seal.error());
  if (!nonce) return std::unexpected(nonce.error());
  // What the node signs names this seal, so it must be the epoch the
  // tunnel's transcript (checked against the coordinator's identity) named.
  if (tunnel_ && *seal != tunnel_seal_) return std::unexpected(WorkerError::untrusted("COORDINATOR_SEAL_MISMATCH"));
  SessionInfo info{*seal, *nonce};
  // Stored only after the seal check, so net_auth_p256 cannot sign for an epoch other than the
  // tunnel's.
  pending_hello_.emplace(node_id, info);
  return info;
}

// Uses up the pending hello, so a failed attempt needs a new net_hello before the next one. The
// signature covers the epoch seal, the node id and the session nonce, which ties it to this
// session.
std::expected<uint64_t, WorkerError> WorkerClient::net_auth_p256(uint64_t node_id, const p256::SigningKey& key) {
  if (!pending_hello_) return std::unexpected(WorkerError::local("NO_SESSION_NONCE"));
  // The coordinator consumes its pending hello whatever the outcome.
  SessionInfo session = pending_hello_->second;
  pending_hello_.reset();
  auto sig = key.sign(transport::auth_handshake_msg(session.epoch_seal, node_id, session.session_nonce));
  if (!sig) return std::unexpected(WorkerError::local(sig.error()));
  json::Writer w;
  w.begin_object().key("node_id").u64(node_id).key("op").string("net_auth_p256").key("sig_hex").hex(*sig);
  w.end_object();
  auto r = request_ok(w.take());
  if (!r) return std::unexpected(r.error());
  auto id = required(r->authenticated_node_id, "authenticated_node_id");
  if (!id) return std::unexpected(id.error());
  // Set only after the coordinator has accepted the signature. The seal and nonce are kept because
  // every signed frame's message includes them.
  auth_.emplace(Authenticated{node_id, key, session.epoch_seal, session.session_nonce});
  // A separate record from auth_, which drop_tunnel and net_hello clear; this one survives for
  // reconnect.
  last_auth_.emplace(node_id, key);
  // Frame numbers belong to a session, so a new session starts over at 1 whatever the previous one
  // reached.
  next_frame_seq_ = 1;
  return *id;
}

std::expected<void, WorkerError> WorkerClient::authenticate(uint64_t node_id, const p256::SigningKey& key) {
  auto hello = net_hello(node_id);
  if (!hello) return std::unexpected(hello.error());
  auto auth = net_auth_p256(node_id, key);
  if (!auth) return std::unexpected(auth.error());
  return {};
}

// ---- signed frames ----

std::expected<Response, WorkerError> WorkerClient::signed_frame(const std::string& body_json) {
  // Signs the body together with the seal, node, nonce and frame number, then sends body, number
  // and signature. The body is signed as bytes and carried as a JSON string, so the coordinator
  // can check the exact text; building it a second time could change the bytes and break the
  // signature.
  if (!auth_) return std::unexpected(WorkerError::local("NOT_AUTHENTICATED"));
  const uint64_t seq = next_frame_seq_;
  Bytes msg = transport::signed_frame_msg(auth_->epoch_seal, auth_->node_id, auth_->session_nonce, seq,
                                          as_bytes(body_json));
  auto sig = auth_->key.sign(msg);
  if (!sig) return std::unexpected(WorkerError::local(sig.error()));
  json::Writer w;
  w.begin_object().key("body_json").string(body_json).key("op").string("signed_frame");
  w.key("seq").u64(seq).key("sig_hex").hex(*sig).end_object();
  auto r = request(w.take());
  // A failed or refused tunnel took the session with it.
  if (!r || !auth_) return r;
  // Moves on after success and after refusals that used up the number. With seq 4, success makes
  // the next frame 5, while a refusal for which signed_frame_number_kept holds leaves it at 4, so
  // the next frame signs 4 again.
  if (r->ok || !transport::signed_frame_number_kept(r->error)) next_frame_seq_ = seq + 1;
  return r;
}

// The signed counterpart of request_ok; the frame number has already been settled by signed_frame
// when a refusal becomes an error here.
std::expected<Response, WorkerError> WorkerClient::signed_ok(const std::string& body_json) {
  auto r = signed_frame(body_json);
  if (r && !r->ok) return std::unexpected(WorkerError::refused(r->error));
  return r;
}

std::expected<MintResult, WorkerError> WorkerClient::mint_lease(uint64_t amount, uint64_t now_ns) {
  // signed_frame makes the same check, but the body below already reads auth_->node_id, so it has
  // to be made here first.
  if (!auth_) return std::unexpected(WorkerError::local("NOT_AUTHENTICATED"));
  json::Writer w;
  w.begin_object().key("amount").u64(amount).key("node_id").u64(auth_->node_id).key("now_ns").u64(now_ns);
  w.key("op").string("mint_lease").end_object();
  auto r = signed_ok(w.take());
  if (!r) return std::unexpected(r.error());
  // The coordinator has answered ok by this point, so an error from here on means an unreadable
  // answer, not that the mint was refused.
  auto lease = raw_member<RemoteLease>(r->lease, "lease", decode_lease);
  if (!lease) return std::unexpected(lease.error());
  auto snap = raw_member<LedgerSnapshot>(r->snapshot, "snapshot", decode_snapshot);
  if (!snap) return std::unexpected(snap.error());
  return MintResult{*lease, *snap};
}

// The verdict is the answer's ok flag alone: success returns nothing, and a rejected lease arrives
// as a Refused error with the coordinator's text.
std::expected<void, WorkerError> WorkerClient::verify_lease(const RemoteLease& lease, uint64_t now_ns) {
  json::Writer w;
  w.begin_object().key("lease");
  write_lease_record(w, lease);
  w.key("now_ns").u64(now_ns).key("op").string("verify_lease").end_object();
  auto r = signed_ok(w.take());
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<ReconcileResult, WorkerError> WorkerClient::reconcile_attested_report(const AttestedReport& report,
                                                                                    const ProofBundle& bundle) {
  json::Writer w;
  w.begin_object().key("op").string("reconcile_attested_report").key("report");
  // The record and bundle writers each supply the value for the key written just before, so each
  // key and its writer must stay paired.
  write_attested_report_record(w, report);
  w.key("witness_bundle");
  write_proof_bundle(w, bundle);
  w.end_object();
  auto r = signed_ok(w.take());
  if (!r) return std::unexpected(r.error());
  auto settlement = raw_member<Settlement>(r->settlement, "settlement", decode_settlement);
  if (!settlement) return std::unexpected(settlement.error());
  auto snap = raw_member<LedgerSnapshot>(r->snapshot, "snapshot", decode_snapshot);
  if (!snap) return std::unexpected(snap.error());
  return ReconcileResult{*settlement, *snap};
}

std::expected<ForfeitResult, WorkerError> WorkerClient::forfeit_expired_leases(uint64_t now_ns) {
  json::Writer w;
  w.begin_object().key("now_ns").u64(now_ns).key("op").string("forfeit_expired_leases").end_object();
  auto r = signed_ok(w.take());
  if (!r) return std::unexpected(r.error());
  // The list is required even though the request succeeded; without it the caller could not tell
  // which leases were forfeited.
  auto ids = required(r->forfeited_lease_ids, "forfeited_lease_ids");
  if (!ids) return std::unexpected(ids.error());
  auto snap = raw_member<LedgerSnapshot>(r->snapshot, "snapshot", decode_snapshot);
  if (!snap) return std::unexpected(snap.error());
  return ForfeitResult{std::move(*ids), *snap};
}

std::expected<LedgerSnapshot, WorkerError> WorkerClient::snapshot() {
  // The body has no parameters, so it is a fixed literal. It still goes out as a signed frame, so
  // it needs an authenticated session and takes a frame number like the others.
  auto r = signed_ok(R"({"op":"snapshot"})");
  if (!r) return std::unexpected(r.error());
  return raw_member<LedgerSnapshot>(r->snapshot, "snapshot", decode_snapshot);
}

}  // namespace vy::worker
