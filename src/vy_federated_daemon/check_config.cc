#include "vy_federated_daemon/check_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/hex.h"
#include "base/os.h"
#include "base/secure.h"
#include "base/str.h"
#include "vy_federated_authority/journal/journal.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_daemon/listen_steps.h"
#include "vy_federated_daemon/pcs_refresh.h"

namespace vy::daemon {
namespace {

using Line = std::function<void(const std::string&)>;

struct LeaseKey {
  WipedString hex;
  bool stable = false;  // the key every start uses, not one drawn for this process
};

// The lease key as a start would resolve it, creating nothing: where a start
// would create the key file, the key is drawn for this check alone, as the
// start would draw it, so that the steps after it judge what that start
// would find (an existing journal then fails to verify, as it would).
std::expected<LeaseKey, std::string> check_lease_key(const ListenConfig& config, const Line& line) {
  if (config.lease_key_hex) {
    line("lease key: ok (lease_key_hex in the configuration)");
    return LeaseKey{*config.lease_key_hex, true};
  }
  if (config.lease_key_file) {
    const std::string& path = *config.lease_key_file;
    auto read = read_lease_key_file(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) {
      line(str_cat("lease key file: ok (", path, ": 32 bytes, owner only)"));
      return LeaseKey{std::move(**read), true};
    }
    // The start creates the file beside a temporary one in its directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::unexpected("CREATE_KEYFILE: " + os_error_text(errno));
    line(str_cat("lease key file: absent; the first start creates ", path, " (mode 0600)"));
  } else {
    line("lease key: none configured; every start draws its own, and no later start can reopen its journal");
  }
  auto fresh = fresh_lease_key_hex();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return LeaseKey{std::move(*fresh), false};
}

}  // namespace

std::expected<void, std::string> check_listen_config(const std::string& config_path, const Line& line) {
  auto parsed = load_listen_config(config_path);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ListenConfig& config = *parsed;
  line(str_cat("config: ok (", config_path, ")"));

  // Extending RTMR3 cannot be undone; that step is start-up's alone.
  if (config.workload_seal_path) line("workload seal: not checked (start-up extends RTMR3 with it)");

  auto time = establish_startup_time(config.require_roughtime, config.roughtime_servers);
  if (!time) return std::unexpected(std::move(time.error()));
  if (time->clock) {
    line(str_cat("roughtime: ok, anchor_unix_secs=", time->clock->anchor_unix_us() / 1'000'000,
                 " skew_us=", time->clock->skew_us()));
  } else {
    line(str_cat("roughtime: not required (the wall clock says ", time->now_unix_secs, ")"));
  }

  // Collateral: where start-up refreshes it, the cache is what it falls
  // back to when the PCS cannot be reached, checked at the same step.
  const WireTdxPolicy* wire = config.tdx_policy ? &*config.tdx_policy : nullptr;
  const std::string collateral_line =
      wire ? str_cat("collateral: ok, ", wire->pcs_collateral_dir, " valid at unix time ", time->now_unix_secs,
                     wire->refresh_pcs_on_startup ? " (start-up first tries a fresh copy from the PCS)" : "")
           : std::string();
  if (wire && wire->refresh_pcs_on_startup) {
    if (auto cached = check_cached_pcs(*wire, time->now_unix_secs); !cached)
      return std::unexpected(std::move(cached.error()));
    line(collateral_line);
  }

  auto lease_key = check_lease_key(config, line);
  if (!lease_key) return std::unexpected(std::move(lease_key.error()));
  config.lease_key_hex.reset();
  std::shared_ptr<const p256::SigningKey> witness_key;
  if (auto derived = coordinator_witness_key(lease_key->hex, config.epoch_seal_hex); derived && *derived)
    witness_key = std::make_shared<const p256::SigningKey>(std::move(**derived));

  std::shared_ptr<const TdxAdmissionPolicy> policy;
  if (wire) {
    auto built = build_policy(*wire);
    if (!built) return std::unexpected(std::move(built.error()));
    policy = std::move(*built);
    // Not refreshed at start-up, the collateral is used as it is: expired,
    // it would admit no one.
    if (!wire->refresh_pcs_on_startup) {
      if (auto cached = check_cached_pcs(*wire, time->now_unix_secs); !cached)
        return std::unexpected(std::move(cached.error()));
      line(collateral_line);
    }
    line(str_cat("tdx policy: ok, ", policy->allowed_mrtds.size(), " allowed MRTD(s)"));
  }

  // The authority's parameters are checked before its journal, as an open
  // checks them; then the journal's events are replayed as an open replays
  // them, into a ledger of this check alone.
  auto params = authority_params(config, lease_key->hex, policy);
  if (!params) return std::unexpected(std::move(params.error()));
  WipeGuard wipe_params(params->lease_key.data(), params->lease_key.size());
  if (auto bare = FederatedEpochAuthority::replay_events(*params, {}); !bare)
    return std::unexpected(bare.error().to_string());
  JournalInspection journal;
  if (config.journal_path) {
    const std::string& path = *config.journal_path;
    auto inspected = CoordinatorJournal::inspect_read_only(path, params->epoch_seal, config.global_cap,
                                                           config.expiry_ns, params->lease_key);
    if (!inspected) return std::unexpected(inspected.error().to_string());
    journal = std::move(*inspected);
    if (auto replayed = FederatedEpochAuthority::replay_events(*params, journal.journal.events); !replayed)
      return std::unexpected(replayed.error().to_string());
    if (journal.absent) {
      line(str_cat("journal: absent; the first start creates ", path));
    } else if (journal.created_by_open) {
      line(str_cat("journal: empty; the first start writes its header into ", path));
    } else {
      line(str_cat("journal: ok, ", journal.journal.next_seq, " records, tip ", encode_hex(journal.journal.head_mac)));
    }
  } else {
    line("journal: not configured (the ledger lives in memory only)");
  }

  if (!config.quorum_witnesses.empty()) {
    if (witness_key && lease_key->stable) line(witness_key_line(*witness_key));
    auto client =
        quorum::QuorumClient::create(config.quorum_witnesses, config.quorum_required_acks, witness_key, policy);
    if (!client) return std::unexpected(std::move(client.error()));
    const std::vector<ByteArray<32>>& macs = journal.head_macs;
    auto local_head_mac_at = [&macs](uint64_t wal_seq) -> std::expected<ByteArray<32>, std::string> {
      if (wal_seq == 0) return ByteArray<32>{};
      if (wal_seq > macs.size())
        return std::unexpected(FederatedError::JournalCorrupted("WAL has no record at that sequence").to_string());
      return macs[wal_seq - 1];
    };
    auto checked = (*client)->check_continuity(params->epoch_seal, journal.journal.next_seq,
                                               journal.journal.head_mac, time->now_unix_secs, local_head_mac_at);
    if (!checked) return std::unexpected(std::move(checked.error()));
    for (const quorum::WitnessTip& tip : checked->agreeing)
      line(str_cat("witness ", tip.addr, ": ok, tip ", tip.wal_seq));
    for (const std::string& error : checked->errors) line("witness " + error);
    line(str_cat("quorum: ok, ", checked->agreeing.size(), "/", config.quorum_required_acks,
                 " witnesses agree with the journal at wal_seq=", journal.journal.next_seq));
  }
  return {};
}

int run_check_config(const std::string& config_path) {
  // The lease key is read into this process too.
  (void)disable_core_dumps_unless_allowed();
  auto checked = check_listen_config(config_path, [](const std::string& text) {
    std::string out = text + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  });
  if (checked) return 0;
  std::string out = "vy-federated-daemon error: " + checked.error() + "\n";
  std::fputs(out.c_str(), stderr);
  return 2;
}

}  // namespace vy::daemon
