// Line-mode requests: one JSON object per line tagged by "op"; the other
// members are the operation's fields, in any order, unknown ones ignored.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vy_federated_daemon/policy.h"
#include "base/secure.h"
#include "vy_federated_daemon/wire.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy::daemon {

enum class Op {
  Init,
  IssueChallenge,
  EnrollNode,
  EnrollNodeP256,
  EnrolledNodes,
  MintLease,
  VerifyLease,
  SignReport,
  ReconcileReport,
  ReconcileAttestedReport,
  ForfeitLease,
  Snapshot,
};

inline constexpr std::array<std::string_view, 12> kOpTags = {
    "init",           "issue_challenge", "enroll_node", "enroll_node_p256",          "enrolled_nodes", "mint_lease",
    "verify_lease",   "sign_report",     "reconcile_report", "reconcile_attested_report", "forfeit_lease",  "snapshot"};

struct Request {
  Op op = Op::Snapshot;

  // init
  std::string epoch_seal_hex;
  uint64_t global_cap = 0;
  uint64_t expiry_ns = 0;
  WipedString lease_key_hex;  // secret: wiped with the request
  std::optional<WireTdxPolicy> tdx_policy;
  std::optional<std::string> journal_path;

  // challenge, enrollment, mint
  uint64_t node_id = 0;
  bool bind_epoch_seal = false;
  std::string node_pubkey_hex;
  std::string p256_pubkey_compressed_hex;
  std::string tsm_bundle_path;
  uint64_t now_unix_secs = 0;
  uint64_t amount = 0;
  uint64_t now_ns = 0;

  // lease operations
  WireLease lease;
  WipedString node_report_key_hex;  // secret: wiped with the request
  WireBalances balances;
  WireReport report;
  uint64_t lease_id = 0;

  // attested reconciliation
  WireAttestedReport attested_report;
  ProofBundle witness_bundle;
};

// Decodes one request line; the error is the JSON reader's message with its
// position ("missing field `op` at line 1 column 2").
std::expected<Request, std::string> decode_request(std::string_view line);

}  // namespace vy::daemon
