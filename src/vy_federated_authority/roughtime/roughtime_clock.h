// Trusted time from a quorum of Roughtime servers. Start-up queries each
// configured server once, requires enough verified answers that agree within
// a bound, and anchors the median answer to the monotonic clock; "now" is
// then anchor + monotonic elapsed, so moving the host's wall clock changes
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace vy {

struct RoughtimeServerSpec {
  std::string name;             // label used in error texts
  std::string address;          // host:port, host a name or an address literal
  std::string root_pubkey_hex;  // 64 hex digits: the long-term Ed25519 key

  bool operator==(const RoughtimeServerSpec&) const = default;
};

// Reads one {"name","address","root_pubkey_hex"} object; all three are
// required strings and other members are ignored. Errors stay in the reader.
bool read_roughtime_server_spec(json::Reader& r, RoughtimeServerSpec* out);
// One whole JSON text; the error is the reader's message with its position.
std::expected<RoughtimeServerSpec, std::string> parse_roughtime_server_spec(std::string_view text);

// The built-in list used when the configuration names no servers.
std::vector<RoughtimeServerSpec> default_roughtime_servers();

struct RoughtimeSample {
  std::string name;
  std::string address;
  uint64_t midp_us = 0;
  double rtt_ms = 0;
  uint32_t radi_us = 0;  // kept for the record, not used in any decision
  // Monotonic reading when the answer arrived, so that midpoints received at
  // different moments can be brought to one common instant.
  std::chrono::steady_clock::time_point received_at{};
};

class TrustedClock {
 public:
  TrustedClock(std::vector<RoughtimeSample> samples, std::chrono::steady_clock::time_point anchor_instant,
               uint64_t anchor_unix_us, uint64_t skew_us,
               std::shared_ptr<const ClockSource> source = system_clock_source());

  // anchor + monotonic time elapsed since the anchor, in whole seconds;
  // saturates at the largest u64 instead of wrapping.
  uint64_t now_unix_secs() const;
  // anchor (µs) * 1000 + monotonic nanoseconds since the anchor; saturates
  // at the largest u64 when the product or the sum overflows.
  uint64_t now_unix_ns() const;

  const std::vector<RoughtimeSample>& samples() const { return samples_; }
  std::chrono::steady_clock::time_point anchor_instant() const { return anchor_instant_; }
  uint64_t anchor_unix_us() const { return anchor_unix_us_; }
  uint64_t skew_us() const { return skew_us_; }

 private:
  std::vector<RoughtimeSample> samples_;
  std::chrono::steady_clock::time_point anchor_instant_;
  uint64_t anchor_unix_us_;
  uint64_t skew_us_;
  std::shared_ptr<const ClockSource> source_;
};

// "Now" in Unix seconds for callers that may or may not have a trusted clock:
// the trusted clock when there is one, else the wall clock of `source`.
uint64_t current_unix_secs(const TrustedClock* clock, const ClockSource& source);

// One UDP request/answer with `timeout` on both send and receive; exactly one
// attempt. The sender of the answer is not compared with the server:
// authenticity rests on the signatures and the nonce.
std::expected<RoughtimeSample, std::string> query_roughtime_server(const RoughtimeServerSpec& spec,
                                                                   std::chrono::nanoseconds timeout,
                                                                   const ClockSource& source = *system_clock_source());

// Queries every server at once, each on its own thread (so servers that do
// not answer cost one time-out in all, not one each), then brings every
// verified midpoint to one common instant (midpoint + monotonic time elapsed
// since its receipt) and builds the clock from the median of those; the skew
// is their spread. Samples keep the midpoints as received.
// Errors: "ROUGHTIME_INSUFFICIENT_SERVERS_CONFIGURED",
// "ROUGHTIME_QUORUM_FAILED (got n/required): name: err; ...",
// "ROUGHTIME_QUORUM_SKEW_EXCEEDED: skew=Nus > max=Ms".
std::expected<std::shared_ptr<TrustedClock>, std::string> sync_trusted_clock(
    const std::vector<RoughtimeServerSpec>& servers, size_t required, uint64_t max_skew_secs,
    std::chrono::nanoseconds timeout, std::shared_ptr<const ClockSource> source = system_clock_source());

}  // namespace vy
