/*
 * Turns journal events into canonical JSON text and back, and computes the MACs that chain the
 * records. On the writing side, the text from encode_wal_event serves both as MAC input and as the
 * event embedded by encode_wal_record. Reading has two paths: read_canonical_record matches the
 * exact written layout and gives up on anything else, while read_wal_record parses general JSON
 * and explains failures. Neither reader checks a MAC or the sequence; they hand those fields back
 * to the caller. Enrolled nodes keep their hex text while parsing and are converted to binary in a
 * separate step.
 */
#include "vy_federated_authority/journal/wal_event.h"


#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include "base/hash.h"
#include "base/hex.h"
#include "base/str.h"

namespace vy {
namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by the event's type. An
// event type that no branch accepts is a compile error rather than a silently skipped record.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The largest uint64_t has 20 digits, so the 24-byte buffer is enough and the error code of
// to_chars needs no check.
void put_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  json::append_escaped(out, s);
  out.push_back('"');
}

// Member order and the absence of spaces are part of the format: the MAC covers this text, and
// scan_canonical_event matches the same literals byte for byte. Change both together or not at
// all.
void encode_balances(const WalBalances& b, std::string& out) {
  out += "{\"available\":";
  put_u64(out, b.available);
  out += ",\"reserved\":";
  put_u64(out, b.reserved);
  out += ",\"armed\":";
  put_u64(out, b.armed);
  out += ",\"spent\":";
  put_u64(out, b.spent);
  out += ",\"retained_indeterminate\":";
  put_u64(out, b.retained_indeterminate);
  out.push_back('}');
}

// An absent P-256 key is written as null instead of being left out, so one node has one encoding.
// read_node accepts both forms.
void encode_node(const WalEnrolledNode& n, std::string& out) {
  out += "{\"node_id\":";
  put_u64(out, n.node_id);
  out += ",\"node_pubkey_hex\":";
  put_string(out, n.node_pubkey_hex);
  out += ",\"p256_verifying_key_hex\":";
  if (n.p256_verifying_key_hex)
    put_string(out, *n.p256_verifying_key_hex);
  else
    out += "null";
  out += ",\"td_attributes_hex\":";
  put_string(out, n.td_attributes_hex);
  out += ",\"mrtd_hex\":";
  put_string(out, n.mrtd_hex);
  out += ",\"rtmrs_hex\":[";
  for (size_t i = 0; i < n.rtmrs_hex.size(); ++i) {
    if (i) out.push_back(',');
    put_string(out, n.rtmrs_hex[i]);
  }
  out += "],\"fmspc_hex\":";
  put_string(out, n.fmspc_hex);
  out += ",\"tcb_status\":";
  put_string(out, n.tcb_status);
  out += ",\"tdx_module_status\":";
  put_string(out, n.tdx_module_status);
  out += ",\"qe_identity_status\":";
  put_string(out, n.qe_identity_status);
  out += ",\"enrolled_at_unix_secs\":";
  put_u64(out, n.enrolled_at_unix_secs);
  out.push_back('}');
}

// ---- reading ----

constexpr std::string_view kKinds[] = {"header",       "challenge_issued", "challenge_consumed", "node_enrolled",
                                       "lease_minted", "lease_reconciled", "lease_forfeited"};

// Member lists of the variants; "kind" is member 0 of each so that a second
// tag reads as a duplicate.
constexpr std::string_view kHeaderFields[] = {"kind", "version", "epoch_seal_hex", "global_cap", "expiry_ns"};
// A name's position is the index that the callbacks in read_variant switch on. Reordering a list
// without its switch would store values in the wrong members.
constexpr std::string_view kChallengeIssuedFields[] = {"kind", "node_id", "challenge_hex", "next_challenge_seq"};
constexpr std::string_view kChallengeConsumedFields[] = {"kind", "node_id"};
constexpr std::string_view kNodeEnrolledFields[] = {"kind", "node"};
constexpr std::string_view kLeaseMintedFields[] = {"kind", "lease_id", "node_id", "amount"};
constexpr std::string_view kLeaseReconciledFields[] = {"kind", "lease_id", "balances"};
constexpr std::string_view kLeaseForfeitedFields[] = {"kind", "lease_id"};

// Positions match the cases in read_node and the bits of its required mask; a new member needs a
// change in all three.
constexpr std::string_view kNodeFields[] = {
    "node_id",   "node_pubkey_hex", "p256_verifying_key_hex", "td_attributes_hex", "mrtd_hex",
    "rtmrs_hex", "fmspc_hex",       "tcb_status",             "tdx_module_status", "qe_identity_status",
    "enrolled_at_unix_secs"};
constexpr std::string_view kBalanceFields[] = {"available", "reserved", "armed", "spent", "retained_indeterminate"};

bool read_balances(json::Reader& r, WalBalances* b) {
  // Same order as kBalanceFields, because the field index selects the slot. The mask 0b11111 makes
  // all five balances mandatory.
  uint64_t* slots[] = {&b->available, &b->reserved, &b->armed, &b->spent, &b->retained_indeterminate};
  return json::read_object(
      r, kBalanceFields, 0b11111, true, [&](size_t i) { return r.read_u64(slots[i]); }, "struct WalBalances");
}

bool read_rtmrs(json::Reader& r, std::array<std::string, 4>* out) {
  if (!r.begin_array("an array of length 4")) return false;
  size_t n = 0;
  while (r.next_element()) {
    if (n < out->size()) {
      if (!r.read_string(&(*out)[n])) return false;
    } else if (!r.skip_value()) {
      // Surplus elements are skipped but still counted, so the error can give the real length: six
      // strings report "invalid length 6". Nothing is written past the fourth slot.
      return false;
    }
    ++n;
  }
  // The loop ends both at the closing bracket and on a parse error; the error has to be reported
  // before the length is judged.
  if (!r.ok()) return false;
  if (n != out->size()) return r.fail(str_cat("invalid length ", n, ", expected an array of length 4"));
  return true;
}

bool read_node(json::Reader& r, WalEnrolledNode* n) {
  // Eleven members give eleven set bits; clearing bit 2 leaves 0b11111111011, so every member
  // except p256_verifying_key_hex must be present.
  constexpr uint64_t kRequired = 0b11111111111 & ~uint64_t{0b100};  // the P-256 key may be absent
  return json::read_object(
      r, kNodeFields, kRequired, true,
      [&](size_t i) -> bool {
        switch (i) {
          case 0: return r.read_u64(&n->node_id);
          case 1: return r.read_string(&n->node_pubkey_hex);
          case 2:
            if (r.try_null()) {
              n->p256_verifying_key_hex.reset();
              return true;
            }
            // try_null can return false because the value is not null or because reading failed.
            // Only in the first case may the value be read as a string.
            if (!r.ok()) return false;
            n->p256_verifying_key_hex.emplace();
            return r.read_string(&*n->p256_verifying_key_hex);
          case 3: return r.read_string(&n->td_attributes_hex);
          case 4: return r.read_string(&n->mrtd_hex);
          case 5: return read_rtmrs(r, &n->rtmrs_hex);
          case 6: return r.read_string(&n->fmspc_hex);
          case 7: return r.read_string(&n->tcb_status);
          case 8: return r.read_string(&n->tdx_module_status);
          case 9: return r.read_string(&n->qe_identity_status);
          default: return r.read_u64(&n->enrolled_at_unix_secs);
        }
      },
      "struct WalEnrolledNode");
}

// A member met before the tag, kept as raw text until the variant is known.
struct Buffered {
  // The raw text is a view, not a copy, so the text it points at must stay alive until
  // read_event_members has parsed it.
  std::string key;
  std::string_view raw;
};

// Reads the remaining members of an event object whose tag has been read.
// Members buffered before the tag are read first from their raw text; members
// unknown to the variant are skipped.
template <typename F>
bool read_event_members(json::Reader& r, std::span<const std::string_view> fields,
                        const std::vector<Buffered>& buffered, F&& on_field) {
  uint64_t seen = 1;  // the tag
  // Takes the reader as a parameter because it serves both the buffered members, each with a
  // reader of its own, and those still ahead in the main one.
  auto member = [&](json::Reader& rr, std::string_view key) -> bool {
    size_t idx = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == fields.size()) return rr.skip_value();
    // Reported on the outer reader even when the member came from a buffer, since the outer
    // reader's error is the one callers see.
    if (seen & (uint64_t{1} << idx)) return r.fail(str_cat("duplicate field `", fields[idx], "`"));
    seen |= uint64_t{1} << idx;
    return on_field(rr, idx);
  };
  for (const Buffered& b : buffered) {
    json::Reader sub(b.raw);
    // An error inside the buffered text is carried over to the outer reader. If the outer reader
    // already holds one, such as a duplicate field, that first error is kept.
    if (!member(sub, b.key) || !sub.finish()) return r.ok() ? r.fail(sub.error_message()) : false;
  }
  std::string_view key;
  while (r.next_key(&key)) {
    if (!member(r, key)) return false;
  }
  // next_key also returns false on malformed input, which must not be mistaken for the end of the
  // object and reported as a missing field.
  if (!r.ok()) return false;
  // One bit per field, tag included. For lease_minted this is 0b1111; a record without its amount
  // leaves seen at 0b0111, and the loop reports `amount` as missing.
  uint64_t required = (uint64_t{1} << fields.size()) - 1;
  for (size_t i = 0; i < fields.size(); ++i)
    if (!(seen & (uint64_t{1} << i)) && (required & (uint64_t{1} << i)))
      return r.fail(str_cat("missing field `", fields[i], "`"));
  return true;
}

// The case numbers are positions in kKinds, with the default standing for the last one,
// lease_forfeited. Each case fills a local value and assigns it only after all members were read,
// so a failure leaves *out as it was. The callbacks never receive index 0, because the tag's bit
// is already set; that is why variants with a single member can ignore the index.
bool read_variant(json::Reader& r, size_t kind, const std::vector<Buffered>& buffered, WalEvent* out) {
  switch (kind) {
    case 0: {
      wal::Header h;
      if (!read_event_members(r, kHeaderFields, buffered, [&](json::Reader& rr, size_t i) {
            switch (i) {
              case 1: return rr.read_u64(&h.version);
              case 2: return rr.read_string(&h.epoch_seal_hex);
              case 3: return rr.read_u64(&h.global_cap);
              default: return rr.read_u64(&h.expiry_ns);
            }
          }))
        return false;
      *out = std::move(h);
      return true;
    }
    case 1: {
      wal::ChallengeIssued c;
      if (!read_event_members(r, kChallengeIssuedFields, buffered, [&](json::Reader& rr, size_t i) {
            switch (i) {
              case 1: return rr.read_u64(&c.node_id);
              case 2: return rr.read_string(&c.challenge_hex);
              default: return rr.read_u64(&c.next_challenge_seq);
            }
          }))
        return false;
      *out = std::move(c);
      return true;
    }
    case 2: {
      wal::ChallengeConsumed c;
      if (!read_event_members(r, kChallengeConsumedFields, buffered,
                              [&](json::Reader& rr, size_t) { return rr.read_u64(&c.node_id); }))
        return false;
      *out = c;
      return true;
    }
    case 3: {
      wal::NodeEnrolled e;
      if (!read_event_members(r, kNodeEnrolledFields, buffered,
                              [&](json::Reader& rr, size_t) { return read_node(rr, &e.node.get()); }))
        return false;
      *out = std::move(e);
      return true;
    }
    case 4: {
      wal::LeaseMinted m;
      if (!read_event_members(r, kLeaseMintedFields, buffered, [&](json::Reader& rr, size_t i) {
            switch (i) {
              case 1: return rr.read_u64(&m.lease_id);
              case 2: return rr.read_u64(&m.node_id);
              default: return rr.read_u64(&m.amount);
            }
          }))
        return false;
      *out = m;
      return true;
    }
    case 5: {
      wal::LeaseReconciled l;
      if (!read_event_members(r, kLeaseReconciledFields, buffered, [&](json::Reader& rr, size_t i) {
            return i == 1 ? rr.read_u64(&l.lease_id) : read_balances(rr, &l.balances);
          }))
        return false;
      *out = l;
      return true;
    }
    default: {
      wal::LeaseForfeited f;
      if (!read_event_members(r, kLeaseForfeitedFields, buffered,
                              [&](json::Reader& rr, size_t) { return rr.read_u64(&f.lease_id); }))
        return false;
      *out = f;
      return true;
    }
  }
}

// An unknown kind fails the record, whereas an unknown member is merely skipped: without a known
// kind there is no member list to read against. The tag may refer to the scratch string, so both
// live until the comparison and the error message are done.
bool read_kind(json::Reader& r, size_t* kind) {
  std::string_view tag;
  std::string scratch;
  if (!r.read_string_view(&tag, &scratch)) return false;
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i] == tag) {
      *kind = i;
      return true;
    }
  }
  return r.fail(json::unknown_variant_message(tag, kKinds));
}

// A cursor for the canonical-record fast path: every step either matches
// exactly or gives up.
struct CanonScan {
  // A failed step may leave p already advanced, so after any false the whole scan has to be
  // dropped; it cannot be resumed or tried again from the same cursor.
  const char* p;
  const char* end;

  template <size_t N>
  bool lit(const char (&s)[N]) {  // a literal's length is known here, so the compare inlines
    // N counts the literal's terminating NUL, hence N - 1. The length test comes first so that
    // memcmp never reads past the end of the line.
    if (static_cast<size_t>(end - p) < N - 1 || std::memcmp(p, s, N - 1) != 0) return false;
    p += N - 1;
    return true;
  }
  // Decimal without sign or leading zeros.
  bool u64(uint64_t* out) {
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    const size_t n = static_cast<size_t>(p - start);
    // "0" passes but "007" does not: the encoder writes no leading zeros, and accepting them would
    // pass off other text as canonical. The limit of 20 digits also ensures that the compare below
    // sees numbers of equal length.
    if (n == 0 || n > 20 || (n > 1 && *start == '0')) return false;
    // Twenty digits may pass the maximum; fewer never do.
    if (n == 20 && std::memcmp(start, "18446744073709551615", 20) > 0) return false;
    // The sum cannot wrap. For equal lengths, byte order is numeric order, so 18446744073709551616
    // has already been refused on its last digit.
    uint64_t v = 0;
    for (const char* q = start; q < p; ++q) v = v * 10 + static_cast<uint64_t>(*q - '0');
    *out = v;
    return true;
  }
  // A string of printable ASCII with nothing to unescape.
  bool str(std::string_view* out) {
    if (p == end || *p != '"') return false;
    const char* s = ++p;
    while (p < end && *p != '"') {
      const auto c = static_cast<unsigned char>(*p);
      // A backslash, a control character or a non-ASCII byte only means that this path does not
      // apply. The general reader can still take the string.
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p;
    }
    // The loop ran off the line without finding a closing quote.
    if (p == end) return false;
    *out = std::string_view(s, static_cast<size_t>(p - s));
    ++p;
    return true;
  }
  bool str(std::string* out) {
    std::string_view v;
    if (!str(&v)) return false;
    out->assign(v);
    return true;
  }
  // 64 characters, taken as they are: the caller decodes them as hex, and
  // only lines whose hex all decodes are accepted.
  bool text64(std::string_view* out) {
    // Only the length is checked here, not a closing quote. The literal the caller matches next
    // starts with one, which is what rejects a longer value.
    if (end - p < 64) return false;
    *out = std::string_view(p, 64);
    p += 64;
    return true;
  }
};

// The events the journal writes most, in their canonical layout; an
// enrolled node is rare and takes the general path.
bool scan_canonical_event(CanonScan& s, WalEvent* out) {
  // The tag is read first and then picks the one layout to match. Each branch fills a local event,
  // so *out changes only when the whole layout fits.
  std::string_view tag;
  if (!s.lit("{\"kind\":") || !s.str(&tag)) return false;
  if (tag == "lease_minted") {
    wal::LeaseMinted m;
    // Matches, for example, {"kind":"lease_minted","lease_id":7,"node_id":2,"amount":500}. A space
    // after a colon, two swapped members or an extra one breaks the chain at that point and the
    // scan gives up.
    if (!(s.lit(",\"lease_id\":") && s.u64(&m.lease_id) && s.lit(",\"node_id\":") && s.u64(&m.node_id) &&
          s.lit(",\"amount\":") && s.u64(&m.amount) && s.lit("}")))
      return false;
    *out = m;
    return true;
  }
  if (tag == "lease_reconciled") {
    wal::LeaseReconciled l;
    WalBalances& b = l.balances;
    // The final literal closes two objects at once, the balances and the event around them.
    if (!(s.lit(",\"lease_id\":") && s.u64(&l.lease_id) && s.lit(",\"balances\":{\"available\":") &&
          s.u64(&b.available) && s.lit(",\"reserved\":") && s.u64(&b.reserved) && s.lit(",\"armed\":") &&
          s.u64(&b.armed) && s.lit(",\"spent\":") && s.u64(&b.spent) && s.lit(",\"retained_indeterminate\":") &&
          s.u64(&b.retained_indeterminate) && s.lit("}}")))
      return false;
    *out = l;
    return true;
  }
  if (tag == "lease_forfeited") {
    wal::LeaseForfeited f;
    if (!(s.lit(",\"lease_id\":") && s.u64(&f.lease_id) && s.lit("}"))) return false;
    *out = f;
    return true;
  }
  if (tag == "challenge_consumed") {
    wal::ChallengeConsumed c;
    if (!(s.lit(",\"node_id\":") && s.u64(&c.node_id) && s.lit("}"))) return false;
    *out = c;
    return true;
  }
  if (tag == "challenge_issued") {
    wal::ChallengeIssued c;
    // The challenge is taken as plain text of any length; neither its size nor its hex digits are
    // checked here.
    if (!(s.lit(",\"node_id\":") && s.u64(&c.node_id) && s.lit(",\"challenge_hex\":") && s.str(&c.challenge_hex) &&
          s.lit(",\"next_challenge_seq\":") && s.u64(&c.next_challenge_seq) && s.lit("}")))
      return false;
    *out = std::move(c);
    return true;
  }
  if (tag == "header") {
    wal::Header h;
    if (!(s.lit(",\"version\":") && s.u64(&h.version) && s.lit(",\"epoch_seal_hex\":") && s.str(&h.epoch_seal_hex) &&
          s.lit(",\"global_cap\":") && s.u64(&h.global_cap) && s.lit(",\"expiry_ns\":") && s.u64(&h.expiry_ns) &&
          s.lit("}")))
      return false;
    *out = std::move(h);
    return true;
  }
  // Reached by node_enrolled and by any unknown tag. It does not tell them apart; the general
  // reader does, through read_kind.
  return false;
}

// The label bytes, NUL included, are MAC input. Changing either label changes the derived key or
// the record MACs, so journals already written would no longer verify. Two different labels keep
// key derivation and record MACs apart.
constexpr char kWalKeyLabel[] = "vy-fed/wal-key/v1";      // + its NUL: 18 bytes
constexpr char kWalEntryLabel[] = "vy-fed/wal-entry/v1";  // + its NUL: 20 bytes
static_assert(sizeof kWalKeyLabel == 18 && sizeof kWalEntryLabel == 20);

}  // namespace

// Appends without clearing, so a caller can reuse one buffer but has to empty it itself. Every
// branch that scan_canonical_event also knows must produce exactly the text matched there;
// otherwise such records drop out of the fast path.
void encode_wal_event(const WalEvent& event, std::string& out) {
  std::visit(Overloaded{
                 [&](const wal::Header& h) {
                   out += "{\"kind\":\"header\",\"version\":";
                   put_u64(out, h.version);
                   out += ",\"epoch_seal_hex\":";
                   put_string(out, h.epoch_seal_hex);
                   out += ",\"global_cap\":";
                   put_u64(out, h.global_cap);
                   out += ",\"expiry_ns\":";
                   put_u64(out, h.expiry_ns);
                   out.push_back('}');
                 },
                 [&](const wal::ChallengeIssued& c) {
                   out += "{\"kind\":\"challenge_issued\",\"node_id\":";
                   put_u64(out, c.node_id);
                   out += ",\"challenge_hex\":";
                   put_string(out, c.challenge_hex);
                   out += ",\"next_challenge_seq\":";
                   put_u64(out, c.next_challenge_seq);
                   out.push_back('}');
                 },
                 [&](const wal::ChallengeConsumed& c) {
                   out += "{\"kind\":\"challenge_consumed\",\"node_id\":";
                   put_u64(out, c.node_id);
                   out.push_back('}');
                 },
                 [&](const wal::NodeEnrolled& e) {
                   out += "{\"kind\":\"node_enrolled\",\"node\":";
                   encode_node(e.node, out);
                   out.push_back('}');
                 },
                 [&](const wal::LeaseMinted& m) {
                   out += "{\"kind\":\"lease_minted\",\"lease_id\":";
                   put_u64(out, m.lease_id);
                   out += ",\"node_id\":";
                   put_u64(out, m.node_id);
                   out += ",\"amount\":";
                   put_u64(out, m.amount);
                   out.push_back('}');
                 },
                 [&](const wal::LeaseReconciled& l) {
                   out += "{\"kind\":\"lease_reconciled\",\"lease_id\":";
                   put_u64(out, l.lease_id);
                   out += ",\"balances\":";
                   encode_balances(l.balances, out);
                   out.push_back('}');
                 },
                 [&](const wal::LeaseForfeited& f) {
                   out += "{\"kind\":\"lease_forfeited\",\"lease_id\":";
                   put_u64(out, f.lease_id);
                   out.push_back('}');
                 },
             },
             event);
}

std::string encode_wal_event(const WalEvent& event) {
  std::string out;
  encode_wal_event(event, out);
  return out;
}

// The event text is inserted as it is, without being parsed, so it has to be one complete JSON
// value and the same text the MAC was computed over. The member order is the one
// read_canonical_record expects.
void encode_wal_record(uint64_t seq, const ByteArray<32>& prev_mac, std::string_view canonical_event,
                       const ByteArray<32>& mac, std::string& out) {
  json::Writer w(&out);
  w.begin_object()
      .key("seq")
      .u64(seq)
      .key("prev_mac_hex")
      .hex(prev_mac)
      .key("event")
      .raw(canonical_event)
      .key("mac_hex")
      .hex(mac)
      .end_object();
  // Ends the record. The canonical reader wants the line without this byte, because it requires
  // the closing brace to be the last character.
  out.push_back('\n');
}

bool read_wal_event(json::Reader& r, WalEvent* out) {
  if (!r.begin_object("internally tagged enum WalEvent")) return false;
  // Members before the tag (never in a record this system wrote) are kept as
  // raw text and read once the variant is known.
  std::vector<Buffered> buffered;
  std::string_view key;
  while (r.next_key(&key)) {
    if (key == "kind") {
      size_t kind = 0;
      if (!read_kind(r, &kind)) return false;
      // The rest of the object belongs to read_variant, which reads up to its end, so nothing is
      // left for this loop. Given {"lease_id":7,"kind":"lease_forfeited"}, the raw text 7 waits in
      // the buffer until the tag is known and is then read as the lease id.
      return read_variant(r, kind, buffered, out);
    }
    Buffered b{std::string(key), {}};
    if (!r.read_raw(&b.raw)) return false;
    buffered.push_back(std::move(b));
  }
  // A clean end of the object means the tag never came; after a parse error the reader's own
  // message is kept.
  return r.ok() ? r.fail("missing field `kind`") : false;
}


// The views in the record may point into the line or the scratch strings, so these must outlive
// it. There are two scratch strings because both MAC texts have to stay valid together. All four
// envelope members are required, in any order. On failure the error is set and the outputs may be
// partly filled. The canonical event text is not returned; encode_wal_event rebuilds it from the
// event.
bool read_wal_record(std::string_view line, WalRecordView* record, WalEvent* event, std::string* prev_scratch,
                     std::string* mac_scratch, std::string* error) {
  static constexpr std::string_view kEnvelopeFields[] = {"seq", "prev_mac_hex", "event", "mac_hex"};
  json::Reader r(line);
  const bool ok = json::read_object(
                      r, kEnvelopeFields, 0b1111, true,
                      [&](size_t i) -> bool {
                        switch (i) {
                          case 0: return r.read_u64(&record->seq);
                          case 1: return r.read_string_view(&record->prev_mac_hex, prev_scratch);
                          case 2: return read_wal_event(r, event);
                          default: return r.read_string_view(&record->mac_hex, mac_scratch);
                        }
                      },
                      "struct WalEnvelope") &&
                  r.finish();
  if (!ok) *error = r.error();
  return ok;
}

// False means only that the line is not in the canonical layout, not that it is damaged, so there
// is no error text. The record and event may then be partly overwritten. On success the record's
// views point into the line, while the canonical text is a copy.
bool read_canonical_record(std::string_view line, WalRecordView* record, WalEvent* event, std::string* canonical) {
  CanonScan s{line.data(), line.data() + line.size()};
  if (!(s.lit("{\"seq\":") && s.u64(&record->seq) && s.lit(",\"prev_mac_hex\":\"") &&
        s.text64(&record->prev_mac_hex) && s.lit("\",\"event\":")))
    return false;
  // Marks where the event starts, so its exact bytes can be cut out afterwards without encoding
  // the event again.
  const char* event_begin = s.p;
  if (!scan_canonical_event(s, event)) return false;
  const std::string_view event_text(event_begin, static_cast<size_t>(s.p - event_begin));
  // The cursor must stand exactly at the end: trailing bytes after the closing brace would
  // otherwise go unnoticed.
  if (!(s.lit(",\"mac_hex\":\"") && s.text64(&record->mac_hex) && s.lit("\"}") && s.p == s.end)) return false;
  // Every piece matched above is exactly what the encoder writes for the
  // values read (its member names and punctuation, decimals without leading
  // zeros, strings that need no escaping), so the text is the canonical form.
  canonical->assign(event_text);
#ifndef NDEBUG
  // Debug builds confirm the claim above by encoding the event again; a mismatch between scanner
  // and encoder shows up as a refused line.
  if (encode_wal_event(*event) != event_text) return false;
#endif
  return true;
}

// Two characters per byte, checked before decoding: a 32-byte value needs exactly 64, so 63 or 66
// are refused as corruption instead of being cut or padded.
template <size_t N>
std::expected<ByteArray<N>, FederatedError> wal_decode_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::unexpected(FederatedError::JournalCorrupted("unexpected hex length in WAL"));
  ByteArray<N> out;
  if (!hex_decode_into(text, out)) return std::unexpected(FederatedError::JournalCorrupted("invalid hex char in WAL"));
  return out;
}

// The template body lives in this source file, so other files can link only against the sizes
// listed here; a field of a new length needs its own line.
template std::expected<ByteArray<6>, FederatedError> wal_decode_hex<6>(std::string_view);
template std::expected<ByteArray<8>, FederatedError> wal_decode_hex<8>(std::string_view);
template std::expected<ByteArray<32>, FederatedError> wal_decode_hex<32>(std::string_view);
template std::expected<ByteArray<33>, FederatedError> wal_decode_hex<33>(std::string_view);
template std::expected<ByteArray<48>, FederatedError> wal_decode_hex<48>(std::string_view);

WalEnrolledNode to_wal_enrolled_node(const EnrolledNode& node) {
  WalEnrolledNode w;
  w.node_id = node.node_id;
  w.node_pubkey_hex = encode_hex(node.node_pubkey);
  if (node.p256_verifying_key) w.p256_verifying_key_hex = encode_hex(*node.p256_verifying_key);
  w.td_attributes_hex = encode_hex(node.td_attributes);
  w.mrtd_hex = encode_hex(node.mrtd);
  // Register order is kept. The target has four slots, so the source must not hold more than that.
  for (size_t i = 0; i < node.rtmrs.size(); ++i) w.rtmrs_hex[i] = encode_hex(node.rtmrs[i]);
  w.fmspc_hex = encode_hex(node.fmspc);
  w.tcb_status = node.tcb_status;
  w.tdx_module_status = node.tdx_module_status;
  w.qe_identity_status = node.qe_identity_status;
  w.enrolled_at_unix_secs = node.enrolled_at_unix_secs;
  return w;
}

// This is where the node's hex fields first get checked for length and digits; read_node accepts
// any string. The first bad field ends the conversion with JournalCorrupted, so no half-filled
// node is returned.
std::expected<EnrolledNode, FederatedError> enrolled_node_from_wal(const WalEnrolledNode& w) {
  EnrolledNode n;
  n.node_id = w.node_id;
  auto pub = wal_decode_hex<32>(w.node_pubkey_hex);
  if (!pub) return std::unexpected(pub.error());
  n.node_pubkey = *pub;
  // An absent key is valid and stays absent. One that is present must decode to 33 bytes, that is
  // 66 characters.
  if (w.p256_verifying_key_hex) {
    auto p256 = wal_decode_hex<33>(*w.p256_verifying_key_hex);
    if (!p256) return std::unexpected(p256.error());
    n.p256_verifying_key = *p256;
  }
  auto attrs = wal_decode_hex<8>(w.td_attributes_hex);
  if (!attrs) return std::unexpected(attrs.error());
  n.td_attributes = *attrs;
  auto mrtd = wal_decode_hex<48>(w.mrtd_hex);
  if (!mrtd) return std::unexpected(mrtd.error());
  n.mrtd = *mrtd;
  for (size_t i = 0; i < w.rtmrs_hex.size(); ++i) {
    auto rtmr = wal_decode_hex<48>(w.rtmrs_hex[i]);
    if (!rtmr) return std::unexpected(rtmr.error());
    n.rtmrs[i] = *rtmr;
  }
  auto fmspc = wal_decode_hex<6>(w.fmspc_hex);
  if (!fmspc) return std::unexpected(fmspc.error());
  n.fmspc = *fmspc;
  n.tcb_status = w.tcb_status;
  n.tdx_module_status = w.tdx_module_status;
  n.qe_identity_status = w.qe_identity_status;
  n.enrolled_at_unix_secs = w.enrolled_at_unix_secs;
  return n;
}

// Mixing in the epoch seal gives each epoch its own key under the same lease key, so records
// written under one seal do not verify under another.
ByteArray<32> derive_wal_key(const ByteArray<32>& lease_key, const ByteArray<32>& epoch_seal) {
  return hmac_sha256(lease_key, {as_bytes(std::string_view(kWalKeyLabel, sizeof kWalKeyLabel)), epoch_seal});
}

// The label, sequence number and previous MAC have fixed lengths and the event comes last, so the
// joined bytes can be split in one way only and need no length prefixes. Including the previous
// MAC forms the chain: altering record 3 changes its MAC, and record 4 no longer fits onto it.
ByteArray<32> compute_entry_mac(const ByteArray<32>& wal_key, uint64_t seq, const ByteArray<32>& prev_mac,
                                std::string_view canonical_event) {
  return hmac_sha256(wal_key, {as_bytes(std::string_view(kWalEntryLabel, sizeof kWalEntryLabel)), u64_le(seq),
                               prev_mac, as_bytes(canonical_event)});
}

// ---- EntryMacer ----

EntryMacer::EntryMacer(const ByteArray<32>& wal_key) : key_(wal_key) {}

// Must feed the same parts in the same order as compute_entry_mac, or records made with one would
// fail against the other. The difference is that the key object is set up once in the constructor
// and used again for every record.
ByteArray<32> EntryMacer::mac(uint64_t seq, const ByteArray<32>& prev_mac, std::string_view canonical_event) const {
  return key_.mac({as_bytes(std::string_view(kWalEntryLabel, sizeof kWalEntryLabel)), u64_le(seq), prev_mac,
                   as_bytes(canonical_event)});
}

}  // namespace vy
