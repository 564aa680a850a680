/*
 * Reads a terminal report from JSON into its text form and writes terminal reports and enrolled
 * nodes from their binary records. Reading maps a name's table index to a struct member, while
 * writing emits members in the order of the calls. The two directions use different types: a
 * report read here still holds undecoded hex, and a report written here is encoded from raw bytes.
 */
#include "vy_federated_daemon/wire.h"

#include <array>

#include "base/hex.h"

namespace vy::daemon {
namespace {

// The indexes match the cases in read_wire_report; this order has no bearing on the output order.
constexpr std::array<std::string_view, 6> kReportFields = {"epoch_seal_hex", "lease_id", "node_id",
                                                           "lease_cap",      "balances", "report_hmac_hex"};

}  // namespace

bool read_wire_report(json::Reader& r, WireReport* rep) {
  // 0x3f sets bits 0 to 5, so all six members are required.
  return json::read_object(
      r, kReportFields, 0x3f, true,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_string(&rep->epoch_seal_hex);
          case 1: return r.read_u64(&rep->lease_id);
          case 2: return r.read_u64(&rep->node_id);
          case 3: return r.read_u64(&rep->lease_cap);
          case 4: return read_wire_balances(r, &rep->balances);
          default: return r.read_string(&rep->report_hmac_hex);
        }
      },
      "struct WireReport");
}

void write_wire_report(json::Writer& w, const TerminalReport& r) {
  // Calls follow ascending member names, which puts "balances" ahead of the seal; a new member has
  // to be inserted at its sorted place.
  w.begin_object().key("balances");
  write_wire_balances(w, r.balances);
  w.key("epoch_seal_hex").hex(r.epoch_seal)
      .key("lease_cap").u64(r.lease_cap)
      .key("lease_id").u64(r.lease_id)
      .key("node_id").u64(r.node_id)
      .key("report_hmac_hex").hex(r.report_hmac)
      .end_object();
}

void write_enrolled_node(json::Writer& w, const EnrolledNode& n) {
  w.begin_object()
      .key("enrolled_at_unix_secs").u64(n.enrolled_at_unix_secs)
      .key("fmspc_hex").hex(n.fmspc)
      .key("mrtd_hex").hex(n.mrtd)
      .key("node_id").u64(n.node_id)
      .key("node_pubkey_hex").hex(n.node_pubkey)
      .key("p256_verifying_key_hex");
  // The key is already written, so a value must follow in both branches; a node without a P-256
  // key gets null.
  if (n.p256_verifying_key)
    w.hex(*n.p256_verifying_key);
  else
    w.null();
  w.key("qe_identity_status").string(n.qe_identity_status).key("rtmrs_hex").begin_array();
  for (const auto& rtmr : n.rtmrs) w.hex(rtmr);
  w.end_array()
      .key("tcb_status").string(n.tcb_status)
      .key("td_attributes_hex").hex(n.td_attributes)
      .key("tdx_module_status").string(n.tdx_module_status)
      .end_object();
}

}  // namespace vy::daemon
