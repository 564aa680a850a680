/*
 * Exercises Roughtime timekeeping from the bottom up: reading a server's settings, the clock's
 * arithmetic, one UDP query, then a sync over several servers that yields a clock. FakeClock
 * stands in for the host's clocks, so time moves only when a test moves it, while
 * RoughtimeTestServer answers locally with a chosen midpoint or fault. In the sync tests those
 * midpoints pass through the queries and the quorum check into the clock's samples, skew and
 * anchor, and the monotonic clock carries time on from there. A server keeps its midpoint and
 * fault between queries, so they must be set before the query they are meant for.
 */
#include "vy_federated_authority/roughtime/roughtime_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ed25519.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/str.h"
#include "support/roughtime_server.h"

namespace vy {
namespace {

using namespace std::chrono_literals;
using testing::RoughtimeFault;
using testing::RoughtimeTestServer;

// Every silent server costs one of these; a local answer takes a few
// milliseconds, so this leaves a wide margin on a loaded machine.
constexpr auto kTimeout = 500ms;
constexpr uint64_t kT0 = 1'700'000'000'000'000;  // µs, a whole second

// Both clocks movable by the test.
class FakeClock final : public ClockSource {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns_.load()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(wall_us_.load())));
  }
  // Monotonic time moves by a relative step, whereas set_wall_us below sets an absolute value that
  // may lie in the past or before the epoch.
  void advance_monotonic(std::chrono::nanoseconds d) { mono_ns_ += d.count(); }
  void set_wall_us(int64_t us) { wall_us_ = us; }
  int64_t wall_us() const { return wall_us_.load(); }

 private:
  std::atomic<int64_t> mono_ns_{5'000'000'000'000};
  // Atomic because the servers' time source in MovingTheWallClockDoesNotMoveTrustedTime reads it
  // while the test thread is waiting inside a query.
  std::atomic<int64_t> wall_us_{static_cast<int64_t>(kT0)};
};

std::string recv_timeout_text(const RoughtimeTestServer& s) {
  // The 500 is kTimeout written out, so changing that constant means changing this text as well.
  return str_cat("udp recv ", s.address(), ": timed out after 500 ms");
}

// ---------- configuration ----------

TEST(RoughtimeServerSpecJson, ReadsThreeRequiredStringsAndIgnoresOthers) {
  // The fields come out of order and the unknown one holds nested values, so the reader has to
  // match by name and skip a whole subtree. "h:1" and "ab" pass because only presence and type are
  // checked here. Key length, hex digits and the port are checked when the server is queried.
  auto ok = parse_roughtime_server_spec(R"({"extra":[1,{"x":2}],"root_pubkey_hex":"ab","address":"h:1","name":"n"})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (RoughtimeServerSpec{"n", "h:1", "ab"}));

  struct Case {
    const char* json;
    const char* error_prefix;
  };
  // Only the start of each message is compared, which leaves out anything appended to it, such as
  // a position. The duplicate case has every required field, so the repeated name is the sole
  // reason for its refusal.
  const Case cases[] = {
      {R"({"name":"n","address":"a"})", "missing field `root_pubkey_hex`"},
      {R"({"address":"a","root_pubkey_hex":"k"})", "missing field `name`"},
      {R"({"name":"n","name":"m","address":"a","root_pubkey_hex":"k"})", "duplicate field `name`"},
      {R"({"name":1,"address":"a","root_pubkey_hex":"k"})", "invalid type: integer `1`, expected a string"},
      {R"(["n","a","k"])", "invalid type: sequence, expected struct RoughtimeServerSpec"},
  };
  for (const auto& c : cases) {
    auto r = parse_roughtime_server_spec(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.json << " -> " << r.error();
  }
}

TEST(RoughtimeDefaults, TwoServersWithValidRootKeys) {
  const auto servers = default_roughtime_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_NE(servers[0].name, servers[1].name);
  for (const auto& s : servers) {
    EXPECT_FALSE(s.name.empty());
    EXPECT_NE(s.address.rfind(':'), std::string::npos) << s.address;
    // Two separate conditions: the text must be 64 hex digits, and the 32 bytes must decode to a
    // curve point. Many 32-byte strings pass the first and fail the second.
    auto key = decode_hex_fixed<32>(s.root_pubkey_hex);
    ASSERT_TRUE(key.has_value()) << s.name;
    EXPECT_TRUE(ed25519_point_decodes(*key)) << s.name;
  }
}

// ---------- the clock itself ----------

TEST(TrustedClock, RunsOnTheMonotonicClockOnly) {
  auto fake = std::make_shared<FakeClock>();
  // The anchor pairs a monotonic instant with a Unix time in microseconds. It sits 1 µs past a
  // whole second, so that 1.999999 s later the sum lands exactly on a second boundary.
  TrustedClock clock({}, fake->monotonic_now(), kT0 + 1, 0, fake);
  EXPECT_EQ(clock.now_unix_secs(), kT0 / 1'000'000);

  fake->set_wall_us(static_cast<int64_t>(kT0) - 3'600'000'000);  // wall clock set back one hour
  EXPECT_EQ(clock.now_unix_secs(), kT0 / 1'000'000);
  fake->set_wall_us(static_cast<int64_t>(kT0) + 86'400'000'000);  // and forward one day
  EXPECT_EQ(clock.now_unix_secs(), kT0 / 1'000'000);

  // 1.999999 s elapsed + 1 µs of anchor = 2 whole seconds.
  fake->advance_monotonic(1'999'999'000ns);
  EXPECT_EQ(clock.now_unix_secs(), kT0 / 1'000'000 + 2);
  // Sub-microsecond nanoseconds are dropped, not rounded.
  fake->advance_monotonic(999ns);
  EXPECT_EQ(clock.now_unix_secs(), kT0 / 1'000'000 + 2);
}

TEST(TrustedClock, SaturatesInsteadOfWrapping) {
  auto fake = std::make_shared<FakeClock>();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Ten microseconds below the limit, so adding 1,000,000 µs overflows. A wrapped sum would be
  // 999,989 µs, which reads as second 0 of the epoch.
  TrustedClock clock({}, fake->monotonic_now(), max - 10, 0, fake);
  fake->advance_monotonic(1s);
  EXPECT_EQ(clock.now_unix_secs(), max / 1'000'000);
}

TEST(TrustedClock, NanosecondsFromTheAnchorAndTheMonotonicClock) {
  auto fake = std::make_shared<FakeClock>();
  TrustedClock clock({}, fake->monotonic_now(), kT0 + 1, 0, fake);
  EXPECT_EQ(clock.now_unix_ns(), (kT0 + 1) * 1000);
  fake->advance_monotonic(1'234ns);
  // Elapsed time is added in nanoseconds here, so the last 234 ns survive, where a sum kept in
  // microseconds would lose them.
  EXPECT_EQ(clock.now_unix_ns(), (kT0 + 1) * 1000 + 1'234);
  // The anchor times 1000 overflowing, or the sum, saturates.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The product alone overflows here, by 385 ns. With max / 1000, as in the next clock, it still
  // fits with 615 ns to spare, so there it is the added second that overflows.
  EXPECT_EQ(TrustedClock({}, fake->monotonic_now(), max / 1000 + 1, 0, fake).now_unix_ns(), max);
  TrustedClock edge({}, fake->monotonic_now(), max / 1000, 0, fake);
  fake->advance_monotonic(1s);
  EXPECT_EQ(edge.now_unix_ns(), max);
}

TEST(TrustedClock, CurrentTimeFallsBackToTheWallClock) {
  auto fake = std::make_shared<FakeClock>();
  TrustedClock clock({}, fake->monotonic_now(), kT0, 0, fake);
  // 123,456,789 µs is cut to 123 whole seconds when there is no trusted clock. With one, this wall
  // time is ignored.
  fake->set_wall_us(123'456'789);
  EXPECT_EQ(current_unix_secs(&clock, *fake), kT0 / 1'000'000);
  EXPECT_EQ(current_unix_secs(nullptr, *fake), 123u);
  fake->set_wall_us(-5'000'000);  // before the epoch
  // A negative wall time is clamped to zero. Converted directly to unsigned, -5 s would become a
  // time in the very far future.
  EXPECT_EQ(current_unix_secs(nullptr, *fake), 0u);
}

// ---------- one query ----------

TEST(RoughtimeQuery, VerifiedSampleFromALocalServer) {
  RoughtimeTestServer server;
  server.set_midpoint(kT0 + 42);
  auto s = query_roughtime_server(server.spec("local"), kTimeout);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->name, "local");
  EXPECT_EQ(s->address, server.address());
  EXPECT_EQ(s->midp_us, kT0 + 42);
  EXPECT_EQ(s->radi_us, 1'000'000u);
  EXPECT_GE(s->rtt_ms, 0.0);
  // One query sends one request, so there is no hidden retry to account for when time-outs are
  // added up.
  EXPECT_EQ(server.requests_seen(), 1u);
}

// "localhost" may resolve to ::1 first; the IPv4 query socket must still
// reach the server on 127.0.0.1.
TEST(RoughtimeQuery, HostNamesResolveToAnIpv4Address) {
  RoughtimeTestServer server;
  server.set_midpoint(kT0);
  auto spec = server.spec("by-name");
  spec.address = "localhost" + spec.address.substr(spec.address.rfind(':'));
  auto s = query_roughtime_server(spec, kTimeout);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->midp_us, kT0);
}

TEST(RoughtimeQuery, ConcurrentClientsShareOneBatch) {
  RoughtimeTestServer server;
  server.set_midpoint(kT0);
  server.set_batch_size(3);
  // Each slot starts as an error because a default-constructed expected holds a value, and a query
  // that had not run would then pass the check below.
  std::vector<std::expected<RoughtimeSample, std::string>> results(3, std::unexpected(std::string("not run")));
  std::vector<std::thread> threads;
  // Each query blocks until its reply arrives, so a batch of three needs three threads to have
  // three requests outstanding at once. Each thread writes its own slot, and the slots are read
  // after the joins, so no lock is needed.
  for (size_t i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { results[i] = query_roughtime_server(server.spec("b"), 2s); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->midp_us, kT0);
  }
  EXPECT_EQ(server.requests_seen(), 3u);
}

TEST(RoughtimeQuery, MisbehavingServersAndBadSettings) {
  RoughtimeTestServer server;
  server.set_midpoint(kT0);
  RoughtimeTestServer other;  // a valid key, but not this server's

  struct Case {
    const char* name;
    RoughtimeFault fault;
    RoughtimeServerSpec spec;
    std::chrono::nanoseconds timeout;
    std::string error;
  };
  auto spec = server.spec("s");
  // Both helpers copy the working spec and replace one field, so a case that uses them differs
  // from a good query in that field alone.
  auto with_key = [&](std::string key) {
    auto s = spec;
    s.root_pubkey_hex = std::move(key);
    return s;
  };
  auto with_addr = [&](std::string addr) {
    auto s = spec;
    s.address = std::move(addr);
    return s;
  };
  // Each case fails at a different step, and the error names that step. A zero time-out is refused
  // because a zero SO_RCVTIMEO means waiting without limit. An address without a port gets as far
  // as the send. The garbage count 4294967295 is 0xFFFFFFFF, the first four reply bytes read as
  // one number.
  const std::vector<Case> cases = {
      {"63 hex digits", RoughtimeFault::None, with_key(spec.root_pubkey_hex.substr(1)), kTimeout,
       "expected 64 hex chars, got 63"},
      {"not hex", RoughtimeFault::None, with_key(std::string(63, 'a') + "g"), kTimeout, "invalid hex"},
      {"other root key", RoughtimeFault::None, with_key(other.responder().root_public_key_hex()), kTimeout,
       "ROUGHTIME_CERT_SIG_INVALID"},
      {"zero timeout", RoughtimeFault::None, spec, 0ns, "set_read_timeout: " + os_error_text(EINVAL)},
      {"no port", RoughtimeFault::None, with_addr("127.0.0.1"), kTimeout, "udp send 127.0.0.1: invalid socket address"},
      {"wrong signature", RoughtimeFault::WrongResponseSignature, spec, kTimeout, "ROUGHTIME_SREP_SIG_INVALID"},
      {"midpoint outside window", RoughtimeFault::MidpointOutsideWindow, spec, kTimeout,
       "ROUGHTIME_MIDP_OUTSIDE_DELEGATION_WINDOW"},
      {"wrong path", RoughtimeFault::WrongPath, spec, kTimeout, "ROUGHTIME_MERKLE_PROOF_INVALID"},
      {"garbage", RoughtimeFault::Garbage, spec, kTimeout, "invalid Roughtime tag count: 4294967295"},
      {"silence", RoughtimeFault::Silence, spec, kTimeout, recv_timeout_text(server)},
  };
  for (const auto& c : cases) {
    // Set for each case, None included, because the server would otherwise still apply the fault
    // of the case before.
    server.set_fault(c.fault);
    auto r = query_roughtime_server(c.spec, c.timeout);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// ---------- quorum ----------

class RoughtimeSync : public ::testing::Test {
 protected:
  // This order matters to the tests: samples and failure messages come out in the order of the
  // specs, not in order of arrival or of midpoint.
  std::vector<RoughtimeServerSpec> specs() const { return {a_.spec("a"), b_.spec("b"), c_.spec("c")}; }
  // With the monotonic clock standing still, every answer is as old as any
  // other at the anchor, so midpoints, skew and anchor come out exactly.
  std::expected<std::shared_ptr<TrustedClock>, std::string> sync_still(const std::vector<RoughtimeServerSpec>& s,
                                                                        size_t required, uint64_t max_skew_secs) {
    return sync_trusted_clock(s, required, max_skew_secs, kTimeout, still_);
  }
  RoughtimeTestServer a_, b_, c_;
  // No test advances this clock. A silent server still times out with it, since the socket's
  // time-out runs on real time.
  std::shared_ptr<FakeClock> still_ = std::make_shared<FakeClock>();
};

TEST_F(RoughtimeSync, ImpossibleQuorumFailsWithoutSendingAnything) {
  EXPECT_EQ(sync_trusted_clock({}, 1, 10, kTimeout).error(), "ROUGHTIME_INSUFFICIENT_SERVERS_CONFIGURED");
  EXPECT_EQ(sync_trusted_clock(specs(), 0, 10, kTimeout).error(), "ROUGHTIME_INSUFFICIENT_SERVERS_CONFIGURED");
  EXPECT_EQ(sync_trusted_clock(specs(), 4, 10, kTimeout).error(), "ROUGHTIME_INSUFFICIENT_SERVERS_CONFIGURED");
  // The error text alone would not show when the check happens. Zero requests prove that it comes
  // before any query.
  EXPECT_EQ(a_.requests_seen() + b_.requests_seen() + c_.requests_seen(), 0u);
}

TEST_F(RoughtimeSync, QuorumMetWithOneServerDown) {
  a_.set_midpoint(kT0);
  b_.set_fault(RoughtimeFault::Silence);
  c_.set_midpoint(kT0 + 3'000'000);
  auto clock = sync_still(specs(), 2, 10);
  ASSERT_TRUE(clock.has_value()) << clock.error();
  const auto& samples = (*clock)->samples();
  // The silent server leaves no gap in the list, so c moves up to index 1.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].name, "a");
  EXPECT_EQ(samples[1].name, "c");
  // Skew is the latest midpoint minus the earliest, here (kT0 + 3 s) - kT0, well inside the bound
  // of 10 s.
  EXPECT_EQ((*clock)->skew_us(), 3'000'000u);
  EXPECT_EQ((*clock)->anchor_unix_us(), kT0 + 3'000'000);  // upper of two
  // Every server was asked, including after the quorum was reached.
  EXPECT_EQ(a_.requests_seen(), 1u);
  EXPECT_EQ(b_.requests_seen(), 1u);
  EXPECT_EQ(c_.requests_seen(), 1u);
}

TEST_F(RoughtimeSync, QuorumFailureListsEveryFailingServerInOrder) {
  a_.set_fault(RoughtimeFault::WrongResponseSignature);
  b_.set_midpoint(kT0);
  auto specs3 = specs();
  // Leaves 63 digits, so c fails on its settings while a fails on its reply. Both kinds of failure
  // end up in the same list, and b, which answered, is counted but not named.
  specs3[2].root_pubkey_hex.pop_back();
  auto clock = sync_trusted_clock(specs3, 2, 10, kTimeout);
  ASSERT_FALSE(clock.has_value());
  EXPECT_EQ(clock.error(),
            "ROUGHTIME_QUORUM_FAILED (got 1/2): a: ROUGHTIME_SREP_SIG_INVALID; c: expected 64 hex chars, got 63");

  a_.set_fault(RoughtimeFault::Silence);
  b_.set_fault(RoughtimeFault::Garbage);
  auto none = sync_trusted_clock({a_.spec("a"), b_.spec("b")}, 1, 10, kTimeout);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "ROUGHTIME_QUORUM_FAILED (got 0/1): a: " + recv_timeout_text(a_) +
                              "; b: invalid Roughtime tag count: 4294967295");
}

TEST_F(RoughtimeSync, SkewBoundIsInclusive) {
  struct Case {
    uint64_t spread_us;
    bool ok;
  };
  // The bound of 10 s is 10,000,000 µs. A spread of exactly that passes, and one microsecond more
  // is refused.
  for (const Case c : {Case{10'000'000, true}, Case{10'000'001, false}}) {
    a_.set_midpoint(kT0 + c.spread_us);
    b_.set_midpoint(kT0);
    auto clock = sync_still({a_.spec("a"), b_.spec("b")}, 2, 10);
    if (c.ok) {
      ASSERT_TRUE(clock.has_value()) << clock.error();
      EXPECT_EQ((*clock)->skew_us(), c.spread_us);
    } else {
      ASSERT_FALSE(clock.has_value());
      EXPECT_EQ(clock.error(), "ROUGHTIME_QUORUM_SKEW_EXCEEDED: skew=10000001us > max=10s");
    }
  }
  // A bound too large to express in microseconds accepts any spread.
  a_.set_midpoint(std::numeric_limits<uint64_t>::max());
  b_.set_midpoint(0);
  // The bound times 1,000,000 does not fit in 64 bits. A wrapped product would be 2^64 -
  // 1,000,000, which is below the spread of 2^64 - 1, and the sync would be refused.
  auto huge = sync_still({a_.spec("a"), b_.spec("b")}, 2, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(huge.has_value()) << huge.error();
  EXPECT_EQ((*huge)->skew_us(), std::numeric_limits<uint64_t>::max());
}

TEST_F(RoughtimeSync, AnchorIsTheUpperMedian) {
  // Server order differs from time order so the choice is visibly by time.
  a_.set_midpoint(kT0 + 2'000'000);
  b_.set_midpoint(kT0);
  c_.set_midpoint(kT0 + 1'000'000);
  auto three = sync_still(specs(), 2, 10);
  ASSERT_TRUE(three.has_value()) << three.error();
  // The anchor is the midpoint at index n / 2 once sorted by time. Three answers give index 1, the
  // middle one. Two also give index 1, so the later one wins below, and a single answer gives
  // index 0.
  EXPECT_EQ((*three)->anchor_unix_us(), kT0 + 1'000'000);
  EXPECT_EQ((*three)->skew_us(), 2'000'000u);
  ASSERT_EQ((*three)->samples().size(), 3u);  // all samples kept, not only `required`

  auto two = sync_still({a_.spec("a"), b_.spec("b")}, 2, 10);
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ((*two)->anchor_unix_us(), kT0 + 2'000'000);

  auto one = sync_still({b_.spec("b")}, 1, 10);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ((*one)->anchor_unix_us(), kT0);
}

TEST_F(RoughtimeSync, MovingTheWallClockDoesNotMoveTrustedTime) {
  // The servers read the same wall clock the test moves later.
  auto fake = std::make_shared<FakeClock>();
  for (RoughtimeTestServer* s : {&a_, &b_, &c_})
    s->set_time_source([fake] { return static_cast<uint64_t>(fake->wall_us()); });
  auto clock = sync_trusted_clock(specs(), 2, 10, kTimeout, fake);
  ASSERT_TRUE(clock.has_value()) << clock.error();
  const uint64_t t0 = kT0 / 1'000'000;
  EXPECT_EQ((*clock)->now_unix_secs(), t0);
  EXPECT_EQ(current_unix_secs(clock->get(), *fake), t0);

  fake->set_wall_us(static_cast<int64_t>(kT0) - 7'200'000'000);  // set back two hours
  EXPECT_EQ((*clock)->now_unix_secs(), t0);
  EXPECT_EQ(current_unix_secs(clock->get(), *fake), t0);
  // The same call with no trusted clock follows the wall clock back two hours, which shows that
  // the change really took effect and that the trusted clock ignored it.
  EXPECT_EQ(current_unix_secs(nullptr, *fake), t0 - 7200);  // without the clock the host decides

  fake->advance_monotonic(30s);
  // The wall clock is still two hours behind here, so the 30 s can only come from the monotonic
  // clock.
  EXPECT_EQ((*clock)->now_unix_secs(), t0 + 30);
}

TEST_F(RoughtimeSync, SilentServersCostOneTimeoutAndAnswersMeetAtOneInstant) {
  // Servers on the real clock; two never answer. Asked one after another
  // with ages uncorrected, the answers after each silence would look a
  // time-out apart, and an anchor taken at the end would lag by the silences.
  RoughtimeTestServer d, e;
  b_.set_fault(RoughtimeFault::Silence);
  d.set_fault(RoughtimeFault::Silence);
  const auto timeout = 1500ms;
  // No fake clock is passed, because real elapsed time is what is being tested. The silent b and d
  // stand between the servers that answer, so if they were asked in turn and ages left
  // uncorrected, a and c would seem 1.5 s apart and a and e 3 s, far above the 0.5 s allowed
  // below.
  auto clock = sync_trusted_clock({a_.spec("a"), b_.spec("b"), c_.spec("c"), d.spec("d"), e.spec("e")}, 2, 10,
                                  timeout);
  ASSERT_TRUE(clock.has_value()) << clock.error();
  EXPECT_EQ((*clock)->samples().size(), 3u);
  EXPECT_LT((*clock)->skew_us(), 500'000u);
  // Carries the anchor forward by the monotonic time since it was taken, which should give the
  // present. An anchor late by even one silence would be off by 1.5 s and miss the 1 s limit.
  const auto trusted_us = (*clock)->anchor_unix_us() +
                          duration_to_us_saturating(std::chrono::steady_clock::now() - (*clock)->anchor_instant());
  const auto wall_us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The values are unsigned, so the smaller is taken from the larger. A fixed order could wrap to
  // a huge difference.
  EXPECT_LT(trusted_us > wall_us ? trusted_us - wall_us : wall_us - trusted_us, 1'000'000u);
  for (RoughtimeTestServer* s : {&a_, &b_, &c_, &d, &e}) EXPECT_EQ(s->requests_seen(), 1u);
}

}  // namespace
}  // namespace vy
