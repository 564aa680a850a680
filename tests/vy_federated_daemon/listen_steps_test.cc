// The listen-mode steps before the ledger, in-process: the workload
// measurement line and the start-up time from local Roughtime servers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/hex.h"
#include "base/str.h"
#include "support/fake_configfs.h"
#include "support/paths.h"
#include "support/roughtime_server.h"
#include "vy_federated_daemon/listen_steps.h"

namespace vy::daemon {
namespace {

using namespace std::chrono_literals;
using testing::RoughtimeFault;
using testing::RoughtimeTestServer;

// Shorter than the 5 s of listen mode, so the tests with a silent server end quickly.
constexpr auto kTimeout = 500ms;

// Microseconds, so that a server's time can be shifted by an exact amount and the skew compared
// closely.
uint64_t wall_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(ListenWorkload, ReportsTheExtendedRegister) {
  auto rtmr = testing::FakeRtmr::start(ByteArray<48>{});
  if (!rtmr) GTEST_SKIP() << rtmr.error();
  testing::TempDir tmp;
  // In-process, /proc/self/exe is this test program and not the daemon, so its hash is the one the
  // seal must name.
  const std::string self = encode_hex(*sha256_of_file("/proc/self/exe"));
  WorkloadSeal seal = make_workload_seal(std::string(64, '1'), self, std::string(64, '2'));
  std::ofstream(tmp.path() + "/seal.json") << workload_seal_json(seal);
  auto line = measure_workload(tmp.path() + "/seal.json", {{(*rtmr)->path()}, "/proc/self/exe"});
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(*line, "Hardware RTMR3 workload seal verified & extended: " + seal.predicted_rtmr3_hex);
  // The seal is the one just accepted and only the register path differs, so the error can come
  // from nothing but the absent interface.
  EXPECT_EQ(measure_workload(tmp.path() + "/seal.json", {{tmp.path() + "/none"}, "/proc/self/exe"}).error(),
            "RTMR3_KERNEL_ABI_UNAVAILABLE");
}

TEST(ListenTime, WallClockWithoutRoughtime) {
  auto t = establish_startup_time(false, std::nullopt);
  ASSERT_TRUE(t.has_value());
  // Without Roughtime there is no clock object, so users of the result must check for null; the
  // time is in now_unix_secs alone.
  EXPECT_EQ(t->clock, nullptr);
  EXPECT_EQ(t->line, "");
  EXPECT_NEAR(static_cast<double>(t->now_unix_secs), static_cast<double>(wall_us() / 1'000'000), 2.0);
}

// Every test gets three fresh servers, so a fault or time source set in one does not carry over to
// the next.
class ListenRoughtime : public ::testing::Test {
 protected:
  std::expected<StartupTime, std::string> sync(std::vector<RoughtimeServerSpec> servers) {
    return establish_startup_time(true, std::move(servers), kTimeout);
  }
  RoughtimeTestServer a_, b_, c_;
};

TEST_F(ListenRoughtime, OneServerSufficesWhenOneIsConfigured) {
  auto t = sync({a_.spec("a")});
  ASSERT_TRUE(t.has_value()) << t.error();
  ASSERT_NE(t->clock, nullptr);
  // The line gives whole seconds while the clock keeps microseconds, hence the division:
  // 1750000000900000 is printed as 1750000000.
  EXPECT_EQ(t->line, str_cat("Roughtime quorum verified: anchor_unix_secs=", t->clock->anchor_unix_us() / 1'000'000,
                             " skew_us=0"));
  EXPECT_EQ(t->now_unix_secs, t->clock->now_unix_secs());
  EXPECT_EQ(sync({}).error(), "ROUGHTIME_INSUFFICIENT_SERVERS_CONFIGURED");
}

TEST_F(ListenRoughtime, TwoOfThreeAreNeeded) {
  b_.set_fault(RoughtimeFault::Silence);
  auto two = sync({a_.spec("a"), b_.spec("b"), c_.spec("c")});
  ASSERT_TRUE(two.has_value()) << two.error();
  // The silent server leaves no sample; the two live ones meet the quorum by themselves.
  EXPECT_EQ(two->clock->samples().size(), 2u);

  // `b` is still silent, so this leaves one good answer out of the two needed.
  c_.set_fault(RoughtimeFault::WrongResponseSignature);
  auto one = sync({a_.spec("a"), b_.spec("b"), c_.spec("c")});
  ASSERT_FALSE(one.has_value());
  // What follows "udp recv" is left open; only the start and the end of the message are fixed.
  EXPECT_EQ(one.error().rfind("ROUGHTIME_QUORUM_FAILED (got 1/2): b: udp recv ", 0), 0u) << one.error();
  EXPECT_TRUE(one.error().ends_with("; c: ROUGHTIME_SREP_SIG_INVALID")) << one.error();
}

TEST_F(ListenRoughtime, AServerThirtySecondsOffIsCaught) {
  // Unlike a source built from whole seconds, this one is ahead by 30 s to the microsecond, so the
  // reported skew can be checked as a number.
  c_.set_time_source([] { return wall_us() + 30'000'000; });
  auto t = sync({a_.spec("a"), b_.spec("b"), c_.spec("c")});
  ASSERT_FALSE(t.has_value());
  const std::string head = "ROUGHTIME_QUORUM_SKEW_EXCEEDED: skew=", tail = "us > max=10s";
  // Must stop the test on a mismatch, because the next line cuts the number out by the lengths of
  // both parts and std::stoull throws on text that is not a number.
  ASSERT_TRUE(t.error().starts_with(head) && t.error().ends_with(tail)) << t.error();
  const uint64_t skew = std::stoull(t.error().substr(head.size(), t.error().size() - head.size() - tail.size()));
  // Accepts 29.5 to 30.5 million us, which leaves half a second for delays between the answers.
  EXPECT_NEAR(static_cast<double>(skew), 30e6, 0.5e6) << t.error();
}

TEST_F(ListenRoughtime, SilentServerBetweenLiveOnesCostsNoAccuracy) {
  b_.set_fault(RoughtimeFault::Silence);
  auto t = sync({a_.spec("a"), b_.spec("b"), c_.spec("c")});
  ASSERT_TRUE(t.has_value()) << t.error();
  // The silent server uses up its 500 ms between the two live answers. Counted as skew, that would
  // be about 500,000 us and exceed this bound.
  EXPECT_LT(t->clock->skew_us(), 200'000u);
  const uint64_t now_s = wall_us() / 1'000'000;
  // The smaller value is subtracted from the larger because both are unsigned: 100 - 101 would
  // wrap to 2^64 - 1.
  EXPECT_LE(t->now_unix_secs > now_s ? t->now_unix_secs - now_s : now_s - t->now_unix_secs, 1u);
}

}  // namespace
}  // namespace vy::daemon
