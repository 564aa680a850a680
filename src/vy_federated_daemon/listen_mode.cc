#include "vy_federated_daemon/listen_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/hex.h"
#include "base/os.h"
#include "base/secure.h"
#include "base/str.h"
#include "vy_federated_authority/net_transport/net_server.h"
#include "vy_federated_authority/identity/coordinator_identity.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/quorum_pipeline.h"
#include "vy_federated_daemon/handle.h"
#include "vy_federated_daemon/listen_steps.h"
#include "vy_federated_daemon/metrics/metrics.h"
#include "vy_federated_daemon/pcs_refresh.h"

namespace vy::daemon {
namespace {

constexpr std::string_view kListenFields[] = {"epoch_seal_hex",
                                              "global_cap",
                                              "expiry_ns",
                                              "lease_key_hex",
                                              "lease_key_file",
                                              "tdx_policy",
                                              "journal_path",
                                              "require_encrypted_tunnel",
                                              "enable_coordinator_tdx_attestation",
                                              "require_roughtime",
                                              "roughtime_servers",
                                              "quorum_witnesses",
                                              "quorum_required_acks",
                                              "workload_seal_path",
                                              "max_connections",
                                              "idle_timeout_secs",
                                              "commit_pipeline",
                                              "metrics_listen",
                                              "handshake_timeout_secs",
                                              "max_connections_per_address",
                                              "max_buffered_bytes"};

bool read_optional_string(json::Reader& r, std::optional<std::string>* out) {
  if (r.try_null()) return r.ok();
  out->emplace();
  return r.read_string(&**out);
}

bool read_string_array(json::Reader& r, std::vector<std::string>* out) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    out->emplace_back();
    if (!r.read_string(&out->back())) return false;
  }
  return r.ok();
}

bool read_servers(json::Reader& r, std::optional<std::vector<RoughtimeServerSpec>>* out) {
  if (r.try_null()) return r.ok();
  out->emplace();
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    (*out)->emplace_back();
    if (!read_roughtime_server_spec(r, &(*out)->back())) return false;
  }
  return r.ok();
}

// One line on standard error for a completed step.
// The transport's view of the quorum: a commit succeeds or names why not.
// Pipelined when there is a pipeline, else one commit at a time.
class QuorumTipCommitter final : public transport::TipCommitter {
 public:
  QuorumTipCommitter(std::shared_ptr<quorum::QuorumClient> client, std::shared_ptr<quorum::QuorumPipeline> pipeline)
      : client_(std::move(client)), pipeline_(std::move(pipeline)) {}
  std::expected<void, transport::Refusal> commit_tip(const ByteArray<32>& epoch_seal, uint64_t wal_seq,
                                                     const ByteArray<32>& head_mac) const override {
    auto acks = pipeline_ ? pipeline_->commit_tip(epoch_seal, wal_seq, head_mac)
                          : client_->commit_tip(epoch_seal, wal_seq, head_mac);
    if (!acks) return std::unexpected(transport::Refusal(std::move(acks.error().code), std::move(acks.error().text)));
    return {};
  }

 private:
  std::shared_ptr<quorum::QuorumClient> client_;
  std::shared_ptr<quorum::QuorumPipeline> pipeline_;
};

void report(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Creates the key file with mode 0600 and fresh bytes, durably and whole
// (linked into place, so an existing file is never replaced).
std::expected<WipedString, std::string> create_key_file(const std::string& path) {
  using S = DurableWriteError::Step;
  auto fresh = read_os_random<32>();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  WipeGuard wipe(fresh->data(), fresh->size());
  auto suffix = read_os_random<8>();
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  auto written = write_file_durably(path, as_chars(*fresh),
                                    DurableWrite{str_cat(path, ".tmp-", encode_hex(*suffix)), 0600, false});
  if (!written) {
    const S step = written.error().step;
    const char* what = step == S::kWrite ? "WRITE_KEYFILE: "
                       : step == S::kOpen || step == S::kPlace ? "CREATE_KEYFILE: "
                                                               : "FSYNC_KEYFILE: ";
    return std::unexpected(what + os_error_text(written.error().err));
  }
  return WipedString(encode_hex(*fresh));
}

}  // namespace

std::expected<ListenConfig, std::string> decode_listen_config(std::string_view text) {
  ListenConfig c;
  json::Reader r(text);
  // A secret put in the wrong member must not be echoed to a log.
  r.set_redact_values(true);
  std::string_view member;  // the member being read, while it is
  auto read_member = [&](size_t i) {
        switch (i) {
          case 0: return r.read_string(&c.epoch_seal_hex);
          case 1: return r.read_u64(&c.global_cap);
          case 2: return r.read_u64(&c.expiry_ns);
          case 3:
            if (r.try_null()) return r.ok();
            return r.read_string(&c.lease_key_hex.emplace().mut());
          case 4: return read_optional_string(r, &c.lease_key_file);
          case 5:
            if (r.try_null()) return r.ok();
            c.tdx_policy.emplace();
            return read_wire_tdx_policy(r, &*c.tdx_policy);
          case 6: return read_optional_string(r, &c.journal_path);
          case 7: return r.read_bool(&c.require_encrypted_tunnel);
          case 8: return r.read_bool(&c.enable_coordinator_tdx_attestation);
          case 9: return r.read_bool(&c.require_roughtime);
          case 10: return read_servers(r, &c.roughtime_servers);
          case 11: return read_string_array(r, &c.quorum_witnesses);
          case 12: return r.read_u64(&c.quorum_required_acks);
          case 13: return read_optional_string(r, &c.workload_seal_path);
          case 14: return r.read_u64(&c.max_connections);
          case 15: return r.read_u64(&c.idle_timeout_secs);
          case 16: return r.read_bool(&c.commit_pipeline);
          case 17: return read_optional_string(r, &c.metrics_listen);
          case 18: return r.read_u64(&c.handshake_timeout_secs);
          case 19: return r.read_u64(&c.max_connections_per_address);
          default: return r.read_u64(&c.max_buffered_bytes);
        }
  };
  bool ok = json::read_object(
      r, kListenFields, 0x7, true,
      [&](size_t i) {
        member = kListenFields[i];
        if (!read_member(i)) return false;
        member = {};
        return true;
      },
      "struct ListenConfig");
  if (!ok || !r.finish()) {
    if (!ok && !member.empty()) return std::unexpected(str_cat("member \"", member, "\": ", r.error()));
    return std::unexpected(r.error());
  }
  // A limit of 0 would close every connection, or wait for nothing.
  const std::pair<std::string_view, uint64_t> limits[] = {
      {"max_connections", c.max_connections},
      {"idle_timeout_secs", c.idle_timeout_secs},
      {"handshake_timeout_secs", c.handshake_timeout_secs},
      {"max_connections_per_address", c.max_connections_per_address},
      {"max_buffered_bytes", c.max_buffered_bytes}};
  for (const auto& [name, value] : limits)
    if (value == 0) return std::unexpected(str_cat("member \"", name, "\": must be at least 1"));
  return c;
}

std::expected<WipedString, std::string> resolve_coordinator_lease_key_hex(const ListenConfig& config) {
  if (config.lease_key_hex) return *config.lease_key_hex;
  // Lives only as long as this process: a journal written under it cannot
  // be reopened by a later one.
  if (!config.lease_key_file) return fresh_lease_key_hex();
  auto read = read_lease_key_file(*config.lease_key_file);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return create_key_file(*config.lease_key_file);
  return std::move(**read);
}

std::expected<WipedString, std::string> fresh_lease_key_hex() {
  auto fresh = read_os_random<32>();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  WipeGuard wipe(fresh->data(), fresh->size());
  return WipedString(encode_hex(*fresh));
}

std::expected<std::optional<WipedString>, std::string> read_lease_key_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("CREATE_KEYFILE: " + os_error_text(errno));
  }
  // A key others can read is a key others may have: refuse it rather than
  // sign leases with it.
  if (auto problem = key_file_mode_problem(st.st_mode))
    return std::unexpected(str_cat("READ_KEYFILE: ", path, " ", *problem));
  // Any length up to a page is reported as such; a key file larger than
  // that is not read at all.
  auto bytes = read_file_up_to(path, 4096);
  if (!bytes) return std::unexpected("READ_KEYFILE: " + bytes.error().to_string());
  WipeGuard wipe(bytes->data(), bytes->size());
  if (bytes->size() != 32) return std::unexpected(str_cat("INVALID_KEYFILE_LEN: expected 32, got ", bytes->size()));
  return WipedString(encode_hex(as_bytes(*bytes)));
}

std::expected<std::optional<p256::SigningKey>, std::string> coordinator_witness_key(const WipedString& lease_key_hex,
                                                                                   std::string_view epoch_seal_hex) {
  auto seal = decode_hex_fixed<32>(epoch_seal_hex);
  auto lease_key = decode_hex_fixed<32>(lease_key_hex.str());
  if (!seal || !lease_key) return std::nullopt;
  auto key = quorum::derive_coordinator_witness_key(*lease_key, *seal);
  secure_wipe(lease_key->data(), lease_key->size());
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

std::expected<std::string, std::string> print_coordinator_witness_key(const std::string& config_path) {
  auto config = load_listen_config(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  // A key of this process alone would not be the one the coordinator uses.
  if (!config->lease_key_hex && !config->lease_key_file)
    return std::unexpected(std::string("NO_STABLE_LEASE_KEY: configure lease_key_hex or lease_key_file"));
  auto lease_key_hex = resolve_coordinator_lease_key_hex(*config);
  if (!lease_key_hex) return std::unexpected(std::move(lease_key_hex.error()));
  auto key = coordinator_witness_key(*lease_key_hex, config->epoch_seal_hex);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(std::string("INVALID_KEY_OR_SEAL: lease key and epoch seal must be 64 hex digits"));
  return witness_key_line(**key);
}

std::expected<void, std::string> run_tcp_listener(std::string_view listen_address, const std::string& config_path) {
  // 1. Configuration.
  auto parsed = load_listen_config(config_path);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ListenConfig& config = *parsed;

  // Monitoring comes first, so a taken port is reported before the slow
  // steps and start-up itself can be watched.
  std::unique_ptr<metrics::MetricsEndpoint> metrics_endpoint;
  if (config.metrics_listen) {
    auto started = metrics::MetricsEndpoint::start(*config.metrics_listen);
    if (!started) return std::unexpected(std::move(started.error()));
    metrics_endpoint = std::move(*started);
  }

  // 2. Workload seal.
  if (config.workload_seal_path) {
    auto line = measure_workload(*config.workload_seal_path);
    if (!line) return std::unexpected(std::move(line.error()));
    report(*line);
  }

  // 3.-4. Trusted time, and the one start-up time used by the checks below.
  auto time = establish_startup_time(config.require_roughtime, config.roughtime_servers);
  if (!time) return std::unexpected(std::move(time.error()));
  if (!time->line.empty()) report(time->line);

  // 5. Collateral refresh, falling back to the cache.
  if (config.tdx_policy && config.tdx_policy->refresh_pcs_on_startup) {
    auto line = refresh_pcs_with_fallback(*config.tdx_policy, time->now_unix_secs);
    if (!line) return std::unexpected(std::move(line.error()));
    report(*line);
  }

  // 6. Lease key.
  auto lease_key_hex = resolve_coordinator_lease_key_hex(config);
  // The configured text is not needed again; the process serves for good.
  config.lease_key_hex.reset();
  if (!lease_key_hex) return std::unexpected(std::move(lease_key_hex.error()));

  // The coordinator's witness key follows from the lease key and the seal.
  // Texts that do not decode leave it absent: the authority below reports
  // them.
  std::shared_ptr<const p256::SigningKey> witness_key;
  if (auto derived = coordinator_witness_key(*lease_key_hex, config.epoch_seal_hex); derived && *derived)
    witness_key = std::make_shared<const p256::SigningKey>(std::move(**derived));

  // 7. The admission policy: the authority's, and the one the quorum client
  // checks witnesses against.
  std::shared_ptr<const TdxAdmissionPolicy> witness_policy;
  if (config.tdx_policy) {
    auto policy = build_policy(*config.tdx_policy);
    if (!policy) return std::unexpected(std::move(policy.error()));
    witness_policy = std::move(*policy);
  }

  // 8. Authority, from the decoded settings (with line mode's texts for bad
  // hex) and the policy built above.
  AuthoritySlot slot;
  {
    auto params = authority_params(config, *lease_key_hex, witness_policy);
    if (!params) return std::unexpected(std::move(params.error()));
    WipeGuard wipe_params(params->lease_key.data(), params->lease_key.size());
    auto opened = FederatedEpochAuthority::open_inner(std::move(*params));
    if (!opened) return std::unexpected(opened.error().to_string());
    slot = std::move(*opened);
  }
  slot->set_commit_pipeline(config.commit_pipeline);
  // Counted only when someone reads the counts.
  std::shared_ptr<AuthorityStats> authority_stats;
  if (metrics_endpoint) {
    authority_stats = std::make_shared<AuthorityStats>();
    slot->set_stats(authority_stats);
  }

  // 9. The coordinator's attested identity.
  auto server_config = std::make_shared<transport::ServerTransportConfig>();
  if (config.enable_coordinator_tdx_attestation) {
    auto identity = CoordinatorIdentity::generate_with_provider(std::make_shared<LiveTsmQuoteProvider>());
    if (!identity) return std::unexpected(std::move(identity.error()));
    server_config->coordinator_identity = std::move(*identity);
  }

  // 10. Witness quorum: a journal behind a witness, or disagreeing with one,
  // was restored or replaced, and the coordinator must not serve from it.
  std::shared_ptr<const quorum::QuorumClient> quorum_client;
  if (!config.quorum_witnesses.empty()) {
    // Witnesses are configured with this key (--coordinator-key).
    if (witness_key) report(witness_key_line(*witness_key));
    std::shared_ptr<quorum::QuorumStats> quorum_stats;
    if (metrics_endpoint) quorum_stats = std::make_shared<quorum::QuorumStats>(config.quorum_witnesses.size());
    auto client = quorum::QuorumClient::create(config.quorum_witnesses, config.quorum_required_acks, witness_key,
                                               witness_policy, std::move(quorum_stats));
    if (!client) return std::unexpected(std::move(client.error()));
    auto tip = slot->wal_tip();
    if (!tip) return std::unexpected(tip.error().to_string());
    auto local_head_mac_at = [&slot](uint64_t wal_seq) -> std::expected<ByteArray<32>, std::string> {
      auto mac = slot->wal_head_mac_at(wal_seq);
      if (!mac) return std::unexpected(mac.error().to_string());
      return *mac;
    };
    auto continuity = (*client)->verify_startup_continuity(slot->epoch_seal(), tip->first, tip->second,
                                                           time->now_unix_secs, local_head_mac_at);
    if (!continuity) return std::unexpected(std::move(continuity.error()));
    report(str_cat("Quorum startup continuity verified: wal_seq=", tip->first,
                   " req_acks=", config.quorum_required_acks));
    // The pipeline shares the client's pinned keys, proved just now.
    std::shared_ptr<quorum::QuorumPipeline> pipeline;
    if (config.commit_pipeline) pipeline = quorum::QuorumPipeline::create(*client);
    quorum_client = *client;
    server_config->quorum = std::make_shared<QuorumTipCommitter>(std::move(*client), std::move(pipeline));
  }

  // 11. Serve. An attested identity is pointless outside the tunnel, so it
  // always requires one.
  server_config->trusted_clock = time->clock;
  server_config->require_encrypted_tunnel =
      config.require_encrypted_tunnel || server_config->coordinator_identity != nullptr;
  server_config->max_connections = config.max_connections;
  // Clamped so the conversion to milliseconds cannot overflow.
  server_config->idle_timeout = std::chrono::seconds(std::min<uint64_t>(config.idle_timeout_secs, uint64_t{1} << 32));
  server_config->handshake_timeout =
      std::chrono::seconds(std::min<uint64_t>(config.handshake_timeout_secs, uint64_t{1} << 32));
  server_config->max_connections_per_address = config.max_connections_per_address;
  server_config->max_buffered_bytes = config.max_buffered_bytes;
  if (metrics_endpoint) {
    server_config->stats = std::make_shared<transport::TransportStats>();
    metrics_endpoint->add_coordinator(
        metrics::CoordinatorSources{slot, authority_stats, server_config->stats, quorum_client, time->clock});
  }
  auto served = transport::serve_tcp_blocking_with_config(slot, listen_address, std::move(server_config));
  if (!served) return std::unexpected("TCP_SERVE: " + served.error());
  return {};
}

}  // namespace vy::daemon
