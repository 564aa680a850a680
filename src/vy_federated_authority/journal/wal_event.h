// Journal records: the events of the ledger, their canonical encoding (the
// bytes the entry MAC covers), the journal key and the entry MAC chain.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/json.h"
#include "vy_federated_authority/types/enrolled_node.h"
#include "vy_federated_authority/types/federated_error.h"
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

// One T on the heap with value semantics (copy is deep, == compares values).
// A journal holds hundreds of thousands of events, and without the box the
// one large, rare alternative (an enrolled node, ~400 bytes) would set the
// size of every WalEvent and make the replay list several times larger than
// the file it came from. As with unique_ptr, a moved-from box may only be
// assigned to or destroyed.
template <typename T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& get() const { return *p_; }
  T& get() { return *p_; }
  operator const T&() const { return *p_; }  // NOLINT
  operator T&() { return *p_; }              // NOLINT
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }

  bool operator==(const Boxed& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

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
  Boxed<WalEnrolledNode> node;  // converts to and from WalEnrolledNode; fields via ->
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

// One record line as the journal writes it, LF included, appended to `out`:
// the envelope's members in order around the event's canonical encoding.
void encode_wal_record(uint64_t seq, const ByteArray<32>& prev_mac, std::string_view canonical_event,
                       const ByteArray<32>& mac, std::string& out);

// Reads one event object (members in any order, unknown ones dropped).
bool read_wal_event(json::Reader& r, WalEvent* out);

// The members of one record line besides its event.
struct WalRecordView {
  uint64_t seq = 0;
  std::string_view prev_mac_hex;
  std::string_view mac_hex;
};

// Reads one record line with json::Reader: exactly the envelope's four
// members, the event as read_wal_event reads it, nothing after the object
// but white space. The hex members are views into the line, or into
// `*prev_scratch` / `*mac_scratch` when they had escapes. On failure
// `*error` is the reader's description ("... at line 1 column C").
bool read_wal_record(std::string_view line, WalRecordView* record, WalEvent* event, std::string* prev_scratch,
                     std::string* mac_scratch, std::string* error);

// Recognises a record line laid out byte for byte as the journal writes it
// (compact, members in order, event strings of plain printable ASCII),
// without the general reader; returns false for anything else. On success
// `*canonical` is the event's canonical encoding and equals its text in the
// line. The two hex members are returned as they stand (64 characters, not
// yet checked): a line is only read the same as json::Reader would read it if
// both decode as hex, so a caller that fails on this path must read the line
// again with json::Reader to find its first error.
bool read_canonical_record(std::string_view line, WalRecordView* record, WalEvent* event, std::string* canonical);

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

// compute_entry_mac under one fixed journal key, with the two HMAC pad blocks
// hashed once: verifying a journal computes one MAC per short record, and
// re-keying for each would cost as much as hashing the record itself.
class EntryMacer {
 public:
  explicit EntryMacer(const ByteArray<32>& wal_key);
  ByteArray<32> mac(uint64_t seq, const ByteArray<32>& prev_mac, std::string_view canonical_event) const;

 private:
  HmacSha256Key key_;
};

}  // namespace vy
