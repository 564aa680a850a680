// The listen-mode start-up steps, shared by the start-up itself and by the
// configuration check (check_config.h): reading the configuration,
// measuring the workload into RTMR3, trusted time from Roughtime and the
// start-up time, the authority's opening parameters. Each gives the line it
// reports on standard error, or the text that ends start-up. (The collateral
// refresh is in pcs_refresh.h, the lease key in listen_mode.h.)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/p256.h"
#include "base/secure.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/roughtime/roughtime_clock.h"
#include "vy_federated_daemon/listen_mode.h"
#include "vy_verify_witness/tsm_attest/workload_seal.h"

namespace vy::daemon {

// The configuration file, decoded. Errors: "READ_CONFIG: {}",
// "PARSE_CONFIG: {}". The file's text is wiped once decoded (it may hold
// the lease key).
std::expected<ListenConfig, std::string> load_listen_config(const std::string& config_path);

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

// "Coordinator witness key: {66 hex digits}", the line witnesses are
// configured from.
std::string witness_key_line(const p256::SigningKey& key);

// The authority's opening parameters from the configuration, the resolved
// lease key (wiped here) and the policy; bad hex gets line mode's texts.
// The caller wipes the returned lease key.
std::expected<FederatedEpochAuthority::Params, std::string> authority_params(
    const ListenConfig& config, WipedString& lease_key_hex, std::shared_ptr<const TdxAdmissionPolicy> policy);

}  // namespace vy::daemon
