/*
 * Builds a small TDX certificate hierarchy, its signed collateral and quotes that chain to it,
 * writing the DER, JSON and quote bytes by hand. Keys are named by label, and world_key derives a
 * key from a label and a seed, so separate steps that use one label agree on the key. The TdxWorld
 * constructor encodes the certificates and collateral once from the config; quote() then signs on
 * request with the attestation and PCK leaf keys. Spec fields can bend single parts of the output,
 * either before signing, which keeps the signature valid, or after it, which breaks it.
 */
#include "vy_tdx_sim/tdx_world.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "base/hash.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/str.h"
#include "base/der.h"
#include "base/der_writer.h"
#include "vy_verify_witness/tsm_attest/tdx_quote.h"

namespace vy::tdx_sim {

namespace {

std::string rfc3339(int64_t t) {
  // Reuse the DER time text: GeneralizedTime digits give the fields.
  Bytes g = derw::time(t);
  // Skips the DER tag and the one-byte length, leaving only the digits and the final Z.
  std::string s(g.begin() + 2, g.end());
  // Thirteen characters mean UTCTime with a two-digit year: 50 to 99 belong to 19xx, 00 to 49 to
  // 20xx. So "240313000000Z" becomes "20240313000000Z", and the fixed offsets below fit both
  // forms.
  if (s.size() == 13) s = (std::stoi(s.substr(0, 2)) >= 50 ? "19" : "20") + s;
  return str_cat(s.substr(0, 4), "-", s.substr(4, 2), "-", s.substr(6, 2), "T", s.substr(8, 2), ":", s.substr(10, 2),
                 ":", s.substr(12, 2), "Z");
}

Bytes uncompressed_point(const p256::PublicKey& key) {
  auto u = key.uncompressed();
  return Bytes(u.begin(), u.end());
}

// cn_tag sets the ASN.1 string type of the common name alone. 0x0c is UTF8String; another tag
// gives the same text in different DER bytes, which matters to a reader that compares names byte
// by byte.
Bytes name(std::string_view cn, uint8_t cn_tag = 0x0c) {
  return derw::seq({derw::set({derw::seq({derw::oid("2.5.4.6"), derw::printable("US")})}),
                    derw::set({derw::seq({derw::oid("2.5.4.10"), derw::utf8("Vy Test")})}),
                    derw::set({derw::seq({derw::oid("2.5.4.3"), derw::tlv(cn_tag, as_bytes(cn))})})});
}

// Used both inside the signed part and beside the signature, because X.509 requires the two
// algorithm fields to be equal.
const Bytes& ecdsa_sha256_alg() {
  static const Bytes alg = derw::seq({derw::oid("1.2.840.10045.4.3.2")});
  return alg;
}

// The two kinds of damage differ. Garbage is a SEQUENCE header that promises three bytes with only
// two following, so it does not parse. Corrupt signs the message with one extra zero byte, so the
// signature is well-formed DER but does not verify over tbs.
Bytes signature_bits(const p256::SigningKey& key, ByteView tbs, bool corrupt, bool garbage) {
  if (garbage) return derw::bit_string(Bytes{0x30, 0x03, 0x02, 0x01});
  Bytes msg(tbs.begin(), tbs.end());
  if (corrupt) msg.push_back(0x00);
  auto sig = key.sign(msg).value();
  return derw::bit_string(p256::sig_to_der(sig).value());
}

Bytes ext(std::string_view oid, bool critical, ByteView value) {
  // The critical flag is written only when true, since DER leaves out a field that equals its
  // default of FALSE.
  if (critical) return derw::seq({derw::oid(oid), derw::boolean(true), derw::octet_string(value)});
  return derw::seq({derw::oid(oid), derw::octet_string(value)});
}

Bytes sgx_extension_value(const SgxExtensionSpec& s) {
  // A raw value replaces the whole extension, and all the other fields of the spec are then
  // ignored.
  if (s.raw_value) return *s.raw_value;
  const std::string base = "1.2.840.113741.1.13.1";
  std::vector<Bytes> items;
  items.push_back(derw::seq({derw::oid(base + ".1"), derw::octet_string(Bytes(16, 0xab))}));  // PPID
  std::vector<Bytes> tcb;
  // Array index i goes under OID arc i + 1, so the components take arcs 1 to 16, ahead of PCESVN
  // at 17. A count below 16 drops the later components here, while arc 18 still carries the full
  // array.
  for (size_t i = 0; i < s.tcb_component_count && i < 16; ++i)
    tcb.push_back(derw::seq({derw::oid(str_cat(base, ".2.", i + 1)), derw::integer(s.sgx_tcb_components[i])}));
  if (s.with_pcesvn) tcb.push_back(derw::seq({derw::oid(base + ".2.17"), derw::integer(s.pcesvn)}));
  tcb.push_back(derw::seq({derw::oid(base + ".2.18"), derw::octet_string(s.sgx_tcb_components)}));
  items.push_back(derw::seq({derw::oid(base + ".2"), derw::seq_of(tcb)}));
  if (s.with_pceid) items.push_back(derw::seq({derw::oid(base + ".3"), derw::octet_string(s.pceid)}));
  if (s.with_fmspc) {
    Bytes f(s.fmspc.begin(), s.fmspc.end());
    // A length below the FMSPC's own size cuts it and a longer one pads it with zeros, which gives
    // a field of the wrong size on request.
    f.resize(s.fmspc_len, 0);
    items.push_back(derw::seq({derw::oid(base + ".4"), derw::octet_string(f)}));
  }
  items.push_back(derw::seq({derw::oid(base + ".5"), derw::tlv(0x0a, Bytes{0})}));  // SGX type
  return derw::seq_of(items);
}

std::string svn_array(const std::vector<uint8_t>& svns, bool sgx) {
  std::string out = "[";
  for (size_t i = 0; i < svns.size(); ++i) {
    if (i) out += ",";
    out += str_cat("{\"svn\":", svns[i]);
    if (sgx) out += ",\"category\":\"BIOS\",\"type\":\"Early Microcode Update\"";
    out += "}";
  }
  return out + "]";
}

std::string isvsvn_levels(const std::vector<std::pair<uint16_t, std::string>>& levels) {
  std::string out = "[";
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ",";
    out += str_cat("{\"tcb\":{\"isvsvn\":", levels[i].first, "},\"tcbDate\":\"2024-03-13T00:00:00Z\",\"tcbStatus\":\"",
                   levels[i].second, "\",\"advisoryIDs\":[\"INTEL-SA-00001\"]}");
  }
  return out + "]";
}

// The signature covers the exact payload text, so that text is spliced in as it stands and never
// formatted again. The after hook runs once the signature is made: its edits reach the document
// but not the signature. The signature is written as hex of the raw form, not as DER as in
// signature_bits.
std::string signed_document(std::string_view key, std::string payload, const p256::SigningKey& signer, bool corrupt,
                            const std::function<void(std::string&)>& after) {
  auto sig = signer.sign(as_bytes(payload)).value();
  if (corrupt) sig[10] ^= 0x01;
  if (after) after(payload);
  return str_cat("{\"", key, "\":", payload, ",\"signature\":\"", encode_hex(sig), "\"}");
}

// Strings from the spec are inserted without JSON escaping, so a quote or backslash in one changes
// the structure of the document.
std::string tcb_info_payload(const TcbInfoSpec& s) {
  std::string out = str_cat("{\"id\":\"", s.id, "\",\"version\":", s.version, ",\"issueDate\":\"", rfc3339(s.issue_date),
                            "\",\"nextUpdate\":\"", rfc3339(s.next_update), "\",\"fmspc\":\"", s.fmspc,
                            "\",\"pceId\":\"", s.pce_id, "\",\"tcbType\":0,\"tcbEvaluationDataNumber\":17",
                            ",\"tdxModule\":{\"mrsigner\":\"", s.module_mrsigner, "\",\"attributes\":\"",
                            s.module_attributes, "\",\"attributesMask\":\"", s.module_attributes_mask, "\"}");
  // An unset list leaves the key out altogether, while a set but empty list writes an empty array.
  if (s.module_identities) {
    out += ",\"tdxModuleIdentities\":[";
    for (size_t i = 0; i < s.module_identities->size(); ++i) {
      const auto& m = (*s.module_identities)[i];
      if (i) out += ",";
      out += str_cat("{\"id\":\"", m.id, "\",\"mrsigner\":\"", m.mrsigner, "\",\"attributes\":\"", m.attributes,
                     "\",\"attributesMask\":\"", m.attributes_mask, "\",\"tcbLevels\":", isvsvn_levels(m.levels), "}");
    }
    out += "]";
  }
  out += ",\"tcbLevels\":[";
  for (size_t i = 0; i < s.levels.size(); ++i) {
    const auto& l = s.levels[i];
    if (i) out += ",";
    out += str_cat("{\"tcb\":{\"sgxtcbcomponents\":", svn_array(l.sgx, true), ",\"pcesvn\":", l.pcesvn,
                   ",\"tdxtcbcomponents\":", svn_array(l.tdx, false),
                   "},\"tcbDate\":\"2024-03-13T00:00:00Z\",\"tcbStatus\":\"", l.status, "\"}");
  }
  return out + "]}";
}

std::string qe_identity_payload(const QeIdentitySpec& s) {
  return str_cat("{\"id\":\"", s.id, "\",\"version\":", s.version, ",\"issueDate\":\"", rfc3339(s.issue_date),
                 "\",\"nextUpdate\":\"", rfc3339(s.next_update), "\",\"tcbEvaluationDataNumber\":17",
                 ",\"miscselect\":\"", s.miscselect, "\",\"miscselectMask\":\"", s.miscselect_mask,
                 "\",\"attributes\":\"", s.attributes, "\",\"attributesMask\":\"", s.attributes_mask,
                 "\",\"mrsigner\":\"", s.mrsigner, "\",\"isvprodid\":", s.isvprodid,
                 ",\"tcbLevels\":", isvsvn_levels(s.levels), "}");
}

// The issuer name must equal the subject of the signing CA for the list to be matched to it; the
// spec can override the name without changing the signing key. The leading integer 1 means CRL
// version 2, which the extensions at the end need.
Bytes make_crl(const CrlSpec& s, const std::string& issuer_cn, const p256::SigningKey& signer) {
  std::vector<Bytes> tbs = {derw::integer(1), ecdsa_sha256_alg(),
                            name(s.issuer_cn.value_or(issuer_cn), s.issuer_cn_tag), derw::time(s.this_update)};
  if (s.with_next_update) tbs.push_back(derw::time(s.next_update));
  // X.509 wants the revoked list left out when there are no entries, not present and empty.
  if (!s.revoked_serials.empty()) {
    std::vector<Bytes> entries;
    for (uint64_t serial : s.revoked_serials)
      entries.push_back(derw::seq({derw::integer(serial), derw::time(s.this_update - 86400)}));
    tbs.push_back(derw::seq_of(entries));
  }
  // The one extension is the CRL number, always 1, wrapped in the explicit tag 0 that CRLs use for
  // extensions.
  tbs.push_back(derw::explicit_tag(0, derw::seq({derw::seq({derw::oid("2.5.29.20"), derw::octet_string(derw::integer(1))})})));
  Bytes tbs_der = derw::seq_of(tbs);
  return derw::seq({tbs_der, ecdsa_sha256_alg(), signature_bits(signer, tbs_der, s.corrupt_signature, false)});
}

// Quote integers are little-endian, unlike those in DER: 0x0102 is stored as 02 01.
void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr int64_t kDay = 86400;
constexpr int64_t kYear = 365 * kDay;

}  // namespace

p256::SigningKey world_key(std::string_view label, std::string_view seed) {
  // The seed's length is hashed in front of it so that seed and label cannot run together: seed
  // "a" with label "b/c" gives "1/a/b/c", while seed "a/b" with label "c" gives "3/a/b/c".
  // Changing either text changes every key derived through it.
  auto scalar = seed.empty() ? sha256(as_bytes(str_cat("vy-test/tdx-world/", label)))
                             : sha256(as_bytes(str_cat("vy-tdx-sim/", seed.size(), "/", seed, "/", label)));
  // A hash at or above the group order (odds of about 2^-32 a label) is
  // hashed again, so every label has a key and the historic keys stay.
  while (!p256::scalar_in_range(scalar)) scalar = sha256(scalar);
  auto key = p256::SigningKey::from_scalar(scalar);
  // An in-range scalar is refused only when OpenSSL cannot allocate: a
  // fault, not a result.
  if (!key) throw std::bad_alloc();
  return std::move(*key);
}

// All dates are offsets from now, so the default world is current at that moment and goes stale
// afterwards. The TCB info is the first to pass its next update, after 20 days.
TdxWorldConfig TdxWorldConfig::defaults(uint64_t now) {
  TdxWorldConfig c;
  c.now = now;
  // Signed, because the offsets below are subtracted and may reach before 1970 when now is small.
  const int64_t t = static_cast<int64_t>(now);
  auto cert = [](std::string cn, std::string key, uint64_t serial, int64_t from, int64_t to, CertSpec::Bc bc,
                 std::optional<uint64_t> path_len) {
    CertSpec s;
    s.cn = std::move(cn);
    s.key_label = std::move(key);
    s.serial = serial;
    s.not_before = from;
    s.not_after = to;
    s.basic_constraints = bc;
    s.path_len = path_len;
    return s;
  };
  using Bc = CertSpec::Bc;
  // A path length of 1 lets the root have one CA below it, and the 0 on the platform CA lets that
  // one issue only end certificates. Each validity window lies inside its issuer's.
  c.root = cert("Vy Test SGX Root CA", "root", 0x1001, t - 8 * kYear, t + 25 * kYear, Bc::CaTrue, 1);
  c.pck_platform_ca =
      cert("Vy Test SGX PCK Platform CA", "pck-platform-ca", 0x2002, t - 7 * kYear, t + 8 * kYear, Bc::CaTrue, 0);
  c.pck_leaf = cert("Vy Test SGX PCK Certificate", "pck-leaf", 0x3003, t - kYear, t + 6 * kYear, Bc::CaFalse, {});
  c.pck_leaf.sgx = SgxExtensionSpec{};
  c.tcb_signing =
      cert("Vy Test SGX TCB Signing", "tcb-signing", 0x4004, t - 2 * kYear, t + 5 * kYear, Bc::CaFalse, {});

  c.tcb_info.issue_date = t - 10 * kDay;
  c.tcb_info.next_update = t + 20 * kDay;
  c.tcb_info.module_identities = std::vector<ModuleIdentitySpec>{
      {"TDX_01", std::string(96, '0'), "0000000000000000", "FFFFFFFF00000000", {{4, "UpToDate"}, {2, "OutOfDate"}}},
      {"TDX_03", std::string(96, '0'), "0000000000000000", "FFFFFFFF00000000", {{3, "UpToDate"}}}};
  // Highest level first. The second is lower or equal in every component and in PCESVN, so a
  // search that stops at the first level a platform meets finds the best one.
  c.tcb_info.levels = {
      {{5, 5, 2, 2, 4, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}, {5, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 11, "UpToDate"},
      {{3, 3, 2, 2, 3, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, "OutOfDate"}};

  c.qe_identity.issue_date = t - 5 * kDay;
  c.qe_identity.next_update = t + 25 * kDay;
  c.qe_identity.levels = {{4, "UpToDate"}, {2, "OutOfDate"}};

  c.root_crl.this_update = t - 30 * kDay;
  c.root_crl.next_update = t + 300 * kDay;
  c.pck_crl.this_update = t - 3 * kDay;
  c.pck_crl.next_update = t + 27 * kDay;
  // Neither serial belongs to a certificate above, so the list has entries to parse without
  // revoking anything in the default chain.
  c.pck_crl.revoked_serials = {0x9999, 0x7777};
  return c;
}

// The issuer name and the signing key can be overridden apart from each other, giving a
// certificate that names the right issuer but is signed by another key, or the reverse. The public
// key placed inside comes from the subject's own label.
Bytes TdxWorld::make_certificate(const CertSpec& s, const std::string& issuer_cn,
                                 const std::string& signer_label) const {
  auto subject_key = key(s.key_label);
  auto signer = key(s.signer_key_label.value_or(signer_label));
  std::vector<Bytes> exts;
  // For a non-CA this is an empty SEQUENCE, since the CA flag defaults to FALSE and DER omits
  // defaults. The path length is written only for a CA.
  auto bc_value = [&](bool ca) {
    std::vector<Bytes> parts;
    if (ca) parts.push_back(derw::boolean(true));
    if (ca && s.path_len) parts.push_back(derw::integer(*s.path_len));
    return derw::seq_of(parts);
  };
  switch (s.basic_constraints) {
    case CertSpec::Bc::None:
      break;
    case CertSpec::Bc::CaTrue:
      exts.push_back(ext("2.5.29.19", true, bc_value(true)));
      break;
    case CertSpec::Bc::CaFalse:
      exts.push_back(ext("2.5.29.19", true, bc_value(false)));
      break;
    // The same extension twice, which X.509 forbids even when both copies agree.
    case CertSpec::Bc::Duplicate:
      exts.push_back(ext("2.5.29.19", true, bc_value(true)));
      exts.push_back(ext("2.5.29.19", true, bc_value(true)));
      break;
    case CertSpec::Bc::Malformed:
      // The SEQUENCE header promises three bytes but only two follow, so the extension itself is
      // intact and its value is not.
      exts.push_back(ext("2.5.29.19", true, Bytes{0x30, 0x03, 0x01, 0x01}));
      break;
  }
  if (s.sgx) exts.push_back(ext("1.2.840.113741.1.13.1", false, sgx_extension_value(*s.sgx)));
  Bytes spki = derw::seq({derw::seq({derw::oid("1.2.840.10045.2.1"), derw::oid("1.2.840.10045.3.1.7")}),
                          derw::bit_string(uncompressed_point(subject_key.public_key()))});
  // The version field counts from zero, so 2 means v3, the version that allows extensions.
  std::vector<Bytes> tbs = {derw::explicit_tag(0, derw::integer(2)),
                            derw::integer(s.serial),
                            ecdsa_sha256_alg(),
                            name(s.issuer_cn.value_or(issuer_cn)),
                            derw::seq({derw::time(s.not_before), derw::time(s.not_after)}),
                            name(s.cn),
                            spki};
  // Left out when empty, because X.509 does not allow an extension list with no entries.
  if (!exts.empty()) tbs.push_back(derw::explicit_tag(3, derw::seq_of(exts)));
  // Encoded once and used both for signing and for the output, so the signature matches the bytes
  // a reader sees.
  Bytes tbs_der = derw::seq_of(tbs);
  return derw::seq(
      {tbs_der, ecdsa_sha256_alg(), signature_bits(signer, tbs_der, s.corrupt_signature, s.garbage_signature)});
}

// Each three bytes become four characters, with "=" in place of the missing ones. Four bytes give
// eight characters: the last byte fills two and "==" completes the group. Lines are cut at 64
// characters, and empty input gives just the two marker lines.
std::string TdxWorld::der_to_pem(ByteView der, std::string_view label) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t v = der[i] << 16;
    if (i + 1 < der.size()) v |= der[i + 1] << 8;
    if (i + 2 < der.size()) v |= der[i + 2];
    b64 += kB64[(v >> 18) & 63];
    b64 += kB64[(v >> 12) & 63];
    b64 += i + 1 < der.size() ? kB64[(v >> 6) & 63] : '=';
    b64 += i + 2 < der.size() ? kB64[v & 63] : '=';
  }
  std::string out = str_cat("-----BEGIN ", label, "-----\n");
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + str_cat("-----END ", label, "-----\n");
}

TdxWorld::TdxWorld(TdxWorldConfig config) : config_(std::move(config)) {
  // Read from the member, as the parameter has been moved from by now.
  const auto& c = config_;
  root_pem_ = der_to_pem(make_certificate(c.root, c.root.cn, c.root.key_label), "CERTIFICATE");
  pck_ca_pem_ = der_to_pem(make_certificate(c.pck_platform_ca, c.root.cn, c.root.key_label), "CERTIFICATE");
  leaf_pem_ = der_to_pem(make_certificate(c.pck_leaf, c.pck_platform_ca.cn, c.pck_platform_ca.key_label), "CERTIFICATE");
  tcb_signing_pem_ = der_to_pem(make_certificate(c.tcb_signing, c.root.cn, c.root.key_label), "CERTIFICATE");

  auto tcb_key = key(c.tcb_signing.key_label);
  // Both JSON documents are signed with the TCB signing key, so both carry the same issuer chain,
  // signer first and root last. The PEM strings joined into these chains must have been built
  // above.
  bundle_.tcb_info_json = signed_document("tcbInfo", tcb_info_payload(c.tcb_info), tcb_key,
                                          c.tcb_info.corrupt_signature, c.tcb_info.after_signing);
  bundle_.tcb_info_issuer_chain = tcb_signing_pem_ + root_pem_;
  bundle_.qe_identity_json = signed_document("enclaveIdentity", qe_identity_payload(c.qe_identity), tcb_key,
                                             c.qe_identity.corrupt_signature, c.qe_identity.after_signing);
  bundle_.qe_identity_issuer_chain = tcb_signing_pem_ + root_pem_;
  bundle_.pck_platform_crl =
      der_to_pem(make_crl(c.pck_crl, c.pck_platform_ca.cn, key(c.pck_platform_ca.key_label)), c.pck_crl.pem_label);
  bundle_.pck_crl_issuer_chain = pck_ca_pem_ + root_pem_;
  // The root's list is kept as raw DER bytes, while the PCK list above is wrapped in PEM.
  Bytes root_crl = make_crl(c.root_crl, c.root.cn, key(c.root.key_label));
  bundle_.root_ca_crl.assign(root_crl.begin(), root_crl.end());
}

// Appends the header, the body, and then a length with the signature data. The order of the
// appends is the layout, so moving one shifts every later field. Up to the signing of q, it holds
// exactly the bytes the quote signature covers.
Bytes TdxWorld::quote(const QuoteSpec& s) const {
  Bytes q;
  put_u16(q, s.version);
  put_u16(q, s.attestation_key_type);
  put_u32(q, s.tee_type);
  put_u32(q, 0);
  const auto vendor = s.qe_vendor_id.value_or(kIntelQeVendorId);
  append(q, vendor);
  append(q, Bytes(20, 0x0d));  // user data
  size_t body_size = 584;
  // Version 5 puts a type and a size in front of the body. Type 3 is 64 bytes longer than the
  // others, 648 against 584, and those bytes are added after the report data. Any other type value
  // is still written as given, with the 584-byte body.
  if (s.version == 5) {
    body_size = s.v5_body_type == 3 ? 648 : 584;
    put_u16(q, s.v5_body_type);
    put_u32(q, static_cast<uint32_t>(body_size));
  }
  append(q, s.tee_tcb_svn);
  append(q, Bytes(48, 0x11));  // MRSEAM
  append(q, s.mrsignerseam);
  append(q, s.seam_attributes);
  append(q, u64_le(s.td_attributes));
  append(q, u64_le(0x0000000000061be7));  // XFAM
  append(q, s.mrtd);
  append(q, Bytes(144, 0));  // MRCONFIGID, MROWNER, MROWNERCONFIG
  for (const auto& r : s.rtmr) append(q, r);
  append(q, s.report_data);
  if (body_size == 648) append(q, Bytes(64, 0x22));

  auto att_key = key(s.attestation_key_label);
  Bytes att_xy = uncompressed_point(att_key.public_key());
  // Drops the leading 0x04 that marks an uncompressed point, leaving the 64 bytes of X and Y that
  // the quote stores.
  att_xy.erase(att_xy.begin());

  // QE report (an SGX report body).
  Bytes report(384, 0);
  // Fields are written at their fixed offsets in the 384-byte SGX report: MISCSELECT at 16,
  // attributes at 48, MRSIGNER at 128, product ID at 256, SVN at 258 and report data at 320. The
  // rest stays zero.
  for (int i = 0; i < 4; ++i) report[16 + i] = static_cast<uint8_t>(s.qe_miscselect >> (8 * i));
  std::copy(s.qe_attributes.begin(), s.qe_attributes.end(), report.begin() + 48);
  ByteArray<32> mrsigner{};
  if (s.qe_mrsigner) {
    mrsigner = *s.qe_mrsigner;
  } else {
    // By default the signer is the one named in the QE identity, so quote and collateral agree. If
    // that text does not decode to 32 bytes, the field stays zero.
    auto m = decode_hex_vec(config_.qe_identity.mrsigner);
    if (m && m->size() == 32) std::copy(m->begin(), m->end(), mrsigner.begin());
  }
  std::copy(mrsigner.begin(), mrsigner.end(), report.begin() + 128);
  report[256] = static_cast<uint8_t>(s.qe_isvprodid);
  report[257] = static_cast<uint8_t>(s.qe_isvprodid >> 8);
  report[258] = static_cast<uint8_t>(s.qe_isvsvn);
  report[259] = static_cast<uint8_t>(s.qe_isvsvn >> 8);
  // This hash of the attestation key and the auth data ties the key to the report that the PCK key
  // signs. It fills the first half of the 64-byte report data; the second half is zero unless the
  // spec sets its last byte.
  auto binding = sha256_parts({att_xy, s.auth_data});
  if (s.break_qe_binding) binding[0] ^= 0x01;
  std::copy(binding.begin(), binding.end(), report.begin() + 320);
  if (s.qe_report_data_tail_nonzero) report[383] = 1;
  // Signed only after every report field is in place, with the key whose certificate heads the
  // default chain. The bit flip comes after signing, so the report itself stays as it was.
  auto qe_sig = key(config_.pck_leaf.key_label).sign(report).value();
  if (s.corrupt_qe_report_signature) qe_sig[40] ^= 0x01;

  const std::string pem = s.pck_chain_pem.value_or(pck_chain_pem());
  Bytes cert_data;
  append(cert_data, report);
  append(cert_data, qe_sig);
  // The length field has 16 bits, so auth_data must not exceed 65535 bytes for the two to match.
  put_u16(cert_data, static_cast<uint16_t>(s.auth_data.size()));
  append(cert_data, s.auth_data);
  put_u16(cert_data, s.inner_cert_type);
  put_u32(cert_data, static_cast<uint32_t>(pem.size()));
  append(cert_data, as_bytes(pem));

  // Must come before the signature length and data are appended, because the signature covers the
  // header and body only.
  auto quote_sig = att_key.sign(q).value();
  if (s.corrupt_quote_signature) quote_sig[5] ^= 0x01;
  Bytes sig_data;
  append(sig_data, quote_sig);
  append(sig_data, att_xy);
  put_u16(sig_data, s.cert_data_type);
  // The QE report, its signature, the auth data and the PEM chain are nested as one block, so this
  // size spans them all.
  put_u32(sig_data, static_cast<uint32_t>(cert_data.size()));
  append(sig_data, cert_data);

  put_u32(q, static_cast<uint32_t>(sig_data.size()));
  append(q, sig_data);
  // Added after the length was written, so these bytes lie outside the counted signature data.
  append(q, s.trailing);
  return q;
}

Bytes TdxWorld::quote_with_report_data(const ByteArray<64>& report_data) const {
  QuoteSpec s;
  s.report_data = report_data;
  return quote(s);
}

std::expected<TdxWorld::Written, std::string> TdxWorld::write_to(const std::string& dir) const {
  Written w;
  w.collateral_dir = (std::filesystem::path(dir) / "collateral").string();
  w.root_pem_path = (std::filesystem::path(dir) / "root_ca.pem").string();
  // The collateral goes first. If writing the root then fails, the new collateral stays on disk
  // beside whatever root was there before.
  auto r = bundle_.save_to_dir_atomic(w.collateral_dir);
  if (!r) return std::unexpected("cannot write collateral: " + r.error());
  if (auto written = write_file_atomic(w.root_pem_path, root_pem_); !written)
    return std::unexpected("cannot write " + w.root_pem_path + ": " + written.error());
  return w;
}

}  // namespace vy::tdx_sim
