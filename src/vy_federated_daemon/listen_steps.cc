/*
 * Turns the configuration file into the values start-up needs: decoded settings, a measured
 * workload, one start-up time and the authority's parameters. The functions share no state;
 * run_tcp_listener passes results from one to the next and returns their error texts unchanged.
 * authority_params must come after the coordinator's witness key is derived, because it wipes the
 * lease key text that derivation reads.
 */
#include "vy_federated_daemon/listen_steps.h"

#include "base/hex.h"
#include "base/os.h"
#include "base/str.h"

namespace vy::daemon {

std::expected<ListenConfig, std::string> load_listen_config(const std::string& config_path) {
  auto text = read_file_up_to(config_path, kMaxConfigFileBytes);
  if (!text) return std::unexpected("READ_CONFIG: " + text.error().to_string());
  auto parsed = decode_listen_config(*text);
  // The text may hold the lease key; only the decoded form is kept.
  secure_wipe(text->data(), text->size());
  // Checked only after the wipe, so a text that fails to decode is wiped too.
  if (!parsed) return std::unexpected("PARSE_CONFIG: " + parsed.error());
  return parsed;
}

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
    // The clock stays null and the line empty, which run_tcp_listener takes as nothing to report.
    out.now_unix_secs = wall_clock_unix_secs(*source);
    return out;
  }
  const std::vector<RoughtimeServerSpec> list = servers ? *servers : default_roughtime_servers();
  // One server gives 1, two or five give 2. A configured but empty list is not replaced by the
  // built-in one and also gives 1.
  const size_t required = list.size() < 2 ? 1 : 2;
  auto clock = sync_trusted_clock(list, required, kListenMaxSkewSecs, timeout, std::move(source));
  if (!clock) return std::unexpected(std::move(clock.error()));
  out.clock = std::move(*clock);
  out.now_unix_secs = out.clock->now_unix_secs();
  // Microseconds are cut to whole seconds: 1'999'999 prints as 1.
  out.line = str_cat("Roughtime quorum verified: anchor_unix_secs=", out.clock->anchor_unix_us() / 1'000'000,
                     " skew_us=", out.clock->skew_us());
  return out;
}

std::string witness_key_line(const p256::SigningKey& key) {
  // A compressed point is 33 bytes, one prefix byte and the 32-byte x coordinate, hence 66 digits.
  return "Coordinator witness key: " + encode_hex(key.public_key().compressed());
}

std::expected<FederatedEpochAuthority::Params, std::string> authority_params(
    const ListenConfig& config, WipedString& lease_key_hex, std::shared_ptr<const TdxAdmissionPolicy> policy) {
  auto seal = decode_hex_field<32>(config.epoch_seal_hex);
  if (!seal) {
    // Every return path wipes the caller's text, so it cannot be used after this call, even a
    // failed one.
    lease_key_hex.wipe();
    return std::unexpected(std::move(seal.error()));
  }
  auto key = decode_hex_field<32>(lease_key_hex.str());
  lease_key_hex.wipe();
  if (!key) return std::unexpected(std::move(key.error()));
  // Params receives its own copy of the key; this guard clears only the local one.
  WipeGuard wipe_key(key->data(), key->size());
  return FederatedEpochAuthority::Params{*seal, config.global_cap, config.expiry_ns, *key, std::move(policy),
                                         config.journal_path};
}

}  // namespace vy::daemon
