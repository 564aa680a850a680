// A worker's terminal report for a lease: the balances it declares, signed
// with its enrolled key over the tip of its commitment chain, with the proof
// bundle that backs the spent count.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/p256.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/authority/lease.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy::worker {

// The anchor a bundle's chain ends in: the last batch's head and running
// counters, or the genesis anchor of `epoch_seal` when there is no batch.
TrustedAnchor bundle_tip_anchor(const ProofBundle& bundle, const Digest32& epoch_seal);

// What the worker declares besides the spent units, which are the bundle's
// mints; the rest of the lease is returned as available.
struct UnspentCounts {
  uint64_t reserved = 0;
  uint64_t armed = 0;
  uint64_t retained_indeterminate = 0;
};

// Checks the bundle locally (so a bad chain fails here, not at the
// coordinator), fills the balances and signs the report. Errors:
// "BUNDLE_REJECTED: {verifier text}", "BALANCES_EXCEED_LEASE_CAP: spent S +
// reserved R + armed A + retained I > cap C", and the signer's text.
std::expected<AttestedReport, std::string> build_attested_report(const p256::SigningKey& key,
                                                                 const RemoteLease& lease,
                                                                 const ProofBundle& bundle,
                                                                 const UnspentCounts& counts);

}  // namespace vy::worker
