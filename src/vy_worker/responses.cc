/*
 * Turns the coordinator's JSON answer lines into typed values in two stages. parse_response()
 * splits a line into its envelope and keeps nested objects as raw text; the decode functions later
 * parse that text, each with a reader of its own, so a wrong member inside a nested object
 * surfaces only when it is decoded. Field tables and switch cases are tied together by index.
 * Failures come back as protocol errors, and the two writers at the end turn typed values into
 * JSON again.
 */
#include "vy_worker/responses.h"

#include "base/json.h"
#include "vy_federated_authority/authority/record_json.h"
#include "vy_federated_authority/net_transport/net_views.h"

namespace vy::worker {
namespace {

// Takes its text from the reader, so it fits only failures the reader itself recorded; checks made
// after parsing build their own message.
WorkerError bad(const json::Reader& r) { return WorkerError::protocol("BAD_RESPONSE: " + r.error()); }

// A hex member that may be null (the coordinator fields of tunnel_hello).
bool read_nullable_string(json::Reader& r, std::optional<std::string>* out, bool* was_null) {
  // Null sets the flag and leaves `out` empty, which keeps three cases apart: absent (empty, flag
  // false), null (empty, flag true) and a string (filled).
  if (r.try_null()) {
    *was_null = true;
    return r.ok();
  }
  out->emplace();
  return r.read_string(&**out);
}

// The optional is filled before the read, so after a failed read it holds a value that means
// nothing; parse_response() then drops the whole response.
bool read_string_member(json::Reader& r, std::optional<std::string>* out) {
  out->emplace();
  return r.read_string(&**out);
}

bool read_u64_member(json::Reader& r, std::optional<uint64_t>* out) {
  out->emplace();
  return r.read_u64(&**out);
}

// Copies the member's text into an owned string, because the response may outlive the line being
// parsed. Any member type is accepted here; the decoder checks the shape.
bool read_raw_member(json::Reader& r, std::optional<std::string>* out) {
  std::string_view raw;
  if (!r.read_raw(&raw)) return false;
  out->emplace(raw);
  return true;
}

// A name's position is the index that parse_response() switches on, so `ok` is 0 and
// `forfeited_lease_ids` is 19. Inserting a name in the middle shifts the later cases.
constexpr std::string_view kResponseFields[] = {
    "ok",           "error",          "epoch_seal_hex",  "server_ephemeral_pk_hex", "server_nonce_hex",
    "coord_p256_pubkey_hex", "coord_tdx_quote_hex", "transcript_sig_hex", "encrypted", "seq",
    "ciphertext_hex", "node_id",      "challenge_hex",   "session_nonce_hex",       "authenticated_node_id",
    "enrolled",     "lease",          "snapshot",        "settlement",              "forfeited_lease_ids"};

}  // namespace

std::expected<Response, WorkerError> parse_response(std::string_view line) {
  Response out;
  out.raw = std::string(line);
  json::Reader r(line);
  // The mask 1 has only bit 0 set, for `ok`. The other members depend on the operation, so their
  // absence shows as an empty optional, which required() turns into an error.
  bool ok = json::read_object(
      r, kResponseFields, 1, false,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_bool(&out.ok);
          case 1: return r.read_string(&out.error);
          case 2: return read_string_member(r, &out.epoch_seal_hex);
          case 3: return read_string_member(r, &out.server_ephemeral_pk_hex);
          case 4: return read_string_member(r, &out.server_nonce_hex);
          case 5: return read_nullable_string(r, &out.coord_p256_pubkey_hex, &out.coord_p256_pubkey_null);
          case 6: return read_nullable_string(r, &out.coord_tdx_quote_hex, &out.coord_tdx_quote_null);
          case 7: return read_nullable_string(r, &out.transcript_sig_hex, &out.transcript_sig_null);
          case 8: return r.read_bool(&out.encrypted);
          case 9: return read_u64_member(r, &out.seq);
          case 10: return read_string_member(r, &out.ciphertext_hex);
          case 11: return read_u64_member(r, &out.node_id);
          case 12: return read_string_member(r, &out.challenge_hex);
          case 13: return read_string_member(r, &out.session_nonce_hex);
          case 14: return read_u64_member(r, &out.authenticated_node_id);
          case 15: return read_raw_member(r, &out.enrolled);
          case 16: return read_raw_member(r, &out.lease);
          case 17: return read_raw_member(r, &out.snapshot);
          case 18: return read_raw_member(r, &out.settlement);
          default: {
            // Filled before the array is read, so an empty array gives an empty list, distinct
            // from a missing member.
            auto& ids = out.forfeited_lease_ids.emplace();
            if (!r.begin_array()) return false;
            while (r.next_element()) {
              uint64_t id = 0;
              if (!r.read_u64(&id)) return false;
              ids.push_back(id);
            }
            // next_element() returns just a bool, so ok() tells a finished array from a failed
            // read.
            return r.ok();
          }
        }
      },
      "a response");
  if (!ok || !r.finish()) return std::unexpected(bad(r));
  // An empty `error` counts as missing, so a refusal that gets past this point has a text to show.
  if (!out.ok && out.error.empty()) return std::unexpected(WorkerError::protocol("BAD_RESPONSE: missing field `error`"));
  return out;
}

std::expected<LedgerSnapshot, WorkerError> decode_snapshot(std::string_view text) {
  static constexpr std::string_view kFields[] = {"unallocated",        "leased_active",
                                                 "reconciled_spent",   "reconciled_retained_indeterminate",
                                                 "active_lease_count", "is_conserved"};
  LedgerSnapshot s;
  json::Reader r(text);
  // 0x3f sets bits 0 to 5, one for each of the six names; a new required field needs its bit here
  // as well as its case.
  bool ok = json::read_object(
      r, kFields, 0x3f, false,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_u64(&s.unallocated);
          case 1: return r.read_u64(&s.leased_active);
          case 2: return r.read_u64(&s.reconciled_spent);
          case 3: return r.read_u64(&s.reconciled_retained_indeterminate);
          case 4: return r.read_u64(&s.active_lease_count);
          default: return r.read_bool(&s.is_conserved);
        }
      },
      "a snapshot");
  if (!ok || !r.finish()) return std::unexpected(bad(r));
  return s;
}

std::expected<EnrolledView, WorkerError> decode_enrolled(std::string_view text) {
  static constexpr std::string_view kFields[] = {"node_id",    "mrtd_hex",          "fmspc_hex",
                                                 "tcb_status", "tdx_module_status", "qe_identity_status"};
  EnrolledView e;
  // Hex texts wait in locals until the object has been read in full, since the view holds bytes.
  std::string mrtd, fmspc;
  json::Reader r(text);
  bool ok = json::read_object(
      r, kFields, 0x3f, false,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_u64(&e.node_id);
          case 1: return r.read_string(&mrtd);
          case 2: return r.read_string(&fmspc);
          case 3: return r.read_string(&e.tcb_status);
          case 4: return r.read_string(&e.tdx_module_status);
          default: return r.read_string(&e.qe_identity_status);
        }
      },
      "an enrolled node");
  if (!ok || !r.finish()) return std::unexpected(bad(r));
  // The width is fixed by type: 48 bytes take 96 hex digits, and the 6 bytes below take 12.
  auto m = decode_member_hex<48>(mrtd, "mrtd_hex");
  if (!m) return std::unexpected(m.error());
  auto f = decode_member_hex<6>(fmspc, "fmspc_hex");
  if (!f) return std::unexpected(f.error());
  e.mrtd = *m;
  e.fmspc = *f;
  return e;
}

std::expected<RemoteLease, WorkerError> decode_lease(std::string_view text) {
  LeaseRecord record;
  json::Reader r(text);
  if (!read_lease_record(r, &record, "struct NetLease") || !r.finish()) return std::unexpected(bad(r));
  auto lease = lease_from_record(record, HexTexts::kWidth);
  // By now the reader has succeeded and has no error to give, so a record that does not convert to
  // a lease reports the conversion's own text.
  if (!lease) return std::unexpected(WorkerError::protocol("BAD_RESPONSE: lease: " + lease.error()));
  return *lease;
}

std::expected<Settlement, WorkerError> decode_settlement(std::string_view text) {
  static constexpr std::string_view kFields[] = {"returned_unminted", "settled_spent", "locked_indeterminate"};
  Settlement s;
  json::Reader r(text);
  bool ok = json::read_object(
      r, kFields, 0x7, false,
      [&](size_t i) {
        switch (i) {
          case 0: return r.read_u64(&s.returned_unminted);
          case 1: return r.read_u64(&s.settled_spent);
          default: return r.read_u64(&s.locked_indeterminate);
        }
      },
      "a settlement");
  if (!ok || !r.finish()) return std::unexpected(bad(r));
  return s;
}

const char* worker_error_kind_name(WorkerError::Kind k) {
  switch (k) {
    case WorkerError::Kind::Refused: return "refused";
    case WorkerError::Kind::Connection: return "connection";
    case WorkerError::Kind::Protocol: return "protocol";
    case WorkerError::Kind::CoordinatorUntrusted: return "coordinator_untrusted";
    case WorkerError::Kind::Local: return "local";
  }
  // With no default label above, compilers that check enum switches can flag a new kind left out;
  // a value outside the enum ends up here.
  return "local";
}

}  // namespace vy::worker

namespace vy::worker {

// The sorted order comes from the sequence of these calls, not from the struct, so a new member
// belongs at its alphabetical place.
void write_snapshot(json::Writer& w, const LedgerSnapshot& s) {
  w.begin_object().key("active_lease_count").u64(s.active_lease_count).key("is_conserved").boolean(s.is_conserved);
  w.key("leased_active").u64(s.leased_active);
  w.key("reconciled_retained_indeterminate").u64(s.reconciled_retained_indeterminate);
  w.key("reconciled_spent").u64(s.reconciled_spent).key("unallocated").u64(s.unallocated).end_object();
}

// Uses the same six names that decode_enrolled() reads, with the byte arrays turned back into hex.
void write_enrolled(json::Writer& w, const EnrolledView& e) {
  w.begin_object().key("fmspc_hex").hex(e.fmspc).key("mrtd_hex").hex(e.mrtd).key("node_id").u64(e.node_id);
  w.key("qe_identity_status").string(e.qe_identity_status).key("tcb_status").string(e.tcb_status);
  w.key("tdx_module_status").string(e.tdx_module_status).end_object();
}

}  // namespace vy::worker
