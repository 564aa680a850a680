// The listen-mode start-up steps that come before the lease key: measuring
// the workload into RTMR3, trusted time from Roughtime and the start-up
// time. Each gives the line it reports on standard error, or the text that
// ends start-up. (The collateral refresh that follows is in pcs_refresh.h.)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "vy_federated_authority/roughtime/roughtime_clock.h"
#include "vy_verify_witness/tsm_attest/workload_seal.h"

namespace vy::daemon {

// Extends RTMR3 from the seal; the line is "Hardware RTMR3 workload seal
// verified & extended: {RTMR3 as 96 hex digits}".
std::expected<std::string, std::string> measure_workload(const std::string& seal_path,
                                                         const Rtmr3Interfaces& where = {});

inline constexpr uint64_t kListenMaxSkewSecs = 10;
inline constexpr std::chrono::seconds kListenRoughtimeTimeout{5};

struct StartupTime {
  std::shared_ptr<TrustedClock> clock;  // null when Roughtime is not required
  // The one "now" of start-up (collateral checks, quorum continuity): the
  // trusted clock's, else the wall clock's.
  uint64_t now_unix_secs = 0;
  // "Roughtime quorum verified: anchor_unix_secs={} skew_us={}"; empty
  // without Roughtime.
  std::string line;
};

// Without `require_roughtime` the wall clock of `source` decides. With it:
// the configured servers (the built-in list when none are configured), one
// verified answer needed when fewer than two are listed and two otherwise,
// all within 10 s of each other, `timeout` per server.
std::expected<StartupTime, std::string> establish_startup_time(
    bool require_roughtime, const std::optional<std::vector<RoughtimeServerSpec>>& servers,
    std::chrono::nanoseconds timeout = kListenRoughtimeTimeout,
    std::shared_ptr<const ClockSource> source = system_clock_source());

}  // namespace vy::daemon
