/*
 * Turns the JSON text of a request into a NetRequest or PrivilegedRequest. Both decoders work
 * alike: json::decode_tagged finds the "op" tag and gives its index, the index becomes the enum
 * value, and a field reader picks the name table for that operation and stores each value by its
 * position in the table. The tag lists, the enums, the name tables and the index tests in the
 * callbacks therefore have to agree in order. Hex fields stay text here and are checked by the
 * code that uses them.
 */
#include "vy_federated_authority/net_transport/net_request.h"

#include <span>

namespace vy::transport {
namespace {

using Fields = std::span<const std::string_view>;

constexpr std::string_view kNetWhat = "internally tagged enum NetRequest";
constexpr std::string_view kPrivilegedWhat = "internally tagged enum PrivilegedRequest";

// The position of a name in its table is the index its callback receives, so reordering a table
// means changing the matching callback too.
constexpr std::string_view kTunnelHello[] = {"client_ephemeral_pk_hex", "client_nonce_hex"};
constexpr std::string_view kEncryptedFrame[] = {"seq", "ciphertext_hex"};
constexpr std::string_view kNodeOnly[] = {"node_id"};
constexpr std::string_view kEnrollNodeP256[] = {"node_id", "p256_pubkey_compressed_hex", "quote_hex",
                                                "now_unix_secs"};
constexpr std::string_view kNetAuthP256[] = {"node_id", "sig_hex"};
constexpr std::string_view kSignedFrame[] = {"seq", "body_json", "sig_hex"};

constexpr std::string_view kMintLease[] = {"node_id", "amount", "now_ns"};
constexpr std::string_view kVerifyLease[] = {"lease", "now_ns"};
constexpr std::string_view kReconcileAttested[] = {"report", "witness_bundle"};
constexpr std::string_view kNowOnly[] = {"now_ns"};

// Relies on q.op being set already, since it selects the fields to read.
bool read_net_fields(json::Reader& r, NetRequest& q) {
  auto obj = [&](Fields fields, auto&& on_field) {
    // One bit per field, all set: four fields give (1 << 4) - 1 = 15, bits 0 to 3, and an empty
    // table gives 0. The shift is only defined for fewer than 64 fields.
    uint64_t all_required = (uint64_t{1} << fields.size()) - 1;
    return json::read_tagged_fields(r, "op", fields, all_required, on_field, kNetWhat);
  };
  switch (q.op) {
    case NetOp::TunnelHello:
      return obj(kTunnelHello, [&](size_t i) {
        return r.read_string(i == 0 ? &q.client_ephemeral_pk_hex : &q.client_nonce_hex);
      });
    case NetOp::EncryptedFrame:
      return obj(kEncryptedFrame, [&](size_t i) { return i == 0 ? r.read_u64(&q.seq) : r.read_string(&q.ciphertext_hex); });
    case NetOp::IssueChallenge:
    case NetOp::NetHello:
      // There is a single field, so the index carries no information.
      return obj(kNodeOnly, [&](size_t) { return r.read_u64(&q.node_id); });
    case NetOp::EnrollNodeP256:
      return obj(kEnrollNodeP256, [&](size_t i) {
        switch (i) {
          case 0: return r.read_u64(&q.node_id);
          case 1: return r.read_string(&q.p256_pubkey_compressed_hex);
          case 2: return r.read_string(&q.quote_hex);
          default: return r.read_u64(&q.now_unix_secs);
        }
      });
    case NetOp::NetAuthP256:
      return obj(kNetAuthP256, [&](size_t i) { return i == 0 ? r.read_u64(&q.node_id) : r.read_string(&q.sig_hex); });
    case NetOp::SignedFrame:
      return obj(kSignedFrame, [&](size_t i) {
        switch (i) {
          case 0: return r.read_u64(&q.seq);
          case 1: return r.read_string(&q.body_json);
          default: return r.read_string(&q.sig_hex);
        }
      });
  }
  return false;
}

bool read_privileged_fields(json::Reader& r, PrivilegedRequest& q) {
  auto obj = [&](Fields fields, auto&& on_field) {
    uint64_t all_required = (uint64_t{1} << fields.size()) - 1;
    return json::read_tagged_fields(r, "op", fields, all_required, on_field, kPrivilegedWhat);
  };
  switch (q.op) {
    case PrivilegedOp::MintLease:
      return obj(kMintLease, [&](size_t i) {
        // Same order as kMintLease, so index 1 ("amount") lands in q.amount.
        uint64_t* slots[] = {&q.node_id, &q.amount, &q.now_ns};
        return r.read_u64(slots[i]);
      });
    case PrivilegedOp::VerifyLease:
      return obj(kVerifyLease, [&](size_t i) {
        return i == 0 ? read_lease_record(r, &q.lease, "struct NetLease") : r.read_u64(&q.now_ns);
      });
    case PrivilegedOp::ReconcileAttestedReport:
      return obj(kReconcileAttested, [&](size_t i) {
        if (i == 0) return read_attested_report_record(r, &q.report, "struct NetAttestedReport", "struct NetBalances");
        return read_proof_bundle(r, &q.witness_bundle);
      });
    case PrivilegedOp::ForfeitExpiredLeases:
      return obj(kNowOnly, [&](size_t) { return r.read_u64(&q.now_ns); });
    case PrivilegedOp::Snapshot:
      // No fields and a mask of 0: the tag alone makes a complete request.
      return obj(Fields(), [](size_t) { return true; });
  }
  return false;
}

}  // namespace

std::expected<NetRequest, std::string> decode_net_request(std::string_view text) {
  NetRequest q;
  auto op = json::decode_tagged(text, "op", kNetOpTags, kNetWhat, [&](json::Reader& r, size_t index) {
    // The cast holds because kNetOpTags lists the tags in enum order: "signed_frame" is index 6
    // and so is NetOp::SignedFrame. It must come before read_net_fields, which switches on it.
    q.op = static_cast<NetOp>(index);
    return read_net_fields(r, q);
  });
  if (!op) return std::unexpected(std::move(op.error()));
  return q;
}

std::expected<PrivilegedRequest, std::string> decode_privileged_request(std::string_view text) {
  PrivilegedRequest q;
  auto op = json::decode_tagged(text, "op", kPrivilegedOpTags, kPrivilegedWhat, [&](json::Reader& r, size_t index) {
    // As for NetRequest, kPrivilegedOpTags must keep the order of PrivilegedOp; signed_frame also
    // derives its statistics group from this value.
    q.op = static_cast<PrivilegedOp>(index);
    return read_privileged_fields(r, q);
  });
  if (!op) return std::unexpected(std::move(op.error()));
  return q;
}

}  // namespace vy::transport
