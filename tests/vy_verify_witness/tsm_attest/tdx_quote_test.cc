// Quote layout and the cryptographic chain, check by check, on the
// synthetic world.
#include <gtest/gtest.h>

#include <functional>

#include "support/tdx_world.h"
#include "vy_verify_witness/tsm_attest/tdx_quote.h"

namespace vy {
namespace {

using testing::CertSpec;
using testing::QuoteSpec;
using testing::TdxWorld;
using testing::TdxWorldConfig;

// Builds TDX quotes from a synthetic certificate world, damages one thing at a time, and compares
// the resulting error text with the exact message expected. The parser tests cover length, TEE
// type, version and body layout, while the verification tests go on through report data,
// signatures, QE binding, certificate chain and the debug attribute. Because a check can hide the
// ones after it, several inputs carry two faults so that the message shows which check ran first.
// The same report data pattern goes into the quotes and the verifier, so a mismatch has to come
// from a deliberate edit. Bytes run 1, 8, 15 and wrap modulo 256, ending at 186 for index 63.
ByteArray<64> test_report_data() {
  ByteArray<64> rd{};
  for (size_t i = 0; i < rd.size(); ++i) rd[i] = static_cast<uint8_t>(i * 7 + 1);
  return rd;
}

// Overwrites n bytes in place, lowest byte first, and never grows the buffer, so q must already
// reach at + n. Writing 648 (0x288) in four bytes gives 88 02 00 00.
void put_le(Bytes& q, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) q[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The result is 32 bits wide, so n may be at most 4. The cast before the shift keeps a top byte of
// 0x80 or more from being shifted into the sign bit of an int.
uint32_t get_le(const Bytes& q, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{q[at + i]} << (8 * i);
  return v;
}

// Reduces success and failure to one string so that a table can hold either. The default rd equals
// what the tests put in QuoteSpec, so a caller that leaves it out expects the report data check to
// pass.
std::string crypto_outcome(const Bytes& quote, const std::string& root, uint64_t now,
                           const ByteArray<64>& rd = test_report_data()) {
  auto r = verify_tdx_quote_cryptographic_at(quote, rd, root, now);
  return r ? "ok" : r.error().to_string();
}

TEST(TdxQuoteParse, LayoutChecksInOrder) {
  TdxWorld world;
  QuoteSpec base;
  base.report_data = test_report_data();
  const Bytes v4 = world.quote(base);
  // Gives a zeroed quote with only the version (offset 0) and TEE type (offset 4) set. That is
  // enough to reach a chosen layout check without building any signatures.
  auto header_only = [](uint16_t version, uint32_t tee, size_t len) {
    Bytes q(len, 0);
    put_le(q, 0, version, 2);
    put_le(q, 4, tee, 4);
    return q;
  };
  struct Case {
    const char* name;
    Bytes quote;
    std::string expected;
  };
  // In version 5 the body type sits at offset 48, the body size at offset 50 and the body itself
  // starts at 54. Type 2 goes with 584 bytes and type 3 with 648, so this quote and the next one
  // swap the sizes to show that the pair is checked together.
  Bytes v5_bad1 = header_only(5, 0x81, 800);
  put_le(v5_bad1, 48, 3, 2);
  put_le(v5_bad1, 50, 584, 4);
  Bytes v5_bad2 = header_only(5, 0x81, 800);
  put_le(v5_bad2, 48, 2, 2);
  put_le(v5_bad2, 50, 648, 4);
  // One byte less than the 54 + 648 = 702 bytes that the header and a type 3 body need.
  Bytes v5_short = header_only(5, 0x81, 54 + 648 - 1);
  put_le(v5_short, 48, 3, 2);
  put_le(v5_short, 50, 648, 4);
  // Ends exactly where the body ends. It still parses, which shows that parsing alone does not ask
  // for signature data.
  Bytes v5_exact = header_only(5, 0x81, 54 + 648);
  put_le(v5_exact, 48, 3, 2);
  put_le(v5_exact, 50, 648, 4);
  const std::string p = "invalid TDX quote: ";
  // The length rows with TEE type 0 carry two possible faults. At 631 bytes the length error wins,
  // and at 632 or 65536 bytes the TEE type error appears, which proves that both bounds are
  // inclusive and are tested first.
  const std::vector<Case> cases = {
      {"631 bytes, before the TEE type", header_only(4, 0, 631), p + "quote length out of bounds"},
      {"65537 bytes", header_only(4, 0x81, 65537), p + "quote length out of bounds"},
      {"632 bytes pass the length check", header_only(4, 0, 632), p + "tee_type is not Intel TDX (0x81)"},
      {"65536 bytes pass the length check", header_only(4, 0, 65536), p + "tee_type is not Intel TDX (0x81)"},
      {"version 3", header_only(3, 0x81, 1000), p + "unsupported TDX quote version (expected 4 or 5)"},
      {"v5 type 3 size 584", v5_bad1, p + "unsupported TDX v5 body type/size"},
      {"v5 type 2 size 648", v5_bad2, p + "unsupported TDX v5 body type/size"},
      {"v5 short body", v5_short, p + "truncated TDX v5 report body"},
      {"v5 exact body", v5_exact, "parsed"},
      {"v4 world quote", v4, "parsed"},
  };
  for (const auto& c : cases) {
    auto r = parse_tdx_quote(c.quote);
    EXPECT_EQ(r ? std::string("parsed") : r.error().to_string(), c.expected) << c.name;
  }
}

TEST(TdxQuoteParse, FieldsOfV4AndV5) {
  TdxWorld world;
  // The third value is where the signed part ends: 48 + 584 = 632 for version 4, 54 + 584 = 638
  // for version 5 type 2, and 54 + 648 = 702 for type 3.
  for (auto [version, type, d] : {std::tuple<uint16_t, uint16_t, uint64_t>{4, 2, 632}, {5, 2, 638}, {5, 3, 702}}) {
    QuoteSpec s;
    s.version = version;
    s.v5_body_type = type;
    s.report_data = test_report_data();
    s.mrtd.fill(0x31);
    // A different fill for each register, 0x40 to 0x43, so swapped or repeated RTMR offsets would
    // show up.
    for (size_t i = 0; i < 4; ++i) s.rtmr[i].fill(static_cast<uint8_t>(0x40 + i));
    // The set bit is bit 36, which would be lost if the attributes were read as a 32-bit value.
    s.td_attributes = 0x0000001000000000;
    auto q = parse_tdx_quote(world.quote(s));
    // Stops here on failure, since the lines below dereference q.
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->version, version);
    EXPECT_EQ(q->signed_len, d);
    EXPECT_EQ(q->tee_type, 0x81u);
    EXPECT_EQ(q->attestation_key_type, 2);
    EXPECT_EQ(q->qe_vendor_id, kIntelQeVendorId);
    EXPECT_EQ(q->report_data, s.report_data);
    EXPECT_EQ(q->mrtd, s.mrtd);
    EXPECT_EQ(q->rtmr, s.rtmr);
    EXPECT_EQ(q->td_attributes, s.td_attributes);
  }
}

// The three hooks act at different stages. config changes the certificates before the world is
// built, spec changes the quote before it is generated, and bytes edits the finished quote without
// signing it again. A fault that must survive up to a late check therefore belongs in config or
// spec, unless the edited bytes lie outside what the earlier signatures cover.
struct ChainCase {
  const char* name;
  std::function<void(TdxWorldConfig&)> config;
  std::function<void(QuoteSpec&)> spec;
  std::function<void(Bytes&, size_t d)> bytes;  // d: offset of the signature data
  std::string expected;
};

TEST(TdxQuoteVerify, EveryCheckInOrder) {
  const std::string iq = "invalid TDX quote: ";
  const std::string sig = "TDX ECDSA-P256 signature failed: ";
  const std::string pck = "TDX PCK certificate chain failed: ";
  // No-op hooks keep each row to the one stage it changes. They must be callable, because the loop
  // invokes all three hooks without testing them.
  auto none_c = [](TdxWorldConfig&) {};
  auto none_s = [](QuoteSpec&) {};
  auto none_b = [](Bytes&, size_t) {};
  // Offsets inside the signature data (from d).
  constexpr size_t kS = 0, kQuoteSig = 4, kAttKey = 68, kC = 134, kQeSig = 522,
                   kA = 586;
  // S counts what follows its own four bytes: a 64-byte signature, a 64-byte key, a 2-byte type
  // and the 4-byte C, hence the minimum of 134. C covers the 384-byte QE report, its 64-byte
  // signature and the 2-byte A, so 449 is one short of 450. The A bytes of auth data and a 6-byte
  // inner header follow, which gives the A + 456 limit. Rows follow roughly the order of the
  // checks, and each expected message names the first check that fails.
  const std::vector<ChainCase> cases = {
      {"valid", none_c, none_s, none_b, "ok"},
      {"report data differs, no signature data at all", none_c, none_s,
       [](Bytes& q, size_t d) {
         // Cutting at d removes S and everything after it. The report data message still comes
         // back, so that comparison runs before the signature data is looked at.
         q.resize(d);
         // The byte at d - 1 is the last byte of the body and of REPORTDATA, so this changes the
         // binding and nothing else in the body.
         q[d - 1] ^= 1;
       },
       "TDX REPORTDATA does not match expected anchor binding"},
      {"attestation key type 3", none_c, [](QuoteSpec& s) { s.attestation_key_type = 3; }, none_b,
       iq + "unsupported attestation key type (expected ECDSA-P256)"},
      {"QE vendor", none_c, [](QuoteSpec& s) { s.qe_vendor_id = ByteArray<16>{1}; }, none_b,
       iq + "unexpected QE vendor ID"},
      {"no signature data length", none_c, none_s, [](Bytes& q, size_t d) { q.resize(d + 3); },
       iq + "missing quote signature data length"},
      {"S = 133", none_c, none_s, [](Bytes& q, size_t d) { put_le(q, d + kS, 133, 4); },
       iq + "truncated quote signature data"},
      {"S = 134 passes", none_c, none_s,
       [](Bytes& q, size_t d) {
         // 134 is the smallest S that gets past its own check. The quote signature does not cover
         // S, so verification carries on until C, which still has its original value, no longer
         // fits inside S.
         put_le(q, d + kS, 134, 4);
         // Trims the quote to match the new S: four bytes for the field itself and 134 for what it
         // counts.
         q.resize(d + 4 + 134);
       },
       iq + "truncated QE Report Certification Data"},
      {"S beyond the quote", none_c, none_s,
       [](Bytes& q, size_t d) { put_le(q, d + kS, get_le(q, d + kS, 4) + 1, 4); },
       iq + "truncated quote signature data"},
      {"quote signature r = 0", none_c, none_s,
       [](Bytes& q, size_t d) { std::fill(q.begin() + d + kQuoteSig, q.begin() + d + kQuoteSig + 32, 0); },
       sig + "malformed quote ECDSA signature"},
      {"quote signature s = n", none_c, none_s,
       [](Bytes& q, size_t d) {
         // ECDSA requires r and s to lie between 1 and n - 1. The row above tries zero, and this
         // one tries the first value past the upper end, which must be refused as malformed and
         // not reported as a mismatch.
         static const uint8_t n[32] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63,
                                       0x25, 0x51};
         // s is the second half of the 64-byte signature, so it starts 32 bytes after r.
         std::copy(n, n + 32, q.begin() + d + kQuoteSig + 32);
       },
       sig + "malformed quote ECDSA signature"},
      {"attestation key off the curve", none_c, none_s,
       [](Bytes& q, size_t d) { q[d + kAttKey + 63] ^= 1; }, sig + "invalid P-256 attestation public key"},
      {"quote signature mismatch", none_c, [](QuoteSpec& s) { s.corrupt_quote_signature = true; }, none_b,
       sig + "quote body signature mismatch"},
      {"certification data type 5", none_c, [](QuoteSpec& s) { s.cert_data_type = 5; }, none_b,
       iq + "expected QE Report Certification Data (type 6)"},
      {"C = 449", none_c, none_s, [](Bytes& q, size_t d) { put_le(q, d + kC, 449, 4); },
       iq + "truncated QE Report Certification Data"},
      {"C + 134 above S", none_c, none_s, [](Bytes& q, size_t d) { put_le(q, d + kC, get_le(q, d + kC, 4) + 1, 4); },
       iq + "truncated QE Report Certification Data"},
      {"QE report signature s = 0", none_c, none_s,
       [](Bytes& q, size_t d) { std::fill(q.begin() + d + kQeSig + 32, q.begin() + d + kQeSig + 64, 0); },
       sig + "malformed QE report signature"},
      {"A + 456 above C", none_c, none_s, [](Bytes& q, size_t d) { put_le(q, d + kA, 0xffff, 2); },
       iq + "truncated QE auth data or inner cert header"},
      {"QE binding hash", none_c, [](QuoteSpec& s) { s.break_qe_binding = true; }, none_b,
       sig + "QE report_data does not bind attestation public key + auth data"},
      {"QE binding tail not zero", none_c, [](QuoteSpec& s) { s.qe_report_data_tail_nonzero = true; }, none_b,
       sig + "QE report_data does not bind attestation public key + auth data"},
      {"empty auth data binds too", none_c, [](QuoteSpec& s) { s.auth_data.clear(); }, none_b, "ok"},
      {"inner type 4", none_c, [](QuoteSpec& s) { s.inner_cert_type = 4; }, none_b,
       pck + "expected PCK cert chain (type 5)"},
      {"P beyond C", none_c, none_s,
       [](Bytes& q, size_t d) {
         // The auth data has a variable length, so the position of P has to be worked out from A
         // in the finished quote.
         size_t a = get_le(q, d + kA, 2);
         // A ends at 588, the auth data takes a bytes and the inner type two more, which puts P at
         // d + 590 + a.
         size_t at = d + 590 + a;
         // One more than the bytes present is enough to push the PEM chain past the end of C.
         put_le(q, at, get_le(q, at, 4) + 1, 4);
       },
       pck + "truncated PCK cert chain"},
      {"PEM garbage", none_c, [](QuoteSpec& s) { s.pck_chain_pem = "no certificates in this text at all"; }, none_b,
       pck + "failed to parse PCK PEM chain"},
      {"one certificate", none_c, [](QuoteSpec& s) { s.pck_chain_pem = TdxWorld().pck_leaf_pem(); }, none_b,
       pck + "PCK chain must have at least 2 certificates"},
      {"leaf expired", [](TdxWorldConfig& c) { c.pck_leaf.not_after = static_cast<int64_t>(c.now) - 1; }, none_s,
       none_b, "TDX PCK certificate is expired or not yet valid"},
      {"leaf not yet valid", [](TdxWorldConfig& c) { c.pck_leaf.not_before = static_cast<int64_t>(c.now) + 1; },
       none_s, none_b, "TDX PCK certificate is expired or not yet valid"},
      {"now equal to notAfter", [](TdxWorldConfig& c) { c.pck_leaf.not_after = static_cast<int64_t>(c.now); },
       none_s, none_b, "ok"},
      {"now equal to notBefore", [](TdxWorldConfig& c) { c.pck_leaf.not_before = static_cast<int64_t>(c.now); },
       none_s, none_b, "ok"},
      {"leaf CA:TRUE", [](TdxWorldConfig& c) { c.pck_leaf.basic_constraints = CertSpec::Bc::CaTrue; }, none_s,
       none_b, pck + "PCK leaf certificate must not have CA:TRUE"},
      {"leaf without BasicConstraints", [](TdxWorldConfig& c) { c.pck_leaf.basic_constraints = CertSpec::Bc::None; },
       none_s, none_b, "ok"},
      {"leaf duplicate BasicConstraints",
       [](TdxWorldConfig& c) { c.pck_leaf.basic_constraints = CertSpec::Bc::Duplicate; }, none_s, none_b,
       pck + "duplicate BasicConstraints extension"},
      {"intermediate malformed BasicConstraints",
       [](TdxWorldConfig& c) { c.pck_platform_ca.basic_constraints = CertSpec::Bc::Malformed; }, none_s, none_b,
       pck + "malformed BasicConstraints extension"},
      {"intermediate without BasicConstraints",
       [](TdxWorldConfig& c) { c.pck_platform_ca.basic_constraints = CertSpec::Bc::None; }, none_s, none_b,
       pck + "issuer certificate missing BasicConstraints"},
      {"intermediate CA:FALSE", [](TdxWorldConfig& c) { c.pck_platform_ca.basic_constraints = CertSpec::Bc::CaFalse; },
       none_s, none_b, pck + "issuer certificate lacks CA:TRUE"},
      {"root pathLen 0", [](TdxWorldConfig& c) { c.root.path_len = 0; }, none_s, none_b,
       pck + "BasicConstraints pathLenConstraint exceeded"},
      {"root without pathLen", [](TdxWorldConfig& c) { c.root.path_len.reset(); }, none_s, none_b, "ok"},
      {"root expired beats a later fault", [](TdxWorldConfig& c) {
         // The root has two faults here. The validity error must win over the path length error,
         // so the dates are checked first.
         c.root.not_after = static_cast<int64_t>(c.now) - 1;
         // On its own this gives the pathLenConstraint error, as the "root pathLen 0" row shows.
         c.root.path_len = 0;
       },
       none_s, none_b, "TDX PCK certificate is expired or not yet valid"},
      {"QE report signed by another key", none_c, [](QuoteSpec& s) { s.corrupt_qe_report_signature = true; }, none_b,
       sig + "PCK leaf signature over QE report failed"},
      {"leaf signature does not verify", [](TdxWorldConfig& c) { c.pck_leaf.corrupt_signature = true; }, none_s,
       none_b, pck + "X.509 issuer signature check failed"},
      {"intermediate signature not DER", [](TdxWorldConfig& c) { c.pck_platform_ca.garbage_signature = true; },
       none_s, none_b, pck + "invalid DER ECDSA signature on cert"},
      {"root not self-signed", [](TdxWorldConfig& c) { c.root.corrupt_signature = true; }, none_s, none_b,
       pck + "X.509 issuer signature check failed"},
      {"debug TD", none_c, [](QuoteSpec& s) { s.td_attributes = 1; }, none_b,
       "TDX quote has TDATTRIBUTES.DEBUG bit set (rejected fail-closed)"},
      {"debug TD with a broken chain", [](TdxWorldConfig& c) { c.pck_leaf.corrupt_signature = true; },
       [](QuoteSpec& s) { s.td_attributes = 1; }, none_b, pck + "X.509 issuer signature check failed"},
      {"other TDATTRIBUTES bits", none_c, [](QuoteSpec& s) { s.td_attributes = 0x10000000fffffffe; }, none_b, "ok"},
      {"trailing bytes up to 65536", none_c, none_s, [](Bytes& q, size_t) { q.resize(65536, 0xee); }, "ok"},
      {"v5 with a 648-byte body", none_c,
       [](QuoteSpec& s) {
         // Both fields are needed: the loop uses them to derive d = 702, and the quote gets the
         // longer body that pairs with type 3.
         s.version = 5;
         s.v5_body_type = 3;
       },
       none_b, "ok"},
  };
  // Each row gets a new configuration, world and quote, so no fault leaks into the next one. The
  // hooks have to run in this order, because the world takes its certificates from cfg and the
  // quote takes its content from spec.
  for (const auto& c : cases) {
    TdxWorldConfig cfg = TdxWorldConfig::defaults();
    c.config(cfg);
    TdxWorld world(cfg);
    QuoteSpec spec;
    spec.report_data = test_report_data();
    c.spec(spec);
    Bytes quote = world.quote(spec);
    // Matches the signed lengths checked in FieldsOfV4AndV5. The byte hooks count from here, so a
    // wrong d would damage some other field.
    size_t d = spec.version == 4 ? 632 : (spec.v5_body_type == 3 ? 702 : 638);
    c.bytes(quote, d);
    EXPECT_EQ(crypto_outcome(quote, world.root_pem(), world.now()), c.expected) << c.name;
  }
}

// A root that cannot be parsed and a root that parses but is not the one in the chain give
// different errors. The second case leaves the quote and its own chain intact, so the mismatch
// comes from the comparison with the trusted root.
TEST(TdxQuoteVerify, TrustedRootFaults) {
  TdxWorld world;
  QuoteSpec spec;
  spec.report_data = test_report_data();
  Bytes quote = world.quote(spec);
  EXPECT_EQ(crypto_outcome(quote, "not a certificate", world.now()),
            "TDX PCK certificate chain failed: invalid trusted root CA PEM");
  // Another self-signed root with the same names.
  TdxWorldConfig other = TdxWorldConfig::defaults();
  // The new label gives the root a different key while the names stay equal. A comparison by
  // subject name alone would accept it.
  other.root.key_label = "another-root";
  EXPECT_EQ(crypto_outcome(quote, TdxWorld(other).root_pem(), world.now()),
            "TDX PCK chain root does not match trusted root CA");
}

TEST(TdxQuoteVerify, ResultFields) {
  TdxWorld world;
  QuoteSpec spec;
  // v5_body_type keeps its default here, because the fields compared below do not depend on it.
  spec.version = 5;
  spec.report_data = test_report_data();
  spec.mrtd.fill(0xab);
  spec.rtmr[3].fill(0xcd);
  // Bit 28 is set and the debug bit, bit 0, is clear, so the quote is accepted and a non-zero
  // value can be compared.
  spec.td_attributes = 0x10000000;
  auto v = verify_tdx_quote_cryptographic_at(world.quote(spec), spec.report_data, world.root_pem(), world.now());
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->version, 5);
  EXPECT_EQ(v->mrtd, spec.mrtd);
  EXPECT_EQ(v->rtmr, spec.rtmr);
  EXPECT_EQ(v->td_attributes, spec.td_attributes);
  // Leaf, platform CA and root.
  EXPECT_EQ(v->pck_chain_len, 3u);
}

TEST(TdxQuoteVerify, PathLengthAtEachPosition) {
  // A three-certificate chain: the root (index 2) needs pathLen >= 1, the
  // intermediate (index 1) is fine with 0.
  for (auto [root_len, ca_len, expected] :
       {std::tuple<uint64_t, uint64_t, const char*>{0, 0, "TDX PCK certificate chain failed: BasicConstraints "
                                                           "pathLenConstraint exceeded"},
        {1, 0, "ok"},
        {5, 0, "ok"}}) {
    // path_len is part of the certificates, so each row needs its own world. With root_len 0 the
    // intermediate below the root already exceeds the limit, while 5 shows that a limit larger
    // than needed is accepted.
    TdxWorldConfig cfg = TdxWorldConfig::defaults();
    cfg.root.path_len = root_len;
    cfg.pck_platform_ca.path_len = ca_len;
    TdxWorld world(cfg);
    QuoteSpec spec;
    spec.report_data = test_report_data();
    EXPECT_EQ(crypto_outcome(world.quote(spec), world.root_pem(), world.now()), expected) << root_len;
  }
}

// Calls the helpers directly with real certificates from the world. The second argument of
// check_cert_policy is the position in the chain: 0 applies the leaf rules and 1 the issuer rules,
// so the same leaf passes at one index and fails at the other.
TEST(TdxQuoteVerify, CertPolicyAndSignatureHelpers) {
  TdxWorld world;
  auto leaf = x509::Certificate::from_pem(world.pck_leaf_pem()).value();
  auto ca = x509::Certificate::from_pem(world.pck_platform_ca_pem()).value();
  const uint64_t not_after = static_cast<uint64_t>(world.config().pck_leaf.not_after);
  // notAfter itself is still valid, and one second later is the first expired moment.
  EXPECT_TRUE(check_cert_policy(leaf, 0, not_after).has_value());
  EXPECT_EQ(check_cert_policy(leaf, 0, not_after + 1).error(), TsmError::pck_expired());
  EXPECT_EQ(check_cert_policy(leaf, 1, world.now()).error().to_string(),
            "TDX PCK certificate chain failed: issuer certificate lacks CA:TRUE");
  EXPECT_TRUE(verify_cert_signed_by(leaf, ca.spki_bytes()).has_value());
  // The leaf's own key is well formed but did not sign the leaf, so this reaches the signature
  // check. The three-byte key in the next check fails earlier, as a bad key.
  EXPECT_EQ(verify_cert_signed_by(leaf, leaf.spki_bytes()).error().to_string(),
            "TDX PCK certificate chain failed: X.509 issuer signature check failed");
  EXPECT_EQ(verify_cert_signed_by(leaf, Bytes{4, 1, 2}).error().to_string(),
            "TDX PCK certificate chain failed: certificate SPKI is not a valid P-256 key");
  // The point (0, 0) does not satisfy the P-256 curve equation, whose constant term is not zero,
  // so the right length alone is not enough.
  EXPECT_EQ(p256_key_from_raw_xy(Bytes(64, 0)).error().to_string(),
            "TDX ECDSA-P256 signature failed: invalid P-256 attestation public key");
  // An uncompressed point is the byte 4 followed by X and Y. The helper takes the 64 bytes of X
  // and Y alone, so the first byte is dropped.
  Bytes xy(ca.spki_bytes().begin() + 1, ca.spki_bytes().end());
  EXPECT_TRUE(p256_key_from_raw_xy(xy).has_value());
}

}  // namespace
}  // namespace vy
