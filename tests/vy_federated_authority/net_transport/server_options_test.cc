// What the optional parts of the configuration change: the coordinator's
// identity in the handshake, the trusted clock, and the witness quorum.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/hash.h"
#include "base/hex.h"
#include "base/str.h"
#include "support/counting_quote_provider.h"
#include "support/fake_configfs.h"
#include "support/json_probe.h"
#include "vy_federated_authority/net_transport/served_ledger.h"

namespace vy::transport::test {
namespace {

using testing::json_member;
using testing::json_string_member;

std::string error_of(std::string_view response) { return json_string_member(response, "error"); }

class FailingQuoteProvider : public CoordinatorQuoteProvider {
 public:
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>&) const override {
    return std::unexpected(std::string("TSM_QUOTE_FAILED: hardware configfs-tsm unavailable at /nowhere"));
  }
};

// Hellos on fresh connections from one address, far more than its burst:
// the quote captures stop at the address's share and the rest are refused
// in plaintext, while a hello from another address is served at once.
TEST(TransportIdentity, QuoteCapturesForHellosAreRateLimited) {
  auto provider = std::make_shared<testing::CountingQuoteProvider>();
  auto identity = CoordinatorIdentity::generate_with_provider(provider);
  ASSERT_TRUE(identity);
  auto config = std::make_shared<ServerTransportConfig>();
  config->coordinator_identity = *identity;
  config->quote_limits.per_address_per_sec = 0.5;  // no refill to speak of while the test runs
  config->quote_limits.per_address_burst = 5;
  config->stats = std::make_shared<TransportStats>();
  ServedLedger ledger(config);
  int served = 0, limited = 0;
  for (int i = 0; i < 30; ++i) {
    auto w = testing::TestWorker::connect(ledger.port(), "127.0.0.2");
    ASSERT_TRUE(w) << w.error();
    auto hello = w->open_tunnel();
    if (hello) {
      ++served;
    } else {
      EXPECT_EQ(error_of(hello.error()), "RATE_LIMITED: tunnel hellos from this address");
      ++limited;
    }
  }
  EXPECT_LE(served, 5 + 1);  // the burst, and what half a token a second adds meanwhile
  EXPECT_EQ(served + limited, 30);
  EXPECT_EQ(provider->captured.load(), served);
  EXPECT_EQ(config->stats->hellos_rate_limited.load(), static_cast<uint64_t>(limited));
  auto worker = ledger.worker();
  EXPECT_TRUE(worker.open_tunnel());
  EXPECT_EQ(provider->captured.load(), served + 1);
}

TEST(TransportIdentity, HandshakeCarriesAQuoteAndATranscriptSignature) {
  auto fs = testing::FakeConfigfs::start();
  if (!fs) GTEST_SKIP() << "configfs-tsm emulation unavailable: " << fs.error();
  auto config = std::make_shared<ServerTransportConfig>();
  auto identity = CoordinatorIdentity::generate_with_provider(std::make_shared<LiveTsmQuoteProvider>((*fs)->report_dir()));
  ASSERT_TRUE(identity);
  config->coordinator_identity = *identity;
  ServedLedger ledger(config);

  std::vector<Bytes> quotes;
  for (int i = 0; i < 2; ++i) {
    auto w = ledger.worker();
    auto hello = w.open_tunnel();
    ASSERT_TRUE(hello) << hello.error();
    ASSERT_TRUE(hello->coordinator_key && hello->quote && hello->transcript_sig);
    EXPECT_EQ(*hello->coordinator_key, (*identity)->public_key_compressed());
    auto key = p256::PublicKey::from_compressed(*hello->coordinator_key);
    EXPECT_TRUE(key->verify(hello->transcript_hash, *hello->transcript_sig));
    // The quote binds the worker's nonce and the key's digest.
    ByteArray<64> report_data = build_report_data(hello->client_nonce, sha256(*hello->coordinator_key));
    EXPECT_EQ(*hello->quote, testing::fake_quote(report_data));
    quotes.push_back(*hello->quote);
    EXPECT_EQ(json_member(w.call(R"({"op":"issue_challenge","node_id":1})"), "node_id"), "1");
  }
  // Fresh nonces: the first 32 bytes of report data differ, the last agree.
  EXPECT_NE(Bytes(quotes[0].begin() + 14, quotes[0].begin() + 46), Bytes(quotes[1].begin() + 14, quotes[1].begin() + 46));
  EXPECT_EQ(Bytes(quotes[0].begin() + 46, quotes[0].end()), Bytes(quotes[1].begin() + 46, quotes[1].end()));
}

TEST(TransportIdentity, FailingQuoteProviderLeavesNoTunnel) {
  auto config = std::make_shared<ServerTransportConfig>();
  auto identity = CoordinatorIdentity::generate_with_provider(std::make_shared<FailingQuoteProvider>());
  ASSERT_TRUE(identity);
  config->coordinator_identity = *identity;
  config->require_encrypted_tunnel = true;
  ServedLedger ledger(config);
  auto w = ledger.worker();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto hello = w.open_tunnel();
    ASSERT_FALSE(hello);
    EXPECT_EQ(error_of(hello.error()), "TSM_QUOTE_FAILED: hardware configfs-tsm unavailable at /nowhere");
  }
  auto frame = w.line().request(R"({"op":"encrypted_frame","seq":1,"ciphertext_hex":"00"})");
  EXPECT_EQ(error_of(*frame), "NO_ESTABLISHED_TUNNEL");
}

// A clock anchored at a fixed instant that does not move.
class FixedClock : public ClockSource {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return anchor; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point anchor = std::chrono::steady_clock::now();
};

std::shared_ptr<TrustedClock> clock_at_unix_secs(uint64_t secs) {
  auto source = std::make_shared<FixedClock>();
  return std::make_shared<TrustedClock>(std::vector<RoughtimeSample>{}, source->anchor, secs * 1'000'000, 0, source);
}

TEST(TransportClock, TrustedTimeReplacesWhatTheWorkerSends) {
  const uint64_t expiry_ns = 2'000'000'000ull * 1'000'000'000ull;
  {
    // Before the epoch's expiry by the trusted clock: a worker's "now" past
    // the expiry, or zero, is ignored.
    auto config = std::make_shared<ServerTransportConfig>();
    config->trusted_clock = clock_at_unix_secs(1'900'000'000);
    ServedLedger ledger(config, expiry_ns);
    auto w = ledger.authenticated(1);
    EXPECT_EQ(json_member(w.signed_frame(R"({"op":"mint_lease","node_id":1,"amount":5,"now_ns":0})", node_key(1)), "ok"), "true");
    EXPECT_EQ(json_member(w.signed_frame(R"({"op":"mint_lease","node_id":1,"amount":5,"now_ns":18446744073709551615})", node_key(1)), "ok"), "true");
  }
  {
    // After it: refused whatever the worker says.
    auto config = std::make_shared<ServerTransportConfig>();
    config->trusted_clock = clock_at_unix_secs(2'100'000'000);
    ServedLedger ledger(config, expiry_ns);
    auto w = ledger.authenticated(1);
    EXPECT_EQ(error_of(w.signed_frame(R"({"op":"mint_lease","node_id":1,"amount":5,"now_ns":0})", node_key(1))), "Expired");
  }
}

class RecordingQuorum : public TipCommitter {
 public:
  std::expected<void, Refusal> commit_tip(const ByteArray<32>&, uint64_t wal_seq, const ByteArray<32>&) const override {
    ++calls;
    last_seq = wal_seq;
    if (fail) return std::unexpected(Refusal("QUORUM_COMMIT_FAILED (got 0/1 acks): w1: refused"));
    // A refusal that names its witness first comes with its own code.
    if (rollback)
      return std::unexpected(Refusal("WAL_ROLLBACK_DETECTED", "w1: WAL_ROLLBACK_DETECTED: proposed seq 1 < witness seq 9"));
    return {};
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<uint64_t> last_seq{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> rollback{false};
};

TEST(TransportQuorum, JournaledChangesAreCommittedBeforeTheAnswer) {
  auto quorum = std::make_shared<RecordingQuorum>();
  auto config = std::make_shared<ServerTransportConfig>();
  config->quorum = quorum;
  config->stats = std::make_shared<TransportStats>();
  ServedLedger ledger(config);
  auto w = ledger.authenticated(2);
  ASSERT_EQ(json_member(w.signed_frame(R"({"op":"mint_lease","node_id":2,"amount":5,"now_ns":1})", node_key(2)), "ok"), "true");
  EXPECT_EQ(quorum->calls.load(), 1);
  EXPECT_EQ(quorum->last_seq.load(), ledger.authority().wal_tip()->first);
  // Reads and a forfeit that forfeits nothing do not reach the witnesses.
  w.signed_frame(R"({"op":"snapshot"})", node_key(2));
  EXPECT_EQ(json_member(w.signed_frame(R"({"op":"forfeit_expired_leases","now_ns":1})", node_key(2)), "forfeited_lease_ids"), "[]");
  EXPECT_EQ(quorum->calls.load(), 1);

  // A failed commit is the answer; the lease stays minted and journaled.
  quorum->fail = true;
  EXPECT_EQ(error_of(w.signed_frame(R"({"op":"mint_lease","node_id":2,"amount":7,"now_ns":1})", node_key(2))),
            "QUORUM_COMMIT_FAILED (got 0/1 acks): w1: refused");
  EXPECT_EQ(json_member(w.signed_frame(R"({"op":"snapshot"})", node_key(2)), "leased_active"), "12");
  EXPECT_EQ(quorum->calls.load(), 2);

  // The worker reads the text; monitoring counts the failure's own code.
  quorum->fail = false;
  quorum->rollback = true;
  EXPECT_EQ(error_of(w.signed_frame(R"({"op":"mint_lease","node_id":2,"amount":1,"now_ns":1})", node_key(2))),
            "w1: WAL_ROLLBACK_DETECTED: proposed seq 1 < witness seq 9");
  std::map<std::string, uint64_t> mints;
  for (const auto& e : config->stats->requests.snapshot())
    if (request_group_name(e.group) == "mint_lease") mints[e.code] += e.count;
  EXPECT_EQ(mints, (std::map<std::string, uint64_t>{{"ok", 1}, {"QUORUM_COMMIT_FAILED", 1}, {"WAL_ROLLBACK_DETECTED", 1}}));
}

}  // namespace
}  // namespace vy::transport::test
