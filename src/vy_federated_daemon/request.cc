/*
 * Decodes one line of the protocol into a Request. The tag is matched first and fixes the
 * operation; read_fields then picks that operation's field table, required mask and callback, and
 * the callback stores the members in the one flat Request struct. Members of other operations keep
 * their defaults, so a consumer has to look at op before it reads anything else. Hex stays text
 * here, and the first failure ends the decoding with the reader's message.
 */
#include "vy_federated_daemon/request.h"

#include <span>

namespace vy::daemon {
namespace {

using Fields = std::span<const std::string_view>;

constexpr std::string_view kWhat = "internally tagged enum Request";

// Field lists per operation, in the order of the request table.
constexpr std::string_view kInit[] = {"epoch_seal_hex", "global_cap", "expiry_ns", "lease_key_hex", "tdx_policy",
                                      "journal_path"};
// In these tables a position is both the index passed to the callback and the bit in the required
// mask, so reordering names means changing the matching callback and mask as well.
constexpr std::string_view kIssueChallenge[] = {"node_id", "bind_epoch_seal"};
constexpr std::string_view kEnrollNode[] = {"node_id", "node_pubkey_hex", "tsm_bundle_path", "now_unix_secs"};
constexpr std::string_view kEnrollNodeP256[] = {"node_id", "p256_pubkey_compressed_hex", "tsm_bundle_path",
                                                "now_unix_secs"};
constexpr std::string_view kMintLease[] = {"node_id", "amount", "now_ns"};
constexpr std::string_view kVerifyLease[] = {"lease", "now_ns"};
constexpr std::string_view kSignReport[] = {"node_report_key_hex", "lease", "balances"};
constexpr std::string_view kReconcileReport[] = {"report"};
constexpr std::string_view kReconcileAttested[] = {"report", "witness_bundle"};
constexpr std::string_view kForfeitLease[] = {"lease_id"};

// A value that may be absent or null.
bool read_optional_string(json::Reader& r, std::optional<std::string>* out) {
  if (r.try_null()) {
    // Reset rather than skipped, so a null leaves no value whatever the target held before.
    out->reset();
    return r.ok();
  }
  out->emplace();
  return r.read_string(&**out);
}

bool read_fields(json::Reader& r, Request& q) {
  // Binds the reader, the tag name and the error label, leaving each case to give its table, mask
  // and callback. The tag name goes along because "op" sits in the same object as the fields.
  auto obj = [&](Fields fields, uint64_t required, auto&& on_field) {
    return json::read_tagged_fields(r, "op", fields, required, on_field, kWhat);
  };
  switch (q.op) {
    case Op::Init:
      // 0x0f requires the first four members; tdx_policy and journal_path may be missing or null.
      return obj(kInit, 0x0f, [&](size_t i) {
        switch (i) {
          case 0: return r.read_string(&q.epoch_seal_hex);
          case 1: return r.read_u64(&q.global_cap);
          case 2: return r.read_u64(&q.expiry_ns);
          case 3: return r.read_string(&q.lease_key_hex.mut());
          case 4:
            if (r.try_null()) return r.ok();
            // Created only after the null test, so an engaged tdx_policy means that an object was
            // supplied.
            q.tdx_policy.emplace();
            return read_wire_tdx_policy(r, &*q.tdx_policy);
          default: return read_optional_string(r, &q.journal_path);
        }
      });
    case Op::IssueChallenge:
      // Only node_id is required. A missing or null bind_epoch_seal leaves the default, false.
      return obj(kIssueChallenge, 0x1, [&](size_t i) {
        if (i == 0) return r.read_u64(&q.node_id);
        if (r.try_null()) return r.ok();
        return r.read_bool(&q.bind_epoch_seal);
      });
    case Op::EnrollNode:
    case Op::EnrollNodeP256: {
      // The two enrollments differ only in the name and destination of the key at index 1, so the
      // pointer picks the destination and the table below picks the name.
      std::string* key = q.op == Op::EnrollNode ? &q.node_pubkey_hex : &q.p256_pubkey_compressed_hex;
      return obj(q.op == Op::EnrollNode ? Fields(kEnrollNode) : Fields(kEnrollNodeP256), 0xf, [&](size_t i) {
        switch (i) {
          case 0: return r.read_u64(&q.node_id);
          case 1: return r.read_string(key);
          case 2: return r.read_string(&q.tsm_bundle_path);
          default: return r.read_u64(&q.now_unix_secs);
        }
      });
    }
    case Op::MintLease:
      return obj(kMintLease, 0x7, [&](size_t i) {
        // Must stay in the order of kMintLease, since the field index selects the slot directly:
        // index 1, "amount", lands in q.amount.
        uint64_t* slots[] = {&q.node_id, &q.amount, &q.now_ns};
        return r.read_u64(slots[i]);
      });
    case Op::VerifyLease:
      return obj(kVerifyLease, 0x3, [&](size_t i) {
        if (i == 0) return read_wire_lease(r, &q.lease);
        return r.read_u64(&q.now_ns);
      });
    case Op::SignReport:
      return obj(kSignReport, 0x7, [&](size_t i) {
        switch (i) {
          case 0: return r.read_string(&q.node_report_key_hex.mut());
          case 1: return read_wire_lease(r, &q.lease);
          default: return read_wire_balances(r, &q.balances);
        }
      });
    case Op::ReconcileReport:
      return obj(kReconcileReport, 0x1, [&](size_t) { return read_wire_report(r, &q.report); });
    case Op::ReconcileAttestedReport:
      return obj(kReconcileAttested, 0x3, [&](size_t i) {
        if (i == 0) return read_wire_attested_report(r, &q.attested_report);
        return read_proof_bundle(r, &q.witness_bundle);
      });
    case Op::ForfeitLease:
      return obj(kForfeitLease, 0x1, [&](size_t) { return r.read_u64(&q.lease_id); });
    case Op::EnrolledNodes:
    case Op::Snapshot:
      // With an empty table there is no index to hand over, so the callback has nothing to store.
      return obj(Fields(), 0, [](size_t) { return true; });
  }
  // Reached only for a value outside the enumerators, as the switch has a returning case for each
  // of them.
  return false;
}

}  // namespace

std::expected<Request, std::string> decode_request(std::string_view line) {
  Request q;
  auto op = json::decode_tagged(line, "op", kOpTags, kWhat, [&](json::Reader& r, size_t index) {
    // The index is a position in kOpTags, so that array and Op must list the operations in the
    // same order: "mint_lease" is at 5 and Op::MintLease is 5. It is set before read_fields, which
    // switches on it.
    q.op = static_cast<Op>(index);
    return read_fields(r, q);
  });
  if (!op) return std::unexpected(std::move(op.error()));
  return q;
}

}  // namespace vy::daemon
