// Listen-mode collateral refresh: download the current TDX collateral from
// Intel's PCS (API version 4), validate it as a whole against the trusted
// root and save it into the collateral directory; when that fails, fall back
// to the cached collateral if it still validates.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vy_federated_daemon/policy.h"

namespace vy::daemon {

inline constexpr std::string_view kDefaultPcsApiBaseUrl = "https://api.trustedservices.intel.com";
inline constexpr std::string_view kDefaultPcsCertsBaseUrl = "https://certificates.trustedservices.intel.com";
inline constexpr uint64_t kDefaultPcsFetchTimeoutSecs = 15;

// The time-out of each collateral download: "pcs_fetch_timeout_secs", with
// null and 0 both meaning the default. A download without a time-out could
// hold start-up forever on a peer that stops sending, and 0 is what HTTPS
// clients read as "no time-out".
uint64_t pcs_fetch_timeout_secs(const WireTdxPolicy& policy);

// The refresh alone. On success the seven files are replaced and the result
// is the line to report ("Intel PCS v4 collateral refreshed & verified into
// {dir}"); on failure nothing was written and the error is the refresh text.
std::expected<std::string, std::string> fetch_and_verify_pcs_v4(const WireTdxPolicy& policy, uint64_t now);

// The collateral already in the directory, checked as the fallback below
// checks it: read, and valid as a whole against the trusted root at `now`.
// Errors: "READ_ROOT_PEM: {}", "CACHE_LOAD_FAILED: {}",
// "CACHED_PCS_INVALID_OR_EXPIRED: {}".
std::expected<void, std::string> check_cached_pcs(const WireTdxPolicy& policy, uint64_t now);

// The refresh, then the fallback to the cache (check_cached_pcs) after a
// refresh error E. The
// result is the line to report (the refresh's, or "WARNING: live PCS v4
// refresh failed (E); using verified non-expired cache in {dir}"); the error
// ends start-up ("READ_ROOT_PEM: {}", "E; CACHE_LOAD_FAILED: {}",
// "E; CACHED_PCS_INVALID_OR_EXPIRED: {}").
std::expected<std::string, std::string> refresh_pcs_with_fallback(const WireTdxPolicy& policy, uint64_t now);

}  // namespace vy::daemon
