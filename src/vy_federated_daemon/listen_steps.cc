#include "vy_federated_daemon/listen_steps.h"

#include "base/hex.h"
#include "base/str.h"

namespace vy::daemon {

std::expected<std::string, std::string> measure_workload(const std::string& seal_path, const Rtmr3Interfaces& where) {
  auto rtmr3 = extend_tdx_rtmr3_from_seal(seal_path, where);
  if (!rtmr3) return std::unexpected(std::move(rtmr3.error()));
  return "Hardware RTMR3 workload seal verified & extended: " + encode_hex(*rtmr3);
}

std::expected<StartupTime, std::string> establish_startup_time(
    bool require_roughtime, const std::optional<std::vector<RoughtimeServerSpec>>& servers,
    std::chrono::nanoseconds timeout, std::shared_ptr<const ClockSource> source) {
  StartupTime out;
  if (!require_roughtime) {
    out.now_unix_secs = wall_clock_unix_secs(*source);
    return out;
  }
  const std::vector<RoughtimeServerSpec> list = servers ? *servers : default_roughtime_servers();
  const size_t required = list.size() < 2 ? 1 : 2;
  auto clock = sync_trusted_clock(list, required, kListenMaxSkewSecs, timeout, std::move(source));
  if (!clock) return std::unexpected(std::move(clock.error()));
  out.clock = std::move(*clock);
  out.now_unix_secs = out.clock->now_unix_secs();
  out.line = str_cat("Roughtime quorum verified: anchor_unix_secs=", out.clock->anchor_unix_us() / 1'000'000,
                     " skew_us=", out.clock->skew_us());
  return out;
}

}  // namespace vy::daemon
