// The worker client against the coordinator's real transport server over
// loopback: the tunnel with an attested coordinator, enrollment with
// synthetic quotes, authentication, every privileged request, and the typed
// errors a worker sees when the coordinator refuses, misbehaves or cannot be
// trusted.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "base/net.h"
#include "base/str.h"
#include "base/hex.h"
#include "support/bundle_fixtures.h"
#include "vy_worker/report.h"
#include "vy_worker/worker_fixture.h"

namespace vy::worker {
namespace {

using testing::filled;

// Drives WorkerClient through connect, open_tunnel, enroll, authenticate and then signed requests,
// comparing balances, frame numbers and exact error values. Most tests call the fixture's start()
// to serve authority_ and options() to reach it, while ScriptedPeer stands in where the answer
// itself must be malformed. The order of calls matters: a node needs an enrolled key before its
// hello is accepted, and authentication before it can sign frames, which are numbered from 1. The
// last test fills authority_, server_ and serving_ itself, because it needs a journal that it can
// close and open again.
TEST_F(WorkerClientTest, WholeLeaseLifeThroughAnAttestedTunnel) {
  start(std::make_shared<WorldQuotes>(world_));
  ClientOptions o = options();
  o.trust.policy = world_policy(world_);
  // Policy and pinned key are both set, so the coordinator has to satisfy the two together. 0x77
  // is the key this server proves; a later test pins 0x78 and gets a mismatch.
  o.trust.pinned_key = key_from(0x77).public_key().compressed();
  auto c = WorkerClient::connect(o);
  ASSERT_TRUE(c) << c.error().text;
  auto tunnel = (*c)->open_tunnel();
  ASSERT_TRUE(tunnel) << tunnel.error().text;
  EXPECT_TRUE(tunnel->coordinator_quote_verified);
  EXPECT_EQ(tunnel->epoch_seal, filled(0x5e));

  auto key = key_from(3);
  enroll(**c, 3, key);
  ASSERT_TRUE((*c)->authenticate(3, key));

  auto minted = (*c)->mint_lease(40, now_ns_);
  ASSERT_TRUE(minted) << minted.error().text;
  EXPECT_EQ(minted->lease.lease_cap, 40u);
  EXPECT_EQ(minted->snapshot.unallocated, kCap - 40);
  ASSERT_TRUE((*c)->verify_lease(minted->lease, now_ns_));

  auto chain = testing::build_fixture_chain(filled(0x5e), {3, 0, 2});
  // The chain holds 3 + 0 + 2 = 5 mints, which become the spent amount. The worker declares 0, 1
  // and 2 more as still held.
  auto report = build_attested_report(key, minted->lease, chain.bundle, {0, 1, 2});
  ASSERT_TRUE(report) << report.error();
  auto settled = (*c)->reconcile_attested_report(*report, chain.bundle);
  ASSERT_TRUE(settled) << settled.error().text;
  // The 40 units split into 5 spent, 0 + 1 + 2 = 3 still held and 40 - 5 - 3 = 32 returned to the
  // pool.
  EXPECT_EQ(settled->settlement, (Settlement{32, 5, 3}));

  auto second = (*c)->mint_lease(10, now_ns_);
  ASSERT_TRUE(second);
  // The caller supplies the time at which expiry is judged. At now_ns_ the open lease survives; at
  // exactly expiry_ns() it is forfeited, so the boundary itself counts as expired.
  auto early = (*c)->forfeit_expired_leases(now_ns_);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->forfeited_lease_ids.empty());
  auto late = (*c)->forfeit_expired_leases(authority_->expiry_ns());
  ASSERT_TRUE(late) << late.error().text;
  // The first lease is already settled by its report, so the second one alone is left to forfeit.
  EXPECT_EQ(late->forfeited_lease_ids, std::vector<uint64_t>{second->lease.lease_id});

  auto snap = (*c)->snapshot();
  ASSERT_TRUE(snap);
  // From the pool 40 left, 32 came back and 10 left again. With 5 spent and 3 + 10 = 13 held or
  // forfeited, the parts add up to kCap again, which is what the final true reports.
  EXPECT_EQ(*snap, (LedgerSnapshot{kCap - 40 + 32 - 10, 0, 5, 3 + 10, 0, true}));
  // Seven signed requests came after authentication: mint, verify, reconcile, mint, two forfeits
  // and a snapshot. Building the report is local work and takes no number.
  EXPECT_EQ((*c)->next_frame_seq(), 8u);
}

TEST_F(WorkerClientTest, RefusalsAreTypedAndKeepTheFrameNumbersInStep) {
  start(nullptr, /*require_tunnel=*/false);
  auto c = WorkerClient::connect(options());
  ASSERT_TRUE(c);
  // Plain lines, as this coordinator allows them.
  auto key = key_from(4);
  auto unknown = (*c)->net_hello(4);
  ASSERT_FALSE(unknown);
  // Before enrollment the coordinator has no key for node 4, so it already refuses the hello.
  EXPECT_EQ(unknown.error(), WorkerError::refused("ATTESTATION_REQUIRED_P256"));
  enroll(**c, 4, key);
  ASSERT_TRUE((*c)->net_hello(4));
  // Signs with a key other than the enrolled one. The failure is not final: authenticate()
  // succeeds on the same connection right after.
  auto wrong_key = (*c)->net_auth_p256(4, key_from(5));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().text, "AUTH_SIGNATURE_FAILED");
  ASSERT_TRUE((*c)->authenticate(4, key));

  // A refused mint consumes its frame number; the next request goes through.
  auto too_much = (*c)->mint_lease(kCap + 1, now_ns_);
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error(), WorkerError::refused("Accounting(InsufficientAvailable)"));
  // The session belongs to node 4 but the body names node 5. signed_frame() hands back the
  // coordinator's answer as it is, so the call succeeds and the refusal sits in the answer's error
  // field, unlike mint_lease(), which turns it into a WorkerError.
  auto cross = (*c)->signed_frame(str_cat(R"({"op":"mint_lease","node_id":5,"amount":1,"now_ns":)", now_ns_, "}"));
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->error, "CROSS_NODE_IMPERSONATION_DENIED");
  // The oversized mint took number 1 and the cross-node one number 2. If the client did not count
  // refused frames, its next request would be out of step with the coordinator.
  EXPECT_EQ((*c)->next_frame_seq(), 3u);
  ASSERT_TRUE((*c)->mint_lease(1, now_ns_));

  // A second hello de-authenticates; authenticating again restarts at 1.
  ASSERT_TRUE((*c)->net_hello(4));
  auto gone = (*c)->snapshot();
  ASSERT_FALSE(gone);
  // A local error: the client itself knows the session is gone and does not ask the coordinator.
  EXPECT_EQ(gone.error(), WorkerError::local("NOT_AUTHENTICATED"));
  ASSERT_TRUE((*c)->authenticate(4, key));
  EXPECT_EQ((*c)->next_frame_seq(), 1u);
  ASSERT_TRUE((*c)->snapshot());
}

TEST_F(WorkerClientTest, CoordinatorsThatCannotBeTrustedAreRefused) {
  // The quotes served here carry a measurement of 9s, so a policy must list filled<48>(9) to get
  // past the MRTD check.
  start(std::make_shared<WorldQuotes>(world_, filled<48>(9)));
  auto other_mrtd = world_policy(world_);
  other_mrtd->allowed_mrtds = {filled<48>(1)};
  auto ok_policy = world_policy(world_);
  ok_policy->allowed_mrtds = {filled<48>(9)};
  auto rtmr_policy = world_policy(world_);
  // The MRTD is allowed here on purpose, so that the register at index 2 is the one thing left to
  // refuse.
  rtmr_policy->allowed_mrtds = {filled<48>(9)};
  rtmr_policy->required_rtmrs[2] = filled<48>(2);
  const std::pair<std::shared_ptr<TdxAdmissionPolicy>, std::string> by_policy[] = {
      {other_mrtd, "COORDINATOR_ATTESTATION_REJECTED: DisallowedMrtd"},
      {rtmr_policy, "COORDINATOR_ATTESTATION_REJECTED: DisallowedRtmr(2)"},
      {nullptr, "COORDINATOR_KEY_MISMATCH"},  // with another key pinned
  };
  for (const auto& [policy, error] : by_policy) {
    ClientOptions o = options();
    o.trust.policy = policy;
    // Without a policy the quote is not judged, and the pinned key alone decides.
    if (!policy) o.trust.pinned_key = key_from(0x78).public_key().compressed();
    auto c = WorkerClient::connect(o);
    ASSERT_TRUE(c);
    auto t = (*c)->open_tunnel();
    ASSERT_FALSE(t) << error;
    EXPECT_EQ(t.error(), WorkerError::untrusted(error));
  }
  // Judged at a time outside the collateral's validity, the quote fails.
  ClientOptions late = options();
  late.trust.policy = ok_policy;
  // Ten years of 365 days are 315,360,000 seconds. The policy is the one that succeeds below, so
  // the time is the only difference.
  late.attestation_unix_secs = world_.now() + 10 * 365 * 86400ull;
  auto t = (*WorkerClient::connect(late))->open_tunnel();
  ASSERT_FALSE(t);
  // Only the start is compared, since the text inside the parentheses is the verifier's own
  // reason.
  EXPECT_TRUE(t.error().text.starts_with("COORDINATOR_ATTESTATION_REJECTED: AttestationRejected(")) << t.error().text;
  ClientOptions good = options();
  good.trust.policy = ok_policy;
  // The control case: the same policy at the normal time opens the tunnel, so the refusals above
  // come from what each case changed.
  EXPECT_TRUE(tunnelled(good));
}

TEST_F(WorkerClientTest, CoordinatorWithoutIdentityOrQuote) {
  start(nullptr);
  ClientOptions o = options();
  o.trust.policy = world_policy(world_);
  auto t = (*WorkerClient::connect(o))->open_tunnel();
  ASSERT_FALSE(t);
  // This server was started without a quote source. A worker with a policy must refuse it instead
  // of quietly accepting an unattested tunnel.
  EXPECT_EQ(t.error(), WorkerError::untrusted("COORDINATOR_NOT_ATTESTED"));
  // Without requirements the tunnel opens, once.
  auto c = tunnelled(options());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->has_tunnel());
  auto again = c->open_tunnel();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), WorkerError::refused("TUNNEL_ALREADY_ESTABLISHED"));
}

TEST_F(WorkerClientTest, FailingQuoteProviderLeavesTheConnectionUsable) {
  // The tunnel is optional here so that the challenge at the end can travel in plain after the
  // handshake has failed.
  start(std::make_shared<FailingQuotes>(), /*require_tunnel=*/false);
  auto c = WorkerClient::connect(options());
  ASSERT_TRUE(c);
  auto t = (*c)->open_tunnel();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), WorkerError::refused("TSM_QUOTE_FAILED: no TDX here"));
  auto challenge = (*c)->issue_challenge(1);
  EXPECT_TRUE(challenge) << challenge.error().text;
}

// A scripted peer for answers the real server never gives.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> answers) {
    listener_ = std::move(*net::tcp_listen(net::SocketAddress::ipv4_loopback(0)));
    port_ = net::local_address(listener_.get())->port();
    // Started last, once listener_ and port_ are set, since the thread uses the listener at once.
    // It owns its copy of the answers because the constructor's parameter is gone by the time they
    // are sent.
    thread_ = std::thread([this, answers = std::move(answers)] {
      // The five second limit keeps the join in the destructor from hanging when no client
      // connects.
      auto conn = net::tcp_accept(listener_.get(), std::chrono::seconds(5));
      if (!conn) return;
      LineReader in(conn->get(), 1 << 20);
      std::string_view line;
      // Every request is read before the answer (or the close), so the
      // worker never meets a reset instead of the scripted behaviour.
      if (in.next(&line) != LineReader::Status::kLine) return;
      for (const std::string& a : answers) (void)net::send_all(conn->get(), as_bytes(a));
    });
  }
  // Joining here keeps listener_ alive for as long as the thread uses it; members are destroyed
  // after this body.
  ~ScriptedPeer() { thread_.join(); }
  std::string address() const { return str_cat("127.0.0.1:", port_); }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Each case gets further into the handshake than the one before: no answer, cut-off JSON, JSON
// without the needed fields, and a complete hello with a bad signature. The last uses real curve
// points as keys, so that the signature is what fails. No policy or pinned key is set, which shows
// that the transcript signature is checked regardless.
TEST(WorkerClientProtocol, MisbehavingCoordinatorsAreNamed) {
  const std::string seal(64, 'a');
  const std::string eph = encode_hex(key_from(2).public_key().compressed());
  const std::string coord = encode_hex(key_from(3).public_key().compressed());
  struct Case {
    std::string answer;
    WorkerError error;
  } cases[] = {
      {"", WorkerError::connection("CONNECTION_CLOSED")},
      {"{\"ok\":true\n", WorkerError::protocol("BAD_RESPONSE: EOF while parsing an object at line 1 column 10")},
      {"{\"ok\":true}\n", WorkerError::protocol("BAD_RESPONSE: missing field `epoch_seal_hex`")},
      {"{\"coord_p256_pubkey_hex\":\"" + coord + "\",\"coord_tdx_quote_hex\":\"00\",\"epoch_seal_hex\":\"" + seal +
           "\",\"ok\":true,\"server_ephemeral_pk_hex\":\"" + eph + "\",\"server_nonce_hex\":\"" + seal +
           "\",\"transcript_sig_hex\":\"" + std::string(128, '1') + "\"}\n",
       WorkerError::untrusted("COORDINATOR_TRANSCRIPT_SIGNATURE_INVALID")},
  };
  for (const Case& k : cases) {
    std::vector<std::string> script;
    // With no answer in the script the peer reads the request and closes, which the worker sees as
    // CONNECTION_CLOSED.
    if (!k.answer.empty()) script.push_back(k.answer);
    // Declared before the client, so the client is destroyed first and the peer's thread is joined
    // last.
    ScriptedPeer peer(script);
    ClientOptions o;
    o.coordinator = peer.address();
    o.timeout = std::chrono::milliseconds(5000);
    auto c = WorkerClient::connect(o);
    ASSERT_TRUE(c);
    auto t = (*c)->open_tunnel();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), k.error) << k.answer;
  }
}

TEST(WorkerClientProtocol, UnreachableCoordinator) {
  // A port nobody listens on, held for the whole test: a socket bound to it
  // that never listens, so no other socket can take the port meanwhile.
  UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(held);
  const auto any_port = net::SocketAddress::ipv4_loopback(0);
  ASSERT_EQ(::bind(held.get(), any_port.get(), any_port.size()), 0);
  // Binding to port 0 lets the kernel choose, so the real number has to be read back from the
  // socket.
  const uint16_t port = net::local_address(held.get())->port();
  ClientOptions o;
  o.coordinator = str_cat("127.0.0.1:", port);
  o.timeout = std::chrono::milliseconds(2000);
  auto c = WorkerClient::connect(o);
  ASSERT_FALSE(c);
  // Linux answers a connect to a bound but not listening loopback port with ECONNREFUSED, which is
  // 111.
  EXPECT_EQ(c.error(), WorkerError::connection(str_cat("CONNECT_FAILED: 127.0.0.1:", port,
                                                       ": Connection refused (os error 111)")));
  o.coordinator = "no-port";
  auto bad = WorkerClient::connect(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), WorkerError::connection("INVALID_COORDINATOR_ADDRESS: invalid socket address"));
}

}  // namespace
}  // namespace vy::worker

namespace vy::worker {
namespace {

// Eight workers on eight connections against one journaled authority: each
// enrolls, mints and reports with proof bundles; the epoch then expires and
// the open leases are forfeited. The ledger stays conserved and a replay of
// the journal rebuilds the same state.
TEST_F(WorkerClientTest, EightWorkersAgainstOneJournal) {
  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  now_ns_ = world_.now() * 1'000'000'000ull;
  const uint64_t expiry = now_ns_ + 3'600'000'000'000ull;
  {
    // Opened in its own block so that this extra reference to the authority ends here. Were it
    // still alive at the end, the journal would stay locked and the replay could not open it.
    auto a = FederatedEpochAuthority::open_with_journal(filled(0x5e), kCap, expiry, filled(0x0b), world_policy(world_),
                                                        journal);
    ASSERT_TRUE(a) << a.error().to_string();
    authority_ = *a;
  }
  auto config = std::make_shared<transport::ServerTransportConfig>();
  config->require_encrypted_tunnel = true;
  auto server = transport::TransportServer::bind("127.0.0.1:0");
  ASSERT_TRUE(server);
  server_ = std::move(*server);
  serving_ = std::thread([this, config] { server_->serve(authority_, config); });

  constexpr uint64_t kWorkers = 8, kRounds = 3;
  // One slot per worker. Each thread writes only its own, so no lock is needed, and the main
  // thread reads them after the joins.
  std::vector<std::string> failures(kWorkers);
  std::vector<std::thread> workers;
  for (uint64_t w = 0; w < kWorkers; ++w) {
    // The index is captured by value because the loop changes it; the rest can be by reference
    // since the threads are joined before those variables go away.
    workers.emplace_back([&, w] {
      const uint64_t node = 10 + w;
      auto key = key_from(static_cast<uint8_t>(node));
      auto fail = [&](const std::string& what, const WorkerError& e) { failures[w] = what + ": " + e.text; };
      auto c = WorkerClient::connect(options());
      if (!c) return fail("connect", c.error());
      if (auto t = (*c)->open_tunnel(); !t) return fail("tunnel", t.error());
      if (auto e = (*c)->enroll(node, key, WorldQuotes(world_), world_.now()); !e) return fail("enroll", e.error());
      if (auto a = (*c)->authenticate(node, key); !a) return fail("auth", a.error());
      for (uint64_t round = 0; round < kRounds; ++round) {
        auto m = (*c)->mint_lease(20, now_ns_);
        if (!m) return fail("mint", m.error());
        // Bundle sizes vary from 1 to 5 mints: worker 7 in round 2 gets 1 + 2 + 7 % 3 = 4. With 1
        // retained that stays well under the cap of 20.
        auto chain = testing::build_fixture_chain(filled(0x5e), {static_cast<size_t>(1 + round + w % 3)});
        auto report = build_attested_report(key, m->lease, chain.bundle, {0, 0, 1});
        if (!report) return fail("report", WorkerError::local(report.error()));
        if (auto s = (*c)->reconcile_attested_report(*report, chain.bundle); !s) return fail("reconcile", s.error());
      }
      // Left open on purpose, so that each worker has exactly one lease to forfeit after its three
      // settled ones.
      if (auto m = (*c)->mint_lease(5, now_ns_); !m) return fail("last mint", m.error());
    });
  }
  for (auto& t : workers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto c = tunnelled(options());
  ASSERT_TRUE(c);
  // Node 10 is already enrolled, so a fresh connection only has to authenticate.
  ASSERT_TRUE(c->authenticate(10, key_from(10)));
  auto forfeited = c->forfeit_expired_leases(expiry);
  ASSERT_TRUE(forfeited) << forfeited.error().text;
  // One node's request forfeits the expired leases of all eight workers, not just its own.
  EXPECT_EQ(forfeited->forfeited_lease_ids.size(), kWorkers);
  EXPECT_TRUE(forfeited->snapshot.is_conserved);
  EXPECT_EQ(forfeited->snapshot.active_lease_count, 0u);
  c.reset();

  // Taken while the authority is still open, as the state the replay has to reproduce.
  auto live = authority_->balances();
  ASSERT_TRUE(live);
  // Every connection thread lets go of the authority before the journal is
  // opened again (it is locked while open): stop() joins them.
  server_->stop();
  serving_.join();
  // Drops the fixture's own reference, after the serving thread that used it has ended.
  authority_.reset();
  auto replayed =
      FederatedEpochAuthority::open_with_journal(filled(0x5e), kCap, expiry, filled(0x0b), world_policy(world_), journal);
  ASSERT_TRUE(replayed) << replayed.error().to_string();
  EXPECT_EQ(*(*replayed)->balances(), *live);
  // Eight and not nine: the second login of node 10 added no enrollment.
  EXPECT_EQ(*(*replayed)->enrolled_node_count(), kWorkers);
  EXPECT_TRUE(*(*replayed)->is_conserved());
}

}  // namespace
}  // namespace vy::worker
