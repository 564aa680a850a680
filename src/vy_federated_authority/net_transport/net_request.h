// The worker-facing requests: each line is one JSON object tagged by "op";
// the variant's fields stand beside it, unknown ones ignored. A privileged
// request travels as JSON text inside a "signed_frame" and is decoded only
// after its signature checks out.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vy_federated_authority/authority/record_json.h"
#include "vy_verify_witness/bundle/proof_bundle.h"

namespace vy::transport {

enum class NetOp { TunnelHello, EncryptedFrame, IssueChallenge, EnrollNodeP256, NetHello, NetAuthP256, SignedFrame };

inline constexpr std::array<std::string_view, 7> kNetOpTags = {
    "tunnel_hello", "encrypted_frame", "issue_challenge", "enroll_node_p256",
    "net_hello",    "net_auth_p256",   "signed_frame"};

struct NetRequest {
  NetOp op = NetOp::NetHello;
  // tunnel_hello
  std::string client_ephemeral_pk_hex;
  std::string client_nonce_hex;
  // encrypted_frame, signed_frame
  uint64_t seq = 0;
  std::string ciphertext_hex;
  // issue_challenge, enroll_node_p256, net_hello, net_auth_p256
  uint64_t node_id = 0;
  std::string p256_pubkey_compressed_hex;
  std::string quote_hex;
  uint64_t now_unix_secs = 0;
  // net_auth_p256, signed_frame
  std::string sig_hex;
  // signed_frame: the privileged request's JSON text, unescaped, as signed.
  std::string body_json;
};

// The error is the JSON reader's message with its position.
std::expected<NetRequest, std::string> decode_net_request(std::string_view text);

// The transport's forms of the shared records.
using NetLease = LeaseRecord;
using NetBalances = NodeBalances;
using NetAttestedReport = AttestedReportRecord;

enum class PrivilegedOp { MintLease, VerifyLease, ReconcileAttestedReport, ForfeitExpiredLeases, Snapshot };

inline constexpr std::array<std::string_view, 5> kPrivilegedOpTags = {
    "mint_lease", "verify_lease", "reconcile_attested_report", "forfeit_expired_leases", "snapshot"};

struct PrivilegedRequest {
  PrivilegedOp op = PrivilegedOp::Snapshot;
  uint64_t node_id = 0;  // mint_lease
  uint64_t amount = 0;   // mint_lease
  uint64_t now_ns = 0;   // mint_lease, verify_lease, forfeit_expired_leases
  NetLease lease;        // verify_lease
  NetAttestedReport report;     // reconcile_attested_report
  ProofBundle witness_bundle;   // reconcile_attested_report
};

std::expected<PrivilegedRequest, std::string> decode_privileged_request(std::string_view text);

}  // namespace vy::transport
