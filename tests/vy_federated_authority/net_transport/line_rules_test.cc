// How the server reads lines: the size limit, blank lines, the last line,
// bytes that are not UTF-8, and the bounds on connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/json_probe.h"
#include "vy_federated_authority/net_transport/served_ledger.h"

namespace vy::transport::test {
namespace {

using namespace std::chrono_literals;
using testing::json_member;
using testing::json_string_member;

const std::string kUnknownNode = R"({"op":"net_hello","node_id":99})";

// kUnknownNode padded with spaces to `total` bytes, the line feed included.
std::string padded_line(size_t total) {
  std::string line = kUnknownNode;
  line.resize(total - 1, ' ');
  line.push_back('\n');
  return line;
}

TEST(TransportLines, TwoMebibytesIsTheLongestLine) {
  ServedLedger ledger;
  auto w = ledger.worker();
  ASSERT_TRUE(w.line().send_raw(padded_line(kMaxRequestLineBytes)));
  auto answer = w.line().read_line();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json_string_member(*answer, "error"), "ATTESTATION_REQUIRED_P256");

  ASSERT_TRUE(w.line().send_raw(padded_line(kMaxRequestLineBytes + 1)));
  auto refusal = w.line().read_line();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, R"({"ok":false,"error":"FRAME_TOO_LARGE"})");
  EXPECT_EQ(refusal->size() + 1, 39u);
  EXPECT_TRUE(w.line().closed_by_peer());
}

TEST(TransportLines, BlankLinesAreSkippedAndTheLastLineNeedsNoLineFeed) {
  ServedLedger ledger;
  auto w = ledger.worker();
  // Unicode white space around a request is trimmed too.
  ASSERT_TRUE(w.line().send_raw("   \n\t\r\n\xc2\xa0" + kUnknownNode + " \r\n"));
  EXPECT_EQ(json_string_member(*w.line().read_line(), "error"), "ATTESTATION_REQUIRED_P256");
  ASSERT_TRUE(w.line().send_raw(kUnknownNode));
  ::shutdown(w.line().fd(), SHUT_WR);
  EXPECT_EQ(json_string_member(*w.line().read_line(), "error"), "ATTESTATION_REQUIRED_P256");
  EXPECT_TRUE(w.line().closed_by_peer());
}

TEST(TransportLines, BytesThatAreNotUtf8EndTheConnectionSilently) {
  ServedLedger ledger;
  auto w = ledger.worker();
  ASSERT_TRUE(w.line().send_raw("{\"op\":\"net_hello\",\"node_id\":1,\"x\":\"\xff\"}\n" + kUnknownNode + "\n"));
  EXPECT_TRUE(w.line().closed_by_peer());
}

TEST(TransportBounds, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  auto config = std::make_shared<ServerTransportConfig>();
  config->max_connections = 2;
  ServedLedger ledger(config);
  auto a = ledger.worker();
  auto b = ledger.worker();
  // Both are being served before the third arrives.
  ASSERT_EQ(json_string_member(*a.line().request(kUnknownNode), "error"), "ATTESTATION_REQUIRED_P256");
  ASSERT_EQ(json_string_member(*b.line().request(kUnknownNode), "error"), "ATTESTATION_REQUIRED_P256");
  auto c = ledger.worker();
  EXPECT_TRUE(c.line().closed_by_peer());
  // The live sessions go on.
  EXPECT_EQ(json_string_member(*a.line().request(kUnknownNode), "error"), "ATTESTATION_REQUIRED_P256");

  // Once one ends, a new connection is served again.
  {
    auto gone = std::move(b);
  }
  ASSERT_TRUE(ledger.server().wait_live_at_most(1, 10s));
  auto d = ledger.worker();
  auto answer = d.line().request(kUnknownNode);
  ASSERT_TRUE(answer);
  EXPECT_EQ(json_string_member(*answer, "error"), "ATTESTATION_REQUIRED_P256");
}

const std::string kChallenge = R"({"op":"issue_challenge","node_id":1})";

TEST(TransportBounds, OnlyAnsweredRequestsKeepAConnection) {
  auto config = std::make_shared<ServerTransportConfig>();
  config->idle_timeout = 1s;
  ServedLedger ledger(config);
  auto quiet = ledger.worker();
  auto busy = ledger.worker();
  auto blank = ledger.worker();
  auto refused = ledger.worker();
  auto trickle = ledger.worker();
  // A worker whose requests are answered stays. One that sends nothing,
  // only blank lines, only refused requests, or never ends a line is
  // closed once the idle time has passed.
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 1500ms) {
    auto answer = busy.line().request(kChallenge);
    ASSERT_TRUE(answer);
    ASSERT_EQ(json_member(*answer, "ok"), "true") << *answer;
    (void)blank.line().send_raw("\n");  // these fail once the server has closed them
    (void)refused.line().request(kUnknownNode);
    (void)trickle.line().send_raw(" ");
    std::this_thread::sleep_for(100ms);  // pacing the peers, not waiting for the server
  }
  EXPECT_TRUE(quiet.line().closed_by_peer());
  EXPECT_TRUE(blank.line().closed_by_peer());
  EXPECT_TRUE(refused.line().closed_by_peer());
  EXPECT_TRUE(trickle.line().closed_by_peer());
  EXPECT_TRUE(busy.line().request(kChallenge));
}

TEST(TransportBounds, TheHandshakeMustEndInTime) {
  auto config = std::make_shared<ServerTransportConfig>();
  config->require_encrypted_tunnel = true;
  config->idle_timeout = 60s;
  config->handshake_timeout = 300ms;
  config->stats = std::make_shared<TransportStats>();
  ServedLedger ledger(config);
  auto tunnelled = ledger.worker();
  auto plain = ledger.worker();
  ASSERT_TRUE(tunnelled.open_tunnel());
  // Answered, but refused: the handshake is still not done, and the
  // connection goes when its time is up.
  EXPECT_EQ(json_string_member(*plain.line().request(kChallenge), "error"), "ENCRYPTED_TUNNEL_REQUIRED");
  EXPECT_TRUE(plain.line().closed_by_peer());
  EXPECT_EQ(config->stats->connections_closed_handshake.load(), 1u);
  // The tunnelled one, as old, is past the handshake and stays.
  EXPECT_EQ(json_member(tunnelled.call(kChallenge), "node_id"), "1");
  EXPECT_EQ(config->stats->connections_closed_idle.load(), 0u);
}

TEST(TransportBounds, ConnectionsPerSourceAddressAreBounded) {
  auto config = std::make_shared<ServerTransportConfig>();
  config->max_connections_per_address = 2;
  config->stats = std::make_shared<TransportStats>();
  ServedLedger ledger(config);
  std::vector<testing::TestWorker> from2;
  for (int i = 0; i < 2; ++i) {
    auto w = testing::TestWorker::connect(ledger.port(), "127.0.0.2");
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->line().request(kChallenge));
    from2.push_back(std::move(*w));
  }
  auto third = testing::TestWorker::connect(ledger.port(), "127.0.0.2");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->line().closed_by_peer());
  EXPECT_EQ(config->stats->connections.rejected_per_address.load(), 1u);
  // Another loopback address is another source.
  auto worker = ledger.worker();
  EXPECT_EQ(json_member(*worker.line().request(kChallenge), "ok"), "true");
}

TEST(TransportBounds, LineBuffersAreCutBackBetweenLinesAndCappedInAll) {
  auto config = std::make_shared<ServerTransportConfig>();
  config->max_buffered_bytes = size_t{3} << 19;  // 1.5 MiB
  config->stats = std::make_shared<TransportStats>();
  ServedLedger ledger(config);
  auto a = ledger.worker();
  auto b = ledger.worker();
  auto c = ledger.worker();
  // A line of a million bytes takes a mebibyte of buffer while it is read
  // (all but the connection's own 64 KiB from the shared cap). The first
  // worker's buffer is cut back once its line is answered, so the second's
  // fits under the cap after it.
  EXPECT_EQ(json_string_member(*a.line().request(padded_line(1'000'000).substr(0, 999'999)), "error"),
            "ATTESTATION_REQUIRED_P256");
  EXPECT_EQ(json_string_member(*b.line().request(padded_line(1'000'000).substr(0, 999'999)), "error"),
            "ATTESTATION_REQUIRED_P256");
  // A line that needs two mebibytes is past the cap: that connection goes,
  // the others stay.
  ASSERT_TRUE(c.line().send_raw(padded_line(1'500'000)));
  EXPECT_TRUE(c.line().closed_by_peer());
  EXPECT_EQ(config->stats->connections_closed_buffer.load(), 1u);
  EXPECT_EQ(json_string_member(*a.line().request(kUnknownNode), "error"), "ATTESTATION_REQUIRED_P256");
  EXPECT_EQ(json_string_member(*b.line().request(kUnknownNode), "error"), "ATTESTATION_REQUIRED_P256");
}

}  // namespace
}  // namespace vy::transport::test
