// Journal records: the events of the ledger, their canonical encoding (the
// bytes the entry MAC covers), the journal key and the entry MAC chain.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/json.h"
#include "vy_federated_authority/enrolled_node.h"
#include "vy_federated_authority/federated_error.h"
#include "vy_v2_accounting/ledger.h"

namespace vy {

// Journal form of an EnrolledNode: byte fields as hex text, kept as read.
struct WalEnrolledNode {
  uint64_t node_id = 0;
  std::string node_pubkey_hex;
  std::optional<std::string> p256_verifying_key_hex;
  std::string td_attributes_hex;
  std::string mrtd_hex;
  std::array<std::string, 4> rtmrs_hex;
  std::string fmspc_hex;
  std::string tcb_status;
  std::string tdx_module_status;
  std::string qe_identity_status;
  uint64_t enrolled_at_unix_secs = 0;
  bool operator==(const WalEnrolledNode&) const = default;
};

using WalBalances = accounting::NodeBalances;

namespace wal {
struct Header {
  uint64_t version = 1;
  std::string epoch_seal_hex;
  uint64_t global_cap = 0;
  uint64_t expiry_ns = 0;
  bool operator==(const Header&) const = default;
};
struct ChallengeIssued {
  uint64_t node_id = 0;
  std::string challenge_hex;
  uint64_t next_challenge_seq = 0;
  bool operator==(const ChallengeIssued&) const = default;
};
struct ChallengeConsumed {
  uint64_t node_id = 0;
  bool operator==(const ChallengeConsumed&) const = default;
};
struct NodeEnrolled {
  WalEnrolledNode node;
  bool operator==(const NodeEnrolled&) const = default;
};
struct LeaseMinted {
  uint64_t lease_id = 0;
  uint64_t node_id = 0;
  uint64_t amount = 0;
  bool operator==(const LeaseMinted&) const = default;
};
struct LeaseReconciled {
  uint64_t lease_id = 0;
  WalBalances balances;
  bool operator==(const LeaseReconciled&) const = default;
};
struct LeaseForfeited {
  uint64_t lease_id = 0;
  bool operator==(const LeaseForfeited&) const = default;
};
}  // namespace wal

using WalEvent = std::variant<wal::Header, wal::ChallengeIssued, wal::ChallengeConsumed, wal::NodeEnrolled,
                              wal::LeaseMinted, wal::LeaseReconciled, wal::LeaseForfeited>;

// Canonical compact encoding, appended to `out`.
void encode_wal_event(const WalEvent& event, std::string& out);
std::string encode_wal_event(const WalEvent& event);

// Reads one event object (members in any order, unknown ones dropped).
bool read_wal_event(json::Reader& r, WalEvent* out);

// Journal hex: exactly 2N digits, else JournalCorrupted("unexpected hex
// length in WAL") / JournalCorrupted("invalid hex char in WAL").
template <size_t N>
std::expected<ByteArray<N>, FederatedError> wal_decode_hex(std::string_view text);

WalEnrolledNode to_wal_enrolled_node(const EnrolledNode& node);
std::expected<EnrolledNode, FederatedError> enrolled_node_from_wal(const WalEnrolledNode& node);

// HMAC-SHA256(lease_key, "vy-fed/wal-key/v1\0" || epoch_seal).
ByteArray<32> derive_wal_key(const ByteArray<32>& lease_key, const ByteArray<32>& epoch_seal);
// HMAC-SHA256(wal_key, "vy-fed/wal-entry/v1\0" || seq_le || prev_mac || canonical_event).
ByteArray<32> compute_entry_mac(const ByteArray<32>& wal_key, uint64_t seq, const ByteArray<32>& prev_mac,
                                std::string_view canonical_event);

}  // namespace vy
