/*
 * Decides whether a set of attestation collateral (TCB Info, QE Identity, two CRLs and the issuer
 * chains) holds together under one root certificate at a given time. validate_standalone drives
 * the checks: the root CRL comes first, because each issuer chain loaded afterwards is looked up
 * in it, and the front certificate of a chain then vouches for the CRL or JSON document that chain
 * belongs to. Signed JSON is verified over the bytes as received, and those same bytes are then
 * decoded for the result. The first failed check ends the run with a PcsError. Loading and saving
 * move the files without judging their contents.
 */
#include "vy_verify_witness/pcs_collateral/pcs_collateral.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "base/p256.h"
#include "base/str.h"
#include "vy_verify_witness/tsm_attest/tdx_quote.h"
#include "vy_verify_witness/x509/chain.h"

namespace vy {

namespace pcs {
namespace {

using json::Reader;

// Checks the range before narrowing: with max 0xff, 256 is refused instead of being cast to 0. The
// caller must pick a max that fits T, since the cast itself checks nothing.
template <typename T>
bool read_uint(Reader& r, uint64_t max, T* out) {
  uint64_t v;
  if (!r.read_u64(&v)) return false;
  if (v > max) return r.fail("invalid value: integer out of range");
  *out = static_cast<T>(v);
  return true;
}

// on_element must consume one whole element and return false once the reader has failed. The final
// ok() is needed because next_element returns false both at the end of the list and on a fault.
template <typename F>
bool read_array(Reader& r, F&& on_element) {
  if (!r.begin_array()) return false;
  while (r.next_element())
    if (!on_element()) return false;
  return r.ok();
}

// Flattens a list of one-member objects into bytes, so entries with svn 3 and svn 0 become {3, 0}.
// Order is kept, since a component is known by its position, and the number of entries is not
// checked here.
bool read_svn_list(Reader& r, std::vector<uint8_t>* out) {
  static constexpr std::string_view kFields[] = {"svn"};
  return read_array(r, [&] {
    uint8_t svn = 0;
    if (!json::read_object(r, kFields, 0b1, false, [&](size_t) { return read_uint(r, 0xff, &svn); })) return false;
    out->push_back(svn);
    return true;
  });
}

bool read_tcb_components(Reader& r, TcbComponents* out) {
  static constexpr std::string_view kFields[] = {"sgxtcbcomponents", "tdxtcbcomponents", "pcesvn"};
  return json::read_object(r, kFields, 0b111, false, [&](size_t i) {
    switch (i) {
      case 0:
        return read_svn_list(r, &out->sgx);
      case 1:
        return read_svn_list(r, &out->tdx);
      default:
        return read_uint(r, 0xffff, &out->pcesvn);
    }
  });
}

// Levels keep their document order. Each one is built in a local and appended once complete, so a
// failed element does not show up in the list.
bool read_tcb_levels(Reader& r, std::vector<TcbLevelEntry>* out) {
  static constexpr std::string_view kFields[] = {"tcb", "tcbStatus"};
  return read_array(r, [&] {
    TcbLevelEntry e;
    bool ok = json::read_object(r, kFields, 0b11, false, [&](size_t i) {
      return i == 0 ? read_tcb_components(r, &e.tcb) : r.read_string(&e.tcb_status);
    });
    if (ok) out->push_back(std::move(e));
    return ok;
  });
}

// The outer shape matches read_tcb_levels, but here tcb is an object with the single member
// isvsvn, so it is read by a nested call in place.
bool read_isvsvn_levels(Reader& r, std::vector<IsvsvnTcbLevel>* out) {
  static constexpr std::string_view kFields[] = {"tcb", "tcbStatus"};
  static constexpr std::string_view kTcbFields[] = {"isvsvn"};
  return read_array(r, [&] {
    IsvsvnTcbLevel e;
    bool ok = json::read_object(r, kFields, 0b11, false, [&](size_t i) {
      if (i == 1) return r.read_string(&e.tcb_status);
      return json::read_object(r, kTcbFields, 0b1, false, [&](size_t) { return read_uint(r, 0xffff, &e.isvsvn); });
    });
    if (ok) out->push_back(std::move(e));
    return ok;
  });
}

bool read_module_spec(Reader& r, TdxModuleSpec* out) {
  static constexpr std::string_view kFields[] = {"mrsigner", "attributes", "attributesMask"};
  return json::read_object(r, kFields, 0b111, false, [&](size_t i) {
    // dst is indexed by position in kFields, so the two lists must keep the same order.
    std::string* dst[] = {&out->mrsigner, &out->attributes, &out->attributes_mask};
    return r.read_string(dst[i]);
  });
}

bool read_module_identities(Reader& r, std::vector<TdxModuleIdentity>* out) {
  static constexpr std::string_view kFields[] = {"id", "mrsigner", "attributes", "attributesMask", "tcbLevels"};
  return read_array(r, [&] {
    TdxModuleIdentity m;
    // The three strings read by read_module_spec sit here directly beside id, not in an object of
    // their own, so that function cannot be reused and they are stored into m.spec one by one.
    bool ok = json::read_object(r, kFields, 0b11111, false, [&](size_t i) {
      switch (i) {
        case 0:
          return r.read_string(&m.id);
        case 1:
          return r.read_string(&m.spec.mrsigner);
        case 2:
          return r.read_string(&m.spec.attributes);
        case 3:
          return r.read_string(&m.spec.attributes_mask);
        default:
          return read_isvsvn_levels(r, &m.tcb_levels);
      }
    });
    if (ok) out->push_back(std::move(m));
    return ok;
  });
}

// The members both signed payloads open with: id, version, issueDate and
// nextUpdate, at indexes 0 to 3 of their field lists.
template <typename Payload>
bool read_payload_head(Reader& r, size_t i, Payload* p) {
  switch (i) {
    case 0:
      return r.read_string(&p->id);
    case 1:
      return read_uint(r, 0xffffffff, &p->version);
    case 2:
      return r.read_string(&p->issue_date);
    default:
      return r.read_string(&p->next_update);
  }
}

bool read_tcb_info_payload(Reader& r, TcbInfoPayload* p) {
  static constexpr std::string_view kFields[] = {"id",    "version",  "issueDate",           "nextUpdate", "fmspc",
                                                 "pceId", "tdxModule", "tdxModuleIdentities", "tcbLevels"};
  // Every member but tdxModuleIdentities is required.
  return json::read_object(r, kFields, 0b101111111, false, [&](size_t i) {
    // The clear bit in the mask is bit 7 counting from the right, the index of
    // tdxModuleIdentities. Without that member its reader is not run and the list stays empty.
    if (i < 4) return read_payload_head(r, i, p);
    switch (i) {
      case 4:
        return r.read_string(&p->fmspc);
      case 5:
        return r.read_string(&p->pce_id);
      case 6:
        return read_module_spec(r, &p->tdx_module);
      case 7:
        return read_module_identities(r, &p->tdx_module_identities);
      default:
        return read_tcb_levels(r, &p->tcb_levels);
    }
  });
}

bool read_qe_identity_payload(Reader& r, QeIdentityPayload* p) {
  static constexpr std::string_view kFields[] = {"id",         "version",        "issueDate",      "nextUpdate",
                                                 "miscselect", "miscselectMask", "attributes",     "attributesMask",
                                                 "mrsigner",   "isvprodid",      "tcbLevels"};
  return json::read_object(r, kFields, 0b11111111111, false, [&](size_t i) {
    std::string* hex[] = {&p->miscselect, &p->miscselect_mask, &p->attributes, &p->attributes_mask, &p->mrsigner};
    if (i < 4) return read_payload_head(r, i, p);
    // hex[0] belongs to field 4, so i - 4 takes miscselect (4) to slot 0 and mrsigner (8) to slot
    // 4. The values are stored as text; nothing here checks that they are hex or how long they
    // are.
    if (i < 9) return r.read_string(hex[i - 4]);
    if (i == 9) return read_uint(r, 0xffff, &p->isvprodid);
    return read_isvsvn_levels(r, &p->tcb_levels);
  });
}

// Decodes one complete text. finish runs only after a successful read, and when either fails the
// reader's own message is returned. The verifiers further down replace that message with a fixed
// text for the document.
template <typename T, typename F>
std::expected<T, std::string> parse_whole(std::string_view json, F&& read) {
  Reader r(json);
  T out;
  if (!read(r, &out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::expected<TcbInfoPayload, std::string> parse_tcb_info_payload(std::string_view json) {
  return parse_whole<TcbInfoPayload>(json, read_tcb_info_payload);
}

std::expected<QeIdentityPayload, std::string> parse_qe_identity_payload(std::string_view json) {
  return parse_whole<QeIdentityPayload>(json, read_qe_identity_payload);
}

// Decodes the signed payload together with its envelope, so a malformed payload already fails
// here. The signature is copied out as text and not checked, so tcb_info from this function is
// unverified; verify_tcb_info_document gives the verified one.
std::expected<TcbInfoDoc, std::string> parse_tcb_info_doc(std::string_view json) {
  return parse_whole<TcbInfoDoc>(json, [](Reader& r, TcbInfoDoc* d) {
    static constexpr std::string_view kFields[] = {"tcbInfo", "signature"};
    return json::read_object(r, kFields, 0b11, false, [&](size_t i) {
      return i == 0 ? read_tcb_info_payload(r, &d->tcb_info) : r.read_string(&d->signature);
    });
  });
}

std::expected<QeIdentityDoc, std::string> parse_qe_identity_doc(std::string_view json) {
  return parse_whole<QeIdentityDoc>(json, [](Reader& r, QeIdentityDoc* d) {
    static constexpr std::string_view kFields[] = {"enclaveIdentity", "signature"};
    return json::read_object(r, kFields, 0b11, false, [&](size_t i) {
      return i == 0 ? read_qe_identity_payload(r, &d->enclave_identity) : r.read_string(&d->signature);
    });
  });
}

// ---- shared routines ----

std::expected<std::vector<x509::Certificate>, PcsError> parse_pem_cert_chain(std::string_view text) {
  auto chain = x509::scan_pem_chain(text);
  if (!chain) return std::unexpected(PcsError::invalid(chain.error()));
  return std::move(*chain);
}

namespace {
// Collateral texts for the chain walker's faults; `label` names the chain.
PcsError chain_error(x509::ChainFault f, std::string_view label) {
  using F = x509::ChainFault;
  // label goes only into the Expired error and the fallback at the end. The other faults have
  // fixed texts that do not say which chain failed.
  switch (f) {
    case F::Expired: return PcsError::expired(label);
    case F::MalformedBasicConstraints: return PcsError::invalid("malformed BasicConstraints");
    case F::MissingBasicConstraints:
    case F::NotCa: return PcsError::invalid("issuer cert lacks BasicConstraints CA:TRUE");
    case F::IssuerKeyInvalid: return PcsError::invalid("certificate SPKI is not a valid P-256 key");
    case F::TbsEncoding: return PcsError::invalid("failed to encode TBS cert");
    case F::SignatureEncoding: return PcsError::signature_failed("malformed cert ECDSA signature");
    case F::SignatureMismatch: return PcsError::signature_failed("X.509 issuer signature mismatch");
    case F::RootMismatch: return PcsError::from_tsm(TsmError::root_mismatch());
    // Not raised under the issuer-chain rules.
    case F::DuplicateBasicConstraints:
    case F::LeafIsCa:
    case F::PathLenExceeded:
    case F::RootInvalid: break;
  }
  return PcsError::invalid(label);
}
}  // namespace

// Expects the signer at the front and the root at the back. The policy check runs before the
// links, so a fault it finds, such as an expired certificate, is reported ahead of a bad signature
// or a different root.
std::expected<void, PcsError> verify_issuer_chain(const std::vector<x509::Certificate>& chain,
                                                  const x509::Certificate& trusted_root, uint64_t now,
                                                  std::string_view label) {
  // A lone certificate has no link to check. load_issuer_chain also relies on this minimum when it
  // indexes size() - 2, which would wrap for a chain of one.
  if (chain.size() < 2) return std::unexpected(PcsError::invalid(label));
  if (auto r = x509::check_chain_policy(chain, now, x509::kIssuerChainRules); !r)
    return std::unexpected(chain_error(r.error(), label));
  if (auto r = x509::check_chain_links(chain, &trusted_root); !r) return std::unexpected(chain_error(r.error(), label));
  return {};
}

std::expected<void, PcsError> verify_cert_signed_by(const x509::Certificate& cert, ByteView issuer_key) {
  if (auto r = x509::check_signed_by(cert, issuer_key); !r) return std::unexpected(chain_error(r.error(), {}));
  return {};
}

// Accepts a CRL if it names this issuer, is current at now and verifies under the issuer's key.
// Run it before consulting the CRL: ensure_cert_not_revoked compares names and serials but looks
// at neither signature nor dates.
std::expected<void, PcsError> verify_crl_against_issuer(const x509::Crl& crl, const x509::Certificate& issuer,
                                                        uint64_t now, std::string_view label) {
  if (!x509::names_equal(crl.issuer(), issuer.subject())) return std::unexpected(PcsError::invalid(label));
  // A CRL may be encoded without nextUpdate. Such a list would have no end to its validity, so it
  // is refused with its own message before the dates are read.
  if (!crl.has_next_update()) return std::unexpected(PcsError::invalid("CRL missing nextUpdate"));
  auto from = crl.this_update();
  auto to = crl.next_update();
  // A date that cannot be read is reported as expired, just like one outside the window. Both
  // results are tested before they are dereferenced.
  if (!from || !to || !x509::unix_within(now, *from, *to)) return std::unexpected(PcsError::expired(label));
  // The signature covers the to-be-signed part of the CRL, not the whole encoding, so that part
  // has to be produced separately.
  auto tbs = crl.tbs_der();
  if (!tbs) return std::unexpected(PcsError::invalid("failed to encode TBS CRL"));
  // CRL signatures are DER-encoded, unlike those of the JSON documents, which verify_signed_object
  // takes as 64 raw bytes.
  auto sig = p256::read_der_signature(crl.signature());
  if (!sig) return std::unexpected(PcsError::signature_failed("malformed CRL ECDSA signature"));
  auto key = x509::p256_key_from_sec1(issuer.spki_bytes());
  if (!key) return std::unexpected(PcsError::invalid("certificate SPKI is not a valid P-256 key"));
  if (!key->verify(*tbs, *sig)) return std::unexpected(PcsError::signature_failed(label));
  return {};
}

// Serial numbers are unique only within one issuer, so a list from another CA says nothing about
// this certificate. A name mismatch is therefore an error and is not taken to mean "not revoked".
std::expected<void, PcsError> ensure_cert_not_revoked(const x509::Certificate& cert, const x509::Crl& crl,
                                                      std::string_view label) {
  if (!x509::names_equal(crl.issuer(), cert.issuer()))
    return std::unexpected(PcsError::invalid("CRL issuer does not match certificate issuer"));
  if (crl.lists_serial(cert.serial())) return std::unexpected(PcsError::revoked(label));
  return {};
}

std::expected<uint64_t, PcsError> parse_rfc3339_utc(std::string_view t) {
  // Takes the 20-byte UTC form alone: no fractional seconds and no numeric offset. The length is
  // tested first because it keeps t[19] and the field reads below in range.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::unexpected(PcsError::invalid("unsupported RFC3339 timestamp format"));
  // Accepts digits only, so a sign or a space fails the field. The longest field has four digits,
  // so v cannot overflow, and *out is written only on success.
  auto field = [&](size_t pos, size_t len, uint32_t* out) {
    uint32_t v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + static_cast<uint32_t>(t[i] - '0');
    }
    *out = v;
    return true;
  };
  uint32_t year, month, day, hour, minute, second;
  if (!field(0, 4, &year)) return std::unexpected(PcsError::invalid("bad year"));
  if (!field(5, 2, &month)) return std::unexpected(PcsError::invalid("bad month"));
  if (!field(8, 2, &day)) return std::unexpected(PcsError::invalid("bad day"));
  if (!field(11, 2, &hour)) return std::unexpected(PcsError::invalid("bad hour"));
  if (!field(14, 2, &minute)) return std::unexpected(PcsError::invalid("bad minute"));
  if (!field(17, 2, &second)) return std::unexpected(PcsError::invalid("bad second"));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::unexpected(PcsError::invalid("out-of-range RFC3339 date component"));
  int64_t days = x509::days_from_civil(year, month, day);
  // Must come before the cast below, which would turn a negative day count into a huge unsigned
  // one.
  if (days < 0) return std::unexpected(PcsError::invalid("pre-epoch RFC3339 timestamp"));
  // Example: 1970-01-02T00:01:05Z is day 1, so 1 * 86400 + 0 * 3600 + 1 * 60 + 5 = 86465. The hour
  // and minute products are 32-bit and stay below 86400.
  return static_cast<uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// Returns the object exactly as it stands in the text, with its spacing and member order, because
// the signature was made over those bytes and JSON written out again could differ. The result is a
// view into json, so that text must outlive it.
std::expected<std::string_view, PcsError> extract_raw_json_object_field(std::string_view json,
                                                                        std::string_view key) {
  // Searching for the key with both its quotes keeps it from matching as part of a longer name.
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.push_back('"');
  quoted.append(key);
  quoted.push_back('"');
  size_t pos = json.find(quoted);
  if (pos == std::string_view::npos) return std::unexpected(PcsError::invalid("missing signed JSON field"));
  pos += quoted.size();
  auto skip_ws = [&] {
    while (pos < json.size() && (json[pos] == ' ' || json[pos] == '\t' || json[pos] == '\r' || json[pos] == '\n'))
      ++pos;
  };
  skip_ws();
  if (pos >= json.size() || json[pos] != ':')
    return std::unexpected(PcsError::invalid("malformed JSON key-value separator"));
  ++pos;
  skip_ws();
  if (pos >= json.size() || json[pos] != '{')
    return std::unexpected(PcsError::invalid("signed JSON field is not an object"));
  const size_t start = pos;
  // The loop starts on the opening brace, so depth is at least 1 at any closing brace outside a
  // string and cannot wrap. For {"a":{"b":"}"}} it goes 1, 2, skips the brace inside the string,
  // then 1 and 0. The + 1 in the returned length takes in the final brace.
  size_t depth = 0;
  bool in_string = false;
  for (; pos < json.size(); ++pos) {
    char ch = json[pos];
    if (in_string) {
      // Stepping over the next byte keeps an escaped quote from ending the string early. If the
      // text stops right after the backslash, pos moves past the end and the loop condition ends
      // the scan.
      if (ch == '\\') {
        ++pos;  // the escaped byte
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '{') {
      ++depth;
    } else if (ch == '}') {
      if (--depth == 0) return json.substr(start, pos - start + 1);
    }
  }
  return std::unexpected(PcsError::invalid("unterminated signed JSON object"));
}

std::expected<Bytes, PcsError> decode_hex_vec(std::string_view text) {
  // Halving an odd length would silently drop a digit: three characters would give a one-byte
  // buffer. The expected length is left to the callers, which want 64 bytes for a signature and 6
  // for an FMSPC.
  if (text.size() % 2 != 0) return std::unexpected(PcsError::invalid("odd hex length"));
  Bytes out(text.size() / 2);
  if (!hex_decode_into(text, out)) return std::unexpected(PcsError::invalid("invalid hex char"));
  return out;
}

// ---- shared pieces ----

std::expected<x509::Crl, PcsError> decode_root_ca_crl(std::string_view der) {
  auto crl = x509::Crl::from_der(as_bytes(der));
  if (!crl) return std::unexpected(PcsError::invalid("malformed Root CA CRL DER"));
  return std::move(*crl);
}

// This CRL arrives as PEM, while the root CRL is bare DER. The label is compared so that another
// kind of PEM block is named as such instead of failing later as bad DER. Decoding checks no
// signature; verify_crl_against_issuer has to follow.
std::expected<x509::Crl, PcsError> decode_pck_platform_crl(std::string_view pem) {
  auto block = x509::decode_pem_block(pem);
  if (!block) return std::unexpected(PcsError::invalid("malformed PCK CRL PEM"));
  if (block->label != "X509 CRL") return std::unexpected(PcsError::invalid("unexpected PEM label for PCK CRL"));
  auto crl = x509::Crl::from_der(block->data);
  if (!crl) return std::unexpected(PcsError::invalid("malformed PCK CRL DER"));
  return std::move(*crl);
}

// root_crl must already have passed verify_crl_against_issuer, as neither its signature nor its
// dates are checked here. On success the chain has at least two certificates, so callers may take
// front() as the signer. In a chain of two, the certificate looked up in root_crl is index 0, the
// signer itself; in a chain of three it is index 1.
std::expected<std::vector<x509::Certificate>, PcsError> load_issuer_chain(std::string_view pem,
                                                                          const x509::Certificate& trusted_root,
                                                                          const x509::Crl& root_crl, uint64_t now,
                                                                          std::string_view label) {
  auto chain = parse_pem_cert_chain(pem);
  if (!chain) return std::unexpected(chain.error());
  // Has to precede the revocation lookup: it guarantees the two certificates that size() - 2
  // needs, and that the last one is the root whose CRL is consulted.
  if (auto r = verify_issuer_chain(*chain, trusted_root, now, label); !r) return std::unexpected(r.error());
  // The chain ends at the trusted root and each link is checked, so the
  // certificate just below the root is the one the root signed: only the
  // root CA CRL can withdraw it.
  if (auto r = ensure_cert_not_revoked((*chain)[chain->size() - 2], root_crl, label); !r)
    return std::unexpected(r.error());
  return std::move(*chain);
}

namespace {

// The steps both signed documents share: signed bytes, signature length and
// value, signer key, verification. `what` names the document in messages.
std::expected<void, PcsError> verify_signed_object(std::string_view raw, std::string_view signature_hex,
                                                   const x509::Certificate& signer, std::string_view what) {
  auto sig = decode_hex_vec(signature_hex);
  if (!sig) return std::unexpected(sig.error());
  // A raw P-256 signature is r followed by s, 32 bytes each.
  if (sig->size() != 64) return std::unexpected(PcsError::invalid(str_cat(what, " signature is not 64 bytes")));
  // Values out of range get their own message, so they can be told from a well-formed signature
  // that does not match.
  if (!p256::signature_in_range(*sig))
    return std::unexpected(PcsError::signature_failed(str_cat("malformed ", what, " ECDSA signature")));
  auto key = x509::p256_key_from_sec1(signer.spki_bytes());
  if (!key) return std::unexpected(PcsError::invalid("certificate SPKI is not a valid P-256 key"));
  if (!key->verify(as_bytes(raw), *sig))
    return std::unexpected(PcsError::signature_failed(str_cat(what, " signature verification failed")));
  return {};
}

// Both ends are inclusive: with now equal to next the document still passes, and one second later
// it has expired. A timestamp that does not parse returns the parser's own error, not message.
std::expected<void, PcsError> check_window(std::string_view issue, std::string_view next, uint64_t now,
                                           std::string_view message) {
  auto from = parse_rfc3339_utc(issue);
  if (!from) return std::unexpected(from.error());
  auto to = parse_rfc3339_utc(next);
  if (!to) return std::unexpected(to.error());
  if (now < *from || now > *to) return std::unexpected(PcsError::expired(message));
  return {};
}

// What tells the two signed documents apart; every text is used as is.
struct SignedDocument {
  std::string_view key;        // the signed member
  std::string_view what;       // the document's name in signature messages
  std::string_view malformed;  // the document or its signed payload does not decode
  std::string_view id;
  uint32_t version;
  std::string_view wrong_id;  // id or version other than the above
  std::string_view window;    // now outside [issueDate, nextUpdate]
};

// The expected id and version are repeated inside the wrong_id text, so a change to either needs a
// change to the message. The same holds for the QE Identity entry below.
constexpr SignedDocument kTcbInfoDocument = {"tcbInfo",
                                             "TCB Info",
                                             "malformed tdx_tcb_info.json",
                                             "TDX",
                                             3,
                                             "unexpected TCB Info id/version (expected TDX v3)",
                                             "TCB Info outside validity window"};
constexpr SignedDocument kQeIdentityDocument = {"enclaveIdentity",
                                                "QE Identity",
                                                "malformed tdx_qe_identity.json",
                                                "TD_QE",
                                                2,
                                                "unexpected QE Identity id/version (expected TD_QE v2)",
                                                "QE Identity outside validity window"};

// Document, signed bytes, signature, signer, id/version and window, in that
// order. The object the signature covers is decoded on its own and is what
// is returned, so a document cannot carry one payload for the signature
// check and another one for evaluation.
template <typename Doc, typename Payload>
std::expected<Payload, PcsError> verify_signed_document(std::string_view json, const x509::Certificate& signer,
                                                        uint64_t now, const SignedDocument& kind,
                                                        std::expected<Doc, std::string> (*parse_doc)(std::string_view),
                                                        std::expected<Payload, std::string> (*parse_payload)(
                                                            std::string_view)) {
  // This first decode supplies the signature text and rejects a malformed document. The payload
  // decoded along with it is not used again.
  auto doc = parse_doc(json);
  if (!doc) return std::unexpected(PcsError::invalid(kind.malformed));
  auto raw = extract_raw_json_object_field(json, kind.key);
  if (!raw) return std::unexpected(raw.error());
  // The signature is checked before the extracted object is decoded by itself, so id, version and
  // dates are judged only on bytes the signer has signed.
  if (auto r = verify_signed_object(*raw, doc->signature, signer, kind.what); !r) return std::unexpected(r.error());
  auto payload = parse_payload(*raw);
  if (!payload) return std::unexpected(PcsError::invalid(kind.malformed));
  // A valid signature shows who signed, not which document it is. Comparing id and version refuses
  // another kind or format signed with the same key.
  if (payload->id != kind.id || payload->version != kind.version)
    return std::unexpected(PcsError::invalid(kind.wrong_id));
  // The window comes last, so "expired" is reported only for a document that is otherwise the
  // right one and correctly signed.
  if (auto r = check_window(payload->issue_date, payload->next_update, now, kind.window); !r)
    return std::unexpected(r.error());
  return std::move(*payload);
}

}  // namespace

// signer is taken as given: its dates, issuer and revocation are not looked at here. Callers
// should pass the front certificate of a chain that load_issuer_chain returned. The same goes for
// verify_qe_identity_document.
std::expected<TcbInfoPayload, PcsError> verify_tcb_info_document(std::string_view json,
                                                                 const x509::Certificate& signer, uint64_t now) {
  return verify_signed_document(json, signer, now, kTcbInfoDocument, parse_tcb_info_doc, parse_tcb_info_payload);
}

std::expected<QeIdentityPayload, PcsError> verify_qe_identity_document(std::string_view json,
                                                                       const x509::Certificate& signer,
                                                                       uint64_t now) {
  return verify_signed_document(json, signer, now, kQeIdentityDocument, parse_qe_identity_doc,
                                parse_qe_identity_payload);
}

}  // namespace pcs

// ---- the bundle ----

std::expected<PcsCollateralBundle, PcsError> PcsCollateralBundle::load_from_dir(const std::string& dir) {
  // An operator must tell a wrong directory from one missing file, so each
  // failure names what it was reading and where.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected(PcsError::io(str_cat("collateral directory ", dir, ": ", os_error_text(errno))));
  // stat succeeded, so errno says nothing about this case and the reason is supplied as ENOTDIR.
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(PcsError::io(str_cat("collateral directory ", dir, ": ", os_error_text(ENOTDIR))));
  PcsCollateralBundle b;
  // dst holds pointers to b's own members, and entry i must be the one stored in kFileNames[i].
  // save_to_dir_atomic relies on the same pairing, so fields() and kFileNames must keep one order.
  auto dst = b.fields();
  for (size_t i = 0; i < kFileNames.size(); ++i) {
    const std::string path = (std::filesystem::path(dir) / kFileNames[i]).string();
    // The size cap bounds what an oversized file can take in memory. The first file that cannot be
    // read ends the load, so a partly filled bundle is never returned.
    auto data = read_file_up_to(path, kMaxCollateralFileBytes);
    if (!data)
      return std::unexpected(PcsError::io(str_cat(kFileNames[i], " at ", path, ": ", data.error().to_string())));
    *dst[i] = std::move(*data);
  }
  return b;
}

// The atomic write is per file, not for the set: the loop stops at the first failure, and the
// files before it have already been written.
std::expected<void, std::string> PcsCollateralBundle::save_to_dir_atomic(const std::string& dir) const {
  std::error_code ec;
  // The error_code overload reports failure without throwing. A directory that already exists is
  // not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(str_cat(ec.message(), " (os error ", ec.value(), ")"));
  auto src = fields();
  for (size_t i = 0; i < kFileNames.size(); ++i) {
    auto r = write_file_atomic((std::filesystem::path(dir) / kFileNames[i]).string(), *src[i]);
    if (!r) return r;
  }
  return {};
}

// Judges the bundle at the instant now, so one that passes can fail later without any change to
// it. Without expected_fmspc the FMSPC comparison is skipped and the rest still runs. Success
// returns no data; the verified payloads are dropped at the end.
std::expected<void, PcsError> PcsCollateralBundle::validate_standalone(std::string_view trusted_root_pem,
                                                                       std::optional<std::string_view> expected_fmspc,
                                                                       uint64_t now) const {
  x509::ParseMemo memo;
  auto root = x509::Certificate::from_pem(trusted_root_pem);
  if (!root) return std::unexpected(PcsError::invalid("invalid trusted root CA PEM"));
  auto root_crl = pcs::decode_root_ca_crl(root_ca_crl);
  if (!root_crl) return std::unexpected(root_crl.error());
  // The root issues this CRL itself, so it stands as the issuer here. The check must pass before
  // root_crl is handed to the three load_issuer_chain calls, which rely on it without checking it
  // again.
  if (auto r = pcs::verify_crl_against_issuer(*root_crl, *root, now, pcs_label::kRootCaCrl); !r) return r;
  auto crl_chain = pcs::load_issuer_chain(pck_crl_issuer_chain, *root, *root_crl, now, pcs_label::kPckCrlIssuerChain);
  if (!crl_chain) return std::unexpected(crl_chain.error());
  auto pck_crl = pcs::decode_pck_platform_crl(pck_platform_crl);
  if (!pck_crl) return std::unexpected(pck_crl.error());
  // Checks the issuer name, dates and signature of the platform CRL. No certificate is looked up
  // in it here.
  if (auto r = pcs::verify_crl_against_issuer(*pck_crl, crl_chain->front(), now, pcs_label::kPckPlatformCrl); !r)
    return r;
  auto tcb_chain = pcs::load_issuer_chain(tcb_info_issuer_chain, *root, *root_crl, now, pcs_label::kTcbInfoIssuerChain);
  if (!tcb_chain) return std::unexpected(tcb_chain.error());
  auto tcb = pcs::verify_tcb_info_document(tcb_info_json, tcb_chain->front(), now);
  if (!tcb) return std::unexpected(tcb.error());
  // Compares against the FMSPC from the signed payload. Case is ignored because hex digits may be
  // written either way: 00a0 and 00A0 are the same value.
  if (expected_fmspc && !equals_ignore_ascii_case(tcb->fmspc, *expected_fmspc))
    return std::unexpected(PcsError::invalid("fetched TCB Info FMSPC does not match requested FMSPC"));
  // QE Identity is checked with the signer from its own chain, so the two documents need not share
  // one.
  auto qe_chain =
      pcs::load_issuer_chain(qe_identity_issuer_chain, *root, *root_crl, now, pcs_label::kQeIdentityIssuerChain);
  if (!qe_chain) return std::unexpected(qe_chain.error());
  auto qe = pcs::verify_qe_identity_document(qe_identity_json, qe_chain->front(), now);
  if (!qe) return std::unexpected(qe.error());
  return {};
}

// Reads the FMSPC without checking any signature, so the value is only what the file claims until
// validate_standalone has passed. The decoded bytes serve to prove that the text is 12 hex digits
// and are then dropped; the text itself is returned in its original letter case, so compare it
// ignoring case.
std::expected<std::string, PcsError> PcsCollateralBundle::fmspc_hex() const {
  auto doc = pcs::parse_tcb_info_doc(tcb_info_json);
  if (!doc) return std::unexpected(PcsError::invalid("malformed tdx_tcb_info.json"));
  auto bytes = pcs::decode_hex_vec(doc->tcb_info.fmspc);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 6) return std::unexpected(PcsError::invalid("TCB Info FMSPC is not 6 bytes"));
  return doc->tcb_info.fmspc;
}

}  // namespace vy
