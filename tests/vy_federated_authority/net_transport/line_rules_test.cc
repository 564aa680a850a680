// How the server reads lines: the size limit, blank lines, the last line,
// bytes that are not UTF-8, and the bounds on connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/json_probe.h"
#include "vy_federated_authority/net_transport/served_ledger.h"

namespace vy::transport::test {
namespace {

using namespace std::chrono_literals;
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

TEST(TransportBounds, IdleConnectionsAreClosed) {
  auto config = std::make_shared<ServerTransportConfig>();
  config->idle_timeout = 300ms;
  ServedLedger ledger(config);
  auto quiet = ledger.worker();
  auto busy = ledger.worker();
  auto trickle = ledger.worker();
  // A worker that answers in time stays; one that sends nothing, or never
  // completes a line, is closed.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(busy.line().request(kUnknownNode)) << i;
    (void)trickle.line().send_raw(" ");  // fails once the server has closed it
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(quiet.line().closed_by_peer());
  EXPECT_TRUE(trickle.line().closed_by_peer());
  EXPECT_TRUE(busy.line().request(kUnknownNode));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

}  // namespace
}  // namespace vy::transport::test
