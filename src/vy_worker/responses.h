// Typed forms of the coordinator's answers. The reader ignores members it
// does not know (a newer coordinator may add some) but requires every member
// an operation's answer must have.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"
#include "vy_federated_authority/authority/lease.h"
#include "vy_worker/worker_error.h"

namespace vy::worker {

// The ledger as the transport shows it.
struct LedgerSnapshot {
  uint64_t unallocated = 0;
  uint64_t leased_active = 0;
  uint64_t reconciled_spent = 0;
  uint64_t reconciled_retained_indeterminate = 0;
  uint64_t active_lease_count = 0;
  bool is_conserved = false;
  bool operator==(const LedgerSnapshot&) const = default;
};

// The coordinator's record of an enrolled node, as the transport shows it.
struct EnrolledView {
  uint64_t node_id = 0;
  ByteArray<48> mrtd{};
  ByteArray<6> fmspc{};
  std::string tcb_status;
  std::string tdx_module_status;
  std::string qe_identity_status;
  bool operator==(const EnrolledView&) const = default;
};

struct MintResult {
  RemoteLease lease;
  LedgerSnapshot snapshot;
};

struct ReconcileResult {
  Settlement settlement;
  LedgerSnapshot snapshot;
};

struct ForfeitResult {
  std::vector<uint64_t> forfeited_lease_ids;
  LedgerSnapshot snapshot;
};

// One answer line, split into its envelope and the members the worker reads.
// Nested objects stay raw text until the operation decodes them.
struct Response {
  std::string raw;  // the answer line as received (decrypted when tunnelled)
  bool ok = false;
  std::string error;
  // tunnel_hello
  std::optional<std::string> epoch_seal_hex, server_ephemeral_pk_hex, server_nonce_hex;
  std::optional<std::string> coord_p256_pubkey_hex, coord_tdx_quote_hex, transcript_sig_hex;
  bool coord_p256_pubkey_null = false, coord_tdx_quote_null = false, transcript_sig_null = false;
  // encrypted_frame
  bool encrypted = false;
  std::optional<uint64_t> seq;
  std::optional<std::string> ciphertext_hex;
  // issue_challenge, net_hello, net_auth_p256
  std::optional<uint64_t> node_id;
  std::optional<std::string> challenge_hex, session_nonce_hex;
  std::optional<uint64_t> authenticated_node_id;
  // privileged answers and enrollment
  std::optional<std::string> enrolled, lease, snapshot, settlement;
  std::optional<std::vector<uint64_t>> forfeited_lease_ids;
};

// Errors: "BAD_RESPONSE: {reader message}".
std::expected<Response, WorkerError> parse_response(std::string_view line);

// The member `name` of an answer, or "BAD_RESPONSE: missing field `name`".
template <typename T>
std::expected<T, WorkerError> required(const std::optional<T>& member, std::string_view name) {
  if (!member) return std::unexpected(WorkerError::protocol("BAD_RESPONSE: missing field `" + std::string(name) + "`"));
  return *member;
}

// Each decodes one nested object's text; errors are "BAD_RESPONSE: ...".
std::expected<LedgerSnapshot, WorkerError> decode_snapshot(std::string_view text);
std::expected<EnrolledView, WorkerError> decode_enrolled(std::string_view text);
std::expected<RemoteLease, WorkerError> decode_lease(std::string_view text);
std::expected<Settlement, WorkerError> decode_settlement(std::string_view text);

// A fixed-width hex member of an answer; "BAD_RESPONSE: `name`: {hex text}".
template <size_t N>
std::expected<ByteArray<N>, WorkerError> decode_member_hex(const std::string& text, std::string_view name) {
  auto v = decode_hex_fixed<N>(text);
  if (!v) return std::unexpected(WorkerError::protocol("BAD_RESPONSE: `" + std::string(name) + "`: " + v.error()));
  return *v;
}

}  // namespace vy::worker

namespace vy::json {
class Writer;
}

namespace vy::worker {

// Writers for showing typed answers again (members in ascending name order).
void write_snapshot(json::Writer& w, const LedgerSnapshot& s);
void write_enrolled(json::Writer& w, const EnrolledView& e);

}  // namespace vy::worker
