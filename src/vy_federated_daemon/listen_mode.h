// Listen mode: the production coordinator. Reads the listen configuration,
// prepares the lease key, the admission policy and the authority (from its
// journal when one is configured), then serves workers over TCP until the
// process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/p256.h"
#include "base/secure.h"
#include "vy_federated_authority/roughtime/roughtime_clock.h"
#include "vy_federated_daemon/policy.h"

namespace vy::daemon {

struct ListenConfig {
  std::string epoch_seal_hex;
  uint64_t global_cap = 0;
  uint64_t expiry_ns = 0;
  std::optional<WipedString> lease_key_hex;  // secret: wiped with the configuration
  std::optional<std::string> lease_key_file;
  std::optional<WireTdxPolicy> tdx_policy;
  std::optional<std::string> journal_path;
  bool require_encrypted_tunnel = false;
  bool enable_coordinator_tdx_attestation = false;
  bool require_roughtime = false;
  std::optional<std::vector<RoughtimeServerSpec>> roughtime_servers;
  std::vector<std::string> quorum_witnesses;
  uint64_t quorum_required_acks = 1;
  std::optional<std::string> workload_seal_path;
  // Bounds on the worker connections served at once and on how long one may
  // go without a complete request line.
  uint64_t max_connections = 1024;
  uint64_t idle_timeout_secs = 300;
  // From accept to the end of the tunnel handshake (or, where plaintext is
  // allowed, to the first answered request).
  uint64_t handshake_timeout_secs = 10;
  // Connections served at once from one source address.
  uint64_t max_connections_per_address = 64;
  // The sum of every connection's line buffer; a connection that needs more
  // than is left is closed.
  uint64_t max_buffered_bytes = uint64_t{256} << 20;
  // Journal flushes and witness rounds shared between concurrent requests;
  // false commits every change on its own, one after another.
  bool commit_pipeline = true;
  // "host:port" serving GET /metrics (Prometheus text format); absent: none.
  std::optional<std::string> metrics_listen;
};

// Unknown members are refused; the error is the reader's message.
std::expected<ListenConfig, std::string> decode_listen_config(std::string_view text);

// The lease key in hex (`resolve_coordinator_lease_key_hex`): the configured
// hex unchanged, else the key file's 32 bytes (created 0600 with fresh
// random bytes when missing), else fresh random bytes for this process only.
std::expected<WipedString, std::string> resolve_coordinator_lease_key_hex(const ListenConfig& config);

// 32 fresh random bytes in hex: the key of a configuration naming none.
std::expected<WipedString, std::string> fresh_lease_key_hex();

// The key file's 32 bytes in hex, read and checked as the resolution above
// reads them; none when there is no file at `path` (the resolution then
// creates it). Errors: "READ_KEYFILE: {}" (also for a mode that lets group or
// others in), "INVALID_KEYFILE_LEN: expected 32, got {}", "CREATE_KEYFILE: {}"
// when the path cannot even be looked at.
std::expected<std::optional<WipedString>, std::string> read_lease_key_file(const std::string& path);

// The coordinator's witness key, derived from the lease key and the epoch
// seal (quorum::derive_coordinator_witness_key): the same at every start of
// one epoch. Empty when either text is not 64 hex digits.
std::expected<std::optional<p256::SigningKey>, std::string> coordinator_witness_key(const WipedString& lease_key_hex,
                                                                                   std::string_view epoch_seal_hex);

// The line "Coordinator witness key: {66 hex digits}" for the configuration
// at `config_path`, as listen mode will write it at start-up; the lease key
// is resolved as at start-up (a missing key file is created). For operators
// configuring witnesses before the first start. Errors: the configuration's
// texts, "NO_STABLE_LEASE_KEY: ...", the key file's texts,
// "INVALID_KEY_OR_SEAL: ...".
std::expected<std::string, std::string> print_coordinator_witness_key(const std::string& config_path);

// Runs start-up and serves; returns only with an error text (or if the
// server ever returns).
std::expected<void, std::string> run_tcp_listener(std::string_view listen_address, const std::string& config_path);

}  // namespace vy::daemon
