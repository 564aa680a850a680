/*
 * Converts lease, balances and attested-report records between JSON and ledger values. Reading
 * takes two steps: a read function fills a record whose hex is still text, then a `_from_record`
 * function decodes that hex into fixed-size arrays. Writing goes straight from the ledger value to
 * JSON. The name tables drive the reading: a name's position is the index its callback receives,
 * so table, callback and bit mask must change together.
 */
#include "vy_federated_authority/authority/record_json.h"

#include <array>

#include "vy_zk_witness/commitments/commitment_json.h"

namespace vy {
namespace {

constexpr std::array<std::string_view, 5> kBalanceFields = {"available", "reserved", "armed", "spent",
                                                            "retained_indeterminate"};
constexpr std::array<std::string_view, 6> kLeaseFields = {"epoch_seal_hex", "lease_id",  "node_id",
                                                          "lease_cap",      "expiry_ns", "authority_hmac_hex"};
constexpr std::array<std::string_view, 7> kAttestedReportFields = {
    "epoch_seal_hex", "lease_id", "node_id", "lease_cap", "balances", "witness_anchor", "report_ecdsa_sig_hex"};

}  // namespace

// The mask 0x1f sets bits 0 to 4, one for each of the five names in `kBalanceFields`; a sixth name
// would need 0x3f.
bool read_balances_record(json::Reader& r, NodeBalances* b, std::string_view what) {
  return json::read_object(
      r, kBalanceFields, 0x1f, true,
      [&](size_t i) {
        // Same order as `kBalanceFields`, not the writer's: index 3 is "spent" in both lists.
        // Reordering only one would load valid numbers into the wrong balances without an error.
        uint64_t* slots[] = {&b->available, &b->reserved, &b->armed, &b->spent, &b->retained_indeterminate};
        return r.read_u64(slots[i]);
      },
      what);
}

bool read_lease_record(json::Reader& r, LeaseRecord* l, std::string_view what) {
  return json::read_object(
      r, kLeaseFields, 0x3f, true,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_string(&l->epoch_seal_hex);
          case 1: return r.read_u64(&l->lease_id);
          case 2: return r.read_u64(&l->node_id);
          case 3: return r.read_u64(&l->lease_cap);
          case 4: return r.read_u64(&l->expiry_ns);
          // Takes index 5, the last name. A name appended to the table without its own case would
          // also land here and overwrite the MAC text.
          default: return r.read_string(&l->authority_hmac_hex);
        }
      },
      what);
}

bool read_attested_report_record(json::Reader& r, AttestedReportRecord* rep, std::string_view what,
                                 std::string_view balances_what) {
  return json::read_object(
      r, kAttestedReportFields, 0x7f, true,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_string(&rep->epoch_seal_hex);
          case 1: return r.read_u64(&rep->lease_id);
          case 2: return r.read_u64(&rep->node_id);
          case 3: return r.read_u64(&rep->lease_cap);
          // The nested object is read from the same reader in the middle of the outer one, and its
          // failure fails the whole report.
          case 4: return read_balances_record(r, &rep->balances, balances_what);
          case 5: return read_trusted_anchor(r, &rep->witness_anchor);
          default: return r.read_string(&rep->report_ecdsa_sig_hex);
        }
      },
      what);
}

// Decoding settles only the form and length of the hex. Whether the MAC belongs to this lease is
// not decided here.
std::expected<RemoteLease, std::string> lease_from_record(const LeaseRecord& record, HexTexts texts) {
  auto seal = decode_hex_as<32>(record.epoch_seal_hex, texts);
  if (!seal) return std::unexpected(std::move(seal.error()));
  auto mac = decode_hex_as<32>(record.authority_hmac_hex, texts);
  if (!mac) return std::unexpected(std::move(mac.error()));
  // Filled by position: both arrays come first in RemoteLease, then four integers of one type, so
  // swapping two of those would still compile.
  return RemoteLease{*seal, *mac, record.lease_id, record.node_id, record.lease_cap, record.expiry_ns};
}

// The order differs from RemoteLease: the seal's text comes first and the MAC's last, around the
// integers.
LeaseRecord lease_record(const RemoteLease& lease) {
  return LeaseRecord{encode_hex(lease.epoch_seal), lease.lease_id,  lease.node_id,
                     lease.lease_cap,              lease.expiry_ns, encode_hex(lease.authority_hmac)};
}

// The seal is 32 bytes and the signature 64, so their hex lengths differ. The balances and the
// anchor are copied as read, since they hold no text left to decode at this step.
std::expected<AttestedReport, std::string> attested_report_from_record(const AttestedReportRecord& record,
                                                                       HexTexts texts) {
  auto seal = decode_hex_as<32>(record.epoch_seal_hex, texts);
  if (!seal) return std::unexpected(std::move(seal.error()));
  auto sig = decode_hex_as<64>(record.report_ecdsa_sig_hex, texts);
  if (!sig) return std::unexpected(std::move(sig.error()));
  return AttestedReport{*sig,         *seal, record.lease_id, record.node_id, record.lease_cap, record.balances,
                        record.witness_anchor};
}

// The names are spelled out again here, not taken from `kBalanceFields`. A rename must be made in
// both places, or the strict reader refuses what this writes.
void write_balances_record(json::Writer& w, const NodeBalances& b) {
  w.begin_object()
      .key("armed").u64(b.armed)
      .key("available").u64(b.available)
      .key("reserved").u64(b.reserved)
      .key("retained_indeterminate").u64(b.retained_indeterminate)
      .key("spent").u64(b.spent)
      .end_object();
}

void write_lease_record(json::Writer& w, const RemoteLease& l) {
  w.begin_object()
      .key("authority_hmac_hex").hex(l.authority_hmac)
      .key("epoch_seal_hex").hex(l.epoch_seal)
      .key("expiry_ns").u64(l.expiry_ns)
      .key("lease_cap").u64(l.lease_cap)
      .key("lease_id").u64(l.lease_id)
      .key("node_id").u64(l.node_id)
      .end_object();
}

void write_settlement_record(json::Writer& w, const Settlement& s) {
  w.begin_object()
      .key("locked_indeterminate").u64(s.locked_indeterminate)
      .key("returned_unminted").u64(s.returned_unminted)
      .key("settled_spent").u64(s.settled_spent)
      .end_object();
}

void write_attested_report_record(json::Writer& w, const AttestedReport& r) {
  // The key is written first and the nested writer then supplies its value as a complete object,
  // so nothing may be written between the two. The anchor below works the same way.
  w.begin_object().key("balances");
  write_balances_record(w, r.balances);
  w.key("epoch_seal_hex").hex(r.epoch_seal);
  w.key("lease_cap").u64(r.lease_cap).key("lease_id").u64(r.lease_id).key("node_id").u64(r.node_id);
  w.key("report_ecdsa_sig_hex").hex(r.report_ecdsa_sig);
  w.key("witness_anchor");
  write_trusted_anchor(w, r.witness_anchor);
  w.end_object();
}

}  // namespace vy
