/*
 * Builds a signed report from a lease, its proof bundle and the unspent counts the caller
 * declares. The bundle's tip anchor goes into the report first, and the same anchor is what the
 * verifier checks the bundle against. The spent balance then comes from the verifier's mint count,
 * and signing comes last, once the balances are filled in.
 */
#include "vy_worker/report.h"

#include "base/str.h"

namespace vy::worker {

// Start plus count gives the total after the last batch: index 2, leaf start 5 and 3 leaves give
// batch count 3 and leaf count 8.
TrustedAnchor bundle_tip_anchor(const ProofBundle& bundle, const Digest32& epoch_seal) {
  if (bundle.batches.empty()) return genesis_anchor(epoch_seal);
  const BatchHeader& last = bundle.batches.back().header;
  TrustedAnchor a;
  a.epoch_seal = last.epoch_seal;
  a.terminal_head = batch_head(last);
  a.batch_count = last.batch_index + 1;
  a.leaf_count = last.leaf_start + last.leaf_count;
  a.mint_count = last.mint_start + last.mint_count;
  return a;
}

std::expected<AttestedReport, std::string> build_attested_report(const p256::SigningKey& key,
                                                                 const RemoteLease& lease,
                                                                 const ProofBundle& bundle,
                                                                 const UnspentCounts& counts) {
  AttestedReport report;
  report.epoch_seal = lease.epoch_seal;
  report.lease_id = lease.lease_id;
  report.node_id = lease.node_id;
  report.lease_cap = lease.lease_cap;
  report.witness_anchor = bundle_tip_anchor(bundle, lease.epoch_seal);
  auto verified = verify_bundle(bundle, report.witness_anchor);
  if (!verified) return std::unexpected("BUNDLE_REJECTED: " + verified.error().to_string());

  NodeBalances& b = report.balances;
  b.spent = verified->mint_count;
  b.reserved = counts.reserved;
  b.armed = counts.armed;
  b.retained_indeterminate = counts.retained_indeterminate;
  // Summed in 128 bits so no declared count can wrap past the cap.
  unsigned __int128 used = static_cast<unsigned __int128>(b.spent) + b.reserved + b.armed + b.retained_indeterminate;
  if (used > lease.lease_cap)
    return std::unexpected(str_cat("BALANCES_EXCEED_LEASE_CAP: spent ", b.spent, " + reserved ", b.reserved,
                                   " + armed ", b.armed, " + retained ", b.retained_indeterminate, " > cap ",
                                   lease.lease_cap));
  // The check above bounds `used` by a 64-bit cap, so the cast loses nothing and the subtraction
  // cannot wrap: cap 10 with counts 4, 1, 2 and 1 leaves 2.
  b.available = lease.lease_cap - static_cast<uint64_t>(used);

  auto signed_ok = sign_attested_report(key, report);
  if (!signed_ok) return std::unexpected(signed_ok.error().to_string());
  return report;
}

}  // namespace vy::worker
