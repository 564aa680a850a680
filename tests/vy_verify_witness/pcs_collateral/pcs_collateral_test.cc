// Collateral storage, the shared routines, and standalone validation check
// by check on the synthetic world.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/os.h"
#include "support/tdx_world.h"
#include "vy_verify_witness/pcs_collateral/pcs_collateral.h"
#include "support/paths.h"

namespace vy {
namespace {

using testing::CertSpec;
using testing::TdxWorld;
using testing::TdxWorldConfig;

// Success and failure both become text, so one table column can hold either outcome.
std::string text_of(const std::expected<void, PcsError>& r) { return r ? "ok" : r.error().to_string(); }

// Days are checked against a fixed upper bound of 31, not against the length of the month. That is
// why 2023-02-31 is accepted and lands on 3 March, 1677801600, while 2024-01-32 is refused. A leap
// second written as 60 is out of range, and fractions, numeric offsets, a space separator and a
// lowercase z are refused as unsupported formats.
TEST(PcsRfc3339, Table) {
  struct Case {
    const char* in;
    std::string expected;
  };
  const std::string inv = "invalid Intel PCS collateral: ";
  const std::vector<Case> cases = {
      {"2024-02-29T00:00:00Z", "1709164800"},
      {"1970-01-01T00:00:00Z", "0"},
      {"2023-06-18T08:42:58Z", "1687077778"},
      {"2049-12-31T23:59:59Z", "2524607999"},
      {"2023-02-31T00:00:00Z", "1677801600"},  // runs on into March
      {"2024-02-29T00:00:00.5Z", inv + "unsupported RFC3339 timestamp format"},
      {"2024-02-29T00:00:00+00:00", inv + "unsupported RFC3339 timestamp format"},
      {"2024-02-29 00:00:00Z", inv + "unsupported RFC3339 timestamp format"},
      {"2024-02-29T00:00:00z", inv + "unsupported RFC3339 timestamp format"},
      {"20x4-02-29T00:00:00Z", inv + "bad year"},
      {"2024-0x-29T00:00:00Z", inv + "bad month"},
      {"2024-02-2xT00:00:00Z", inv + "bad day"},
      {"2024-02-29Tx0:00:00Z", inv + "bad hour"},
      {"2024-02-29T00:x0:00Z", inv + "bad minute"},
      {"2024-02-29T00:00:x0Z", inv + "bad second"},
      {"2024-13-01T00:00:00Z", inv + "out-of-range RFC3339 date component"},
      {"2024-00-01T00:00:00Z", inv + "out-of-range RFC3339 date component"},
      {"2024-01-32T00:00:00Z", inv + "out-of-range RFC3339 date component"},
      {"2024-01-01T24:00:00Z", inv + "out-of-range RFC3339 date component"},
      {"2024-01-01T00:00:60Z", inv + "out-of-range RFC3339 date component"},
      {"1969-12-31T23:59:59Z", inv + "pre-epoch RFC3339 timestamp"},
  };
  for (const auto& c : cases) {
    auto r = pcs::parse_rfc3339_utc(c.in);
    // A parsed time is printed as decimal seconds, so an unexpected success shows its value when
    // the case fails.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().to_string(), c.expected) << c.in;
  }
}

// The extractor returns the object's bytes exactly as they stand in the text, inner spaces
// included, because the signature is checked over those bytes and re-serialising would change
// them. Braces inside strings and escaped quotes must not affect the nesting depth, as the third
// case shows.
TEST(PcsSignedJson, ExtractRawObjectTable) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const std::string inv = "invalid Intel PCS collateral: ";
  // The search takes the first quoted occurrence of the name, even where it is a value. In the
  // case with a note, the character after that occurrence is a comma and not a colon, so the
  // lookup fails instead of moving on to the real key further along.
  const std::vector<Case> cases = {
      {R"({"tcbInfo":{"a":1},"signature":"00"})", R"({"a":1})"},
      {"{\"tcbInfo\" \t\r\n: \n {\"a\" : {\"b\":[1,2]}} ,\"x\":1}", R"({"a" : {"b":[1,2]}})"},
      {R"({"tcbInfo":{"s":"}{\"}","t":"\\"}})", R"({"s":"}{\"}","t":"\\"})"},
      {R"({"signature":"00"})", inv + "missing signed JSON field"},
      {R"({"note":"tcbInfo","tcbInfo":{}})", inv + "malformed JSON key-value separator"},
      {R"({"tcbInfo":[1]})", inv + "signed JSON field is not an object"},
      {R"({"tcbInfo":)", inv + "signed JSON field is not an object"},
      {R"({"tcbInfo":{"a":{})", inv + "unterminated signed JSON object"},
      {R"({"tcbInfo":{"a":"}})", inv + "unterminated signed JSON object"},
  };
  for (const auto& c : cases) {
    auto r = pcs::extract_raw_json_object_field(c.json, "tcbInfo");
    EXPECT_EQ(r ? std::string(*r) : r.error().to_string(), c.expected) << c.json;
  }
}

TEST(PcsHex, DecodeTable) {
  // Upper and lower case may be mixed, and an empty text decodes to an empty vector instead of an
  // error. Callers that need a certain length have to check it themselves.
  EXPECT_EQ(pcs::decode_hex_vec("00aBcD").value(), (Bytes{0x00, 0xab, 0xcd}));
  EXPECT_EQ(pcs::decode_hex_vec("").value(), Bytes{});
  EXPECT_EQ(pcs::decode_hex_vec("abc").error().to_string(), "invalid Intel PCS collateral: odd hex length");
  EXPECT_EQ(pcs::decode_hex_vec("0g").error().to_string(), "invalid Intel PCS collateral: invalid hex char");
}

// Text around the certificate blocks is ignored, so a text without any block counts as an empty
// chain whatever its length. One bad block fails the whole parse: the good leaf in front of it is
// not returned on its own.
TEST(PcsPemChain, ParseTable) {
  TdxWorld world;
  const std::string leaf = world.pck_leaf_pem(), ca = world.pck_platform_ca_pem();
  const std::string inv = "invalid Intel PCS collateral: ";
  struct Case {
    std::string text;
    std::string expected;  // count or error
  };
  std::string broken = ca;
  // The BEGIN line and its newline take 28 characters, so position 40 falls in the first line of
  // the base64 body. An asterisk is not in that alphabet, which damages the content while both
  // marker lines stay intact.
  broken[40] = '*';
  // Cutting 30 characters off the CA removes its 26-character END line together with the last few
  // characters of the body, which gives the unterminated block.
  const std::vector<Case> cases = {
      {"", inv + "empty PEM certificate chain"},
      {std::string(26, 'x'), inv + "empty PEM certificate chain"},
      {std::string(400, 'x'), inv + "empty PEM certificate chain"},
      {leaf, "1"},
      {"intro text\n" + leaf + "between\n\n" + ca + "trailer", "2"},
      {leaf + ca.substr(0, ca.size() - 30), inv + "unterminated PEM certificate block"},
      {leaf + broken, inv + "malformed X.509 PEM certificate"},
  };
  for (const auto& c : cases) {
    auto r = pcs::parse_pem_cert_chain(c.text);
    EXPECT_EQ(r ? std::to_string(r->size()) : r.error().to_string(), c.expected) << c.text.substr(0, 40);
  }
}

// One row of the standalone table. The two callbacks act at different times: the first changes
// what the synthetic world signs, the second changes the finished bundle, whose signatures are not
// renewed.
struct StandaloneCase {
  const char* name;
  // Runs before the world is built, so certificates, CRLs and documents are signed with the
  // changed values and fail on their meaning, unless the case asks for a corrupt signature.
  std::function<void(TdxWorldConfig&)> config;
  // Runs after signing. Used for damaged bytes, swapped chains and material taken from a second
  // world.
  std::function<void(PcsCollateralBundle&, const TdxWorld&)> bundle;
  std::string expected;
  // The FMSPC the caller asks for. When absent, the document's own FMSPC is not compared with
  // anything.
  std::optional<std::string> fmspc = std::nullopt;
  // Seconds added to the world's clock for the validation call alone; the collateral keeps its
  // original dates.
  int64_t now_offset = 0;
};

// Returns the text unchanged when the pattern does not occur. A case relying on an edit that finds
// nothing would then see the undamaged outcome and fail on its expected text.
std::string replace_first(std::string s, std::string_view from, std::string_view to) {
  size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// The TCB signer issued by an intermediate CA (serial 0x6006) that the root
// issued: the root CA CRL speaks for the intermediate, not for the signer.
std::string tcb_chain_via_intermediate(const TdxWorld& w) {
  const TdxWorldConfig& c = w.config();
  // Copying the platform CA's spec brings along its CA constraints and validity dates. Name, key
  // and serial must differ, so that the CRL can name this intermediate without touching the PCK
  // one.
  CertSpec mid = c.pck_platform_ca;
  mid.cn = "Vy Test TCB CA";
  mid.key_label = "tcb-ca";
  mid.serial = 0x6006;
  // Order matters: signer first, then its issuer, then the root. The signer is issued under the
  // intermediate's name and key, and the intermediate under the root's.
  return TdxWorld::der_to_pem(w.make_certificate(c.tcb_signing, mid.cn, mid.key_label), "CERTIFICATE") +
         TdxWorld::der_to_pem(w.make_certificate(mid, c.root.cn, c.root.key_label), "CERTIFICATE") + w.root_pem();
}

// Rows follow the order of the checks: root CRL, PCK CRL issuer chain, PCK CRL, TCB Info chain and
// document, then QE Identity chain and document. The messages often name just the item, so two
// faults in one row show which check comes first.
TEST(PcsStandalone, EveryCheckInOrder) {
  const std::string inv = "invalid Intel PCS collateral: ";
  const std::string rev = "certificate revoked by Intel CRL: ";
  const std::string exp = "Intel PCS collateral expired or not yet valid: ";
  const std::string sig = "Intel PCS collateral signature failed: ";
  auto none_c = [](TdxWorldConfig&) {};
  auto none_b = [](PcsCollateralBundle&, const TdxWorld&) {};
  // Used by the last row, which validates at now minus 2592001 seconds: thirty days of 86400
  // seconds and one more, just before the root CRL becomes valid.
  const int64_t day = 86400;
  // Issuer names are compared strictly: a different letter case or another string type for the
  // same text refuses the root CRL. FMSPC comparison is the opposite and ignores case.
  const std::vector<StandaloneCase> cases = {
      {"valid", none_c, none_b, "ok"},
      {"valid with FMSPC in another case", none_c, none_b, "ok", "00906ed50000"},
      {"root CRL not DER", none_c, [](PcsCollateralBundle& b, const TdxWorld&) { b.root_ca_crl = "garbage"; },
       inv + "malformed Root CA CRL DER"},
      {"root CRL issuer differs in letter case", [](TdxWorldConfig& c) { c.root_crl.issuer_cn = "vy test sgx root ca"; },
       none_b, inv + "Root CA CRL"},
      {"root CRL issuer in another string type", [](TdxWorldConfig& c) { c.root_crl.issuer_cn_tag = 0x13; }, none_b,
       inv + "Root CA CRL"},
      {"root CRL without nextUpdate", [](TdxWorldConfig& c) { c.root_crl.with_next_update = false; }, none_b,
       inv + "CRL missing nextUpdate"},
      {"root CRL expired", [](TdxWorldConfig& c) { c.root_crl.next_update = static_cast<int64_t>(c.now) - 1; },
       none_b, exp + "Root CA CRL"},
      {"root CRL signature", [](TdxWorldConfig& c) { c.root_crl.corrupt_signature = true; }, none_b,
       sig + "Root CA CRL"},
      {"PCK CRL issuer chain of one certificate", none_c,
       [](PcsCollateralBundle& b, const TdxWorld& w) { b.pck_crl_issuer_chain = w.pck_platform_ca_pem(); },
       inv + "PCK CRL issuer chain"},
      {"PCK CRL issuer chain to another root", none_c,
       [](PcsCollateralBundle& b, const TdxWorld& w) {
         // The second world shares the clock and the default names and differs in the root's key.
         // Its chain is complete and consistent in itself, so the refusal can only come from
         // comparing its root with the trusted one.
         TdxWorldConfig other = TdxWorldConfig::defaults(w.now());
         other.root.key_label = "another-root";
         TdxWorld o(other);
         b.pck_crl_issuer_chain = o.pck_platform_ca_pem() + o.root_pem();
       },
       "TDX PCK chain root does not match trusted root CA"},
      {"PCK Platform CA expired", [](TdxWorldConfig& c) { c.pck_platform_ca.not_after = static_cast<int64_t>(c.now) - 1; },
       none_b, exp + "PCK CRL issuer chain"},
      {"root without CA:TRUE", [](TdxWorldConfig& c) { c.root.basic_constraints = CertSpec::Bc::CaFalse; }, none_b,
       inv + "issuer cert lacks BasicConstraints CA:TRUE"},
      {"root without BasicConstraints", [](TdxWorldConfig& c) { c.root.basic_constraints = CertSpec::Bc::None; },
       none_b, inv + "issuer cert lacks BasicConstraints CA:TRUE"},
      {"root with malformed BasicConstraints",
       [](TdxWorldConfig& c) { c.root.basic_constraints = CertSpec::Bc::Malformed; }, none_b,
       inv + "malformed BasicConstraints"},
      {"root pathLen 0 is not examined", [](TdxWorldConfig& c) { c.root.path_len = 0; }, none_b, "ok"},
      {"PCK Platform CA signature", [](TdxWorldConfig& c) { c.pck_platform_ca.corrupt_signature = true; }, none_b,
       sig + "X.509 issuer signature mismatch"},
      {"PCK Platform CA signature not DER", [](TdxWorldConfig& c) { c.pck_platform_ca.garbage_signature = true; },
       none_b, sig + "malformed cert ECDSA signature"},
      {"root not self-signed", [](TdxWorldConfig& c) { c.root.corrupt_signature = true; }, none_b,
       sig + "X.509 issuer signature mismatch"},
      {"PCK CRL issuer revoked by the root CRL",
       [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x55, 0x2002}; }, none_b, rev + "PCK CRL issuer chain"},
      {"revoked PCK CRL issuer that is also expired",
       [](TdxWorldConfig& c) {
         // Both faults concern the same certificate. Expiry is the expected text, so validity
         // dates are checked before the revocation list is consulted.
         c.root_crl.revoked_serials = {0x2002};
         c.pck_platform_ca.not_after = static_cast<int64_t>(c.now) - 1;
       },
       none_b, exp + "PCK CRL issuer chain"},
      {"PCK CRL stored as DER", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) { b.pck_platform_crl = b.root_ca_crl; },
       inv + "malformed PCK CRL PEM"},
      {"PCK CRL labelled CRL", [](TdxWorldConfig& c) { c.pck_crl.pem_label = "CRL"; }, none_b,
       inv + "unexpected PEM label for PCK CRL"},
      {"PCK CRL content not a CRL", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) {
         // These bytes are well-formed DER, a SEQUENCE holding the integer 1, under the right
         // label. The case therefore gets past the PEM and label checks and fails when the content
         // is read as a CRL.
         b.pck_platform_crl = TdxWorld::der_to_pem(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, "X509 CRL");
       },
       inv + "malformed PCK CRL DER"},
      {"PCK CRL from another issuer", [](TdxWorldConfig& c) { c.pck_crl.issuer_cn = "Someone Else"; }, none_b,
       inv + "PCK Platform CRL"},
      {"PCK CRL not yet valid", [](TdxWorldConfig& c) { c.pck_crl.this_update = static_cast<int64_t>(c.now) + 1; },
       none_b, exp + "PCK Platform CRL"},
      {"PCK CRL signature", [](TdxWorldConfig& c) { c.pck_crl.corrupt_signature = true; }, none_b,
       sig + "PCK Platform CRL"},
      {"TCB signing certificate expired",
       [](TdxWorldConfig& c) { c.tcb_signing.not_after = static_cast<int64_t>(c.now) - 1; }, none_b,
       exp + "TCB Info issuer chain"},
      {"TCB signer revoked by the root CRL", [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x4004}; }, none_b,
       rev + "TCB Info issuer chain"},
      {"TCB signer's intermediate revoked by the root CRL",
       [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x6006}; },
       [](PcsCollateralBundle& b, const TdxWorld& w) { b.tcb_info_issuer_chain = tcb_chain_via_intermediate(w); },
       rev + "TCB Info issuer chain"},
      {"root CRL does not speak for a signer it did not issue",
       [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x4004}; },
       [](PcsCollateralBundle& b, const TdxWorld& w) {
         // The signer keeps serial 0x4004, which the root CRL lists, but its issuer is now the
         // intermediate. A serial is unique just within its issuer, so the root's list must not be
         // applied to it.
         b.tcb_info_issuer_chain = tcb_chain_via_intermediate(w);
         // The QE Identity chain needs the same replacement; otherwise its signer, issued directly
         // by the root, would be found revoked and the case could not end in ok.
         b.qe_identity_issuer_chain = b.tcb_info_issuer_chain;
       },
       "ok"},
      {"TCB Info not JSON", none_c, [](PcsCollateralBundle& b, const TdxWorld&) { b.tcb_info_json += "x"; },
       inv + "malformed tdx_tcb_info.json"},
      {"TCB Info without tcbLevels", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) {
         // The renamed key has the same length and the text stays valid JSON, so the refusal comes
         // from the missing field and not from syntax. The edit spoils the signed bytes too, yet
         // parsing is reported first.
         b.tcb_info_json = replace_first(b.tcb_info_json, "\"tcbLevels\":[{\"tcb\"", "\"xcbLevels\":[{\"tcb\"");
       },
       inv + "malformed tdx_tcb_info.json"},
      {"the key first occurs as a string value", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) { b.tcb_info_json.insert(1, "\"note\":\"tcbInfo\","); },
       inv + "malformed JSON key-value separator"},
      {"TCB Info signature of 63 bytes", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) { b.tcb_info_json.erase(b.tcb_info_json.size() - 4, 2); },
       inv + "TCB Info signature is not 64 bytes"},
      {"TCB Info signature odd hex", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) { b.tcb_info_json.erase(b.tcb_info_json.size() - 3, 1); },
       inv + "odd hex length"},
      {"TCB Info signature r = 0", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) {
         // The offset 13 is the length of the key, colon and opening quote, so p points at the
         // first digit of r. The rows above count from the other end, where the text closes with a
         // quote and a brace: erasing two characters at size - 4 leaves 126 digits, or 63 bytes,
         // and erasing one at size - 3 leaves an odd 127.
         size_t p = b.tcb_info_json.find("\"signature\":\"") + 13;
         // The length stays at 128 digits, so the size check passes. A zero r lies outside the
         // range 1 to n - 1 that ECDSA allows and is refused as malformed, not as a failed
         // verification.
         b.tcb_info_json.replace(p, 64, std::string(64, '0'));
       },
       sig + "malformed TCB Info ECDSA signature"},
      {"TCB Info signature", [](TdxWorldConfig& c) { c.tcb_info.corrupt_signature = true; }, none_b,
       sig + "TCB Info signature verification failed"},
      {"TCB Info re-formatted after signing",
       [](TdxWorldConfig& c) { c.tcb_info.after_signing = [](std::string& s) { s.insert(1, "\n  "); }; }, none_b,
       sig + "TCB Info signature verification failed"},
      {"TCB Info id SGX", [](TdxWorldConfig& c) { c.tcb_info.id = "SGX"; }, none_b,
       inv + "unexpected TCB Info id/version (expected TDX v3)"},
      {"TCB Info version 2", [](TdxWorldConfig& c) { c.tcb_info.version = 2; }, none_b,
       inv + "unexpected TCB Info id/version (expected TDX v3)"},
      {"TCB Info issued later", [](TdxWorldConfig& c) { c.tcb_info.issue_date = static_cast<int64_t>(c.now) + 1; },
       none_b, exp + "TCB Info outside validity window"},
      {"TCB Info next update passed",
       [](TdxWorldConfig& c) { c.tcb_info.next_update = static_cast<int64_t>(c.now) - 1; }, none_b,
       exp + "TCB Info outside validity window"},
      {"TCB Info at exactly issueDate",
       [](TdxWorldConfig& c) { c.tcb_info.issue_date = static_cast<int64_t>(c.now); }, none_b, "ok"},
      {"TCB Info at exactly nextUpdate",
       [](TdxWorldConfig& c) { c.tcb_info.next_update = static_cast<int64_t>(c.now); }, none_b, "ok"},
      {"FMSPC requested in another case", [](TdxWorldConfig& c) { c.tcb_info.fmspc = "a1b2c3d4e5f6"; }, none_b, "ok",
       "A1B2C3D4E5F6"},
      {"FMSPC with a digit missing", [](TdxWorldConfig& c) { c.tcb_info.fmspc = "a1b2c3d4e5f6"; }, none_b,
       inv + "fetched TCB Info FMSPC does not match requested FMSPC", "A1B2C3D4E5F"},
      {"QE Identity chain of one certificate", none_c,
       [](PcsCollateralBundle& b, const TdxWorld& w) { b.qe_identity_issuer_chain = w.tcb_signing_pem(); },
       inv + "QE Identity issuer chain"},
      {"QE Identity signer revoked by the root CRL", [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x4005}; },
       [](PcsCollateralBundle& b, const TdxWorld& w) {
         // The same signing key under another serial than the TCB signer's.
         TdxWorldConfig other = w.config();
         // Giving the QE Identity signer its own serial lets the CRL revoke it while the TCB Info
         // chain, checked earlier, still passes. The key is unchanged, so the document's signature
         // would verify.
         other.tcb_signing.serial = 0x4005;
         TdxWorld o(other);
         b.qe_identity_issuer_chain = o.tcb_signing_pem() + o.root_pem();
       },
       rev + "QE Identity issuer chain"},
      {"QE Identity not JSON", none_c, [](PcsCollateralBundle& b, const TdxWorld&) { b.qe_identity_json = "{}"; },
       inv + "malformed tdx_qe_identity.json"},
      {"QE Identity signature of 65 bytes", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) { b.qe_identity_json.insert(b.qe_identity_json.size() - 2, "00"); },
       inv + "QE Identity signature is not 64 bytes"},
      {"QE Identity signature s = n", none_c,
       [](PcsCollateralBundle& b, const TdxWorld&) {
         // Skipping 64 more digits passes over r and reaches s.
         size_t p = b.qe_identity_json.find("\"signature\":\"") + 13 + 64;
         // This is the order n of the P-256 group, the smallest value above the permitted range,
         // so it tests the upper bound just as the zero r tests the lower one.
         b.qe_identity_json.replace(p, 64, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
       },
       sig + "malformed QE Identity ECDSA signature"},
      {"QE Identity signature", [](TdxWorldConfig& c) { c.qe_identity.corrupt_signature = true; }, none_b,
       sig + "QE Identity signature verification failed"},
      {"QE Identity id", [](TdxWorldConfig& c) { c.qe_identity.id = "QE"; }, none_b,
       inv + "unexpected QE Identity id/version (expected TD_QE v2)"},
      {"QE Identity expired", [](TdxWorldConfig& c) { c.qe_identity.next_update = static_cast<int64_t>(c.now) - 1; },
       none_b, exp + "QE Identity outside validity window"},
      {"one second before the root CRL", none_c, none_b, exp + "Root CA CRL", std::nullopt, -30 * day - 1},
  };
  for (const auto& c : cases) {
    TdxWorldConfig cfg = TdxWorldConfig::defaults();
    c.config(cfg);
    // Built after the config callback because construction fixes what gets signed.
    TdxWorld world(cfg);
    PcsCollateralBundle b = world.collateral();
    c.bundle(b, world);
    // The view points into the string held by the table row, which outlives the call because c is
    // a reference and not a copy.
    std::optional<std::string_view> fmspc;
    if (c.fmspc) fmspc = *c.fmspc;
    EXPECT_EQ(text_of(b.validate_standalone(world.root_pem(), fmspc, world.now() + c.now_offset)), c.expected)
        << c.name;
  }
  TdxWorld world;
  // The collateral is valid here, so the unusable trusted root is the one reason to refuse.
  EXPECT_EQ(text_of(world.collateral().validate_standalone("nope", std::nullopt, world.now())),
            inv + "invalid trusted root CA PEM");
}

TEST(PcsStandalone, DecoyTcbInfoCannotReplaceTheSignedOne) {
  // The signed object appears first, nested where the document's own
  // tcbInfo is not; the evaluated payload must be the signed one.
  TdxWorld world;
  PcsCollateralBundle b = world.collateral();
  // The exact bytes the signature covers. They are pasted back unchanged below, since one altered
  // space would break verification.
  auto raw = std::string(pcs::extract_raw_json_object_field(b.tcb_info_json, "tcbInfo").value());
  // Runs from the signature key to the end of the document and so includes the closing brace,
  // which completes the text assembled below.
  std::string sig = b.tcb_info_json.substr(b.tcb_info_json.find("\"signature\""));
  std::string decoy = replace_first(raw, "\"UpToDate\"", "\"Revoked\"");
  // With this id the decoy would be refused as not TDX v3 if it were the object evaluated, so an
  // ok result shows that it was not.
  decoy = replace_first(decoy, "\"id\":\"TDX\"", "\"id\":\"XXX\"");
  // A scan of the text meets the nested signed object first, while a JSON parser asked for the
  // top-level tcbInfo finds the decoy. Signature check and evaluation must therefore work from the
  // same extracted bytes.
  b.tcb_info_json = "{\"wrapper\":{\"tcbInfo\":" + raw + "},\"tcbInfo\":" + decoy + "," + sig;
  // The signed bytes verify and carry id TDX, so the decoy's id is never used.
  EXPECT_EQ(text_of(b.validate_standalone(world.root_pem(), std::nullopt, world.now())), "ok");
  // The signer stands first in its chain, so front() is the certificate whose key signed the
  // document.
  auto info = pcs::verify_tcb_info_document(b.tcb_info_json,
                                            pcs::parse_pem_cert_chain(b.tcb_info_issuer_chain).value().front(),
                                            world.now());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->tcb_levels.front().tcb_status, "UpToDate");
}

// The text comes back in the document's own letter case, not normalised. Twelve digits are
// required: ten decode to 5 bytes and get the length error, while eleven fail earlier as odd hex.
TEST(PcsBundle, FmspcHex) {
  TdxWorldConfig cfg = TdxWorldConfig::defaults();
  cfg.tcb_info.fmspc = "00906eD50000";
  EXPECT_EQ(TdxWorld(cfg).collateral().fmspc_hex().value(), "00906eD50000");
  cfg.tcb_info.fmspc = "00906ED500";
  EXPECT_EQ(TdxWorld(cfg).collateral().fmspc_hex().error().to_string(),
            "invalid Intel PCS collateral: TCB Info FMSPC is not 6 bytes");
  cfg.tcb_info.fmspc = "00906ED5000";
  EXPECT_EQ(TdxWorld(cfg).collateral().fmspc_hex().error().to_string(), "invalid Intel PCS collateral: odd hex length");
  // A default-built bundle has no TCB Info to parse, and the call reports that as an error instead
  // of returning an empty FMSPC.
  PcsCollateralBundle b;
  EXPECT_EQ(b.fmspc_hex().error().to_string(), "invalid Intel PCS collateral: malformed tdx_tcb_info.json");
}

TEST(PcsBundle, SaveAndLoad) {
  TdxWorld world;
  testing::TempDir tmp;
  // None of the directories below the temporary one exist yet, so saving has to create the missing
  // parents as well.
  const std::string dir = tmp.path() + "/a/b/collateral";
  ASSERT_TRUE(world.collateral().save_to_dir_atomic(dir).has_value());
  auto loaded = PcsCollateralBundle::load_from_dir(dir);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, world.collateral());
  // Files are first written beside their target under a .tmp suffix; after a successful save none
  // of those may be left.
  for (auto name : PcsCollateralBundle::kFileNames)
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::string(name) + ".tmp")) << name;

}

TEST(PcsBundle, LoadFailuresNameTheDirectoryOrTheFile) {
  TdxWorld world;
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/collateral";
  ASSERT_TRUE(world.collateral().save_to_dir_atomic(dir).has_value());

  auto missing = PcsCollateralBundle::load_from_dir(tmp.path() + "/nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "PCS collateral I/O: collateral directory " + tmp.path() + "/nowhere: No such file or directory (os error 2)");
  // Passing a file as the directory is reported against the directory argument with error 20,
  // before any of the bundle's own file names is tried.
  auto not_dir = PcsCollateralBundle::load_from_dir(dir + "/root_ca_crl.der");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().to_string(), "PCS collateral I/O: collateral directory " + dir +
                                             "/root_ca_crl.der: Not a directory (os error 20)");

  // The directory itself is fine now, so the message changes to name the file and its full path.
  std::filesystem::remove(dir + "/tdx_qe_identity.json");
  auto one_missing = PcsCollateralBundle::load_from_dir(dir);
  ASSERT_FALSE(one_missing.has_value());
  EXPECT_EQ(one_missing.error().to_string(), "PCS collateral I/O: tdx_qe_identity.json at " + dir +
                                                 "/tdx_qe_identity.json: No such file or directory (os error 2)");
  EXPECT_EQ(one_missing.error().kind, PcsError::Kind::Io);
}

// Saving replaces files one at a time, and the set as a whole is not rolled back. A failure part
// way leaves new files up to that point and old ones after it.
TEST(PcsBundle, SaveFailingOnTheFourthFileKeepsTheFirstThree) {
  TdxWorld world;
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/c";
  PcsCollateralBundle old = world.collateral();
  // The marker makes old files distinguishable from new ones. It need not be valid collateral, as
  // saving does not validate.
  for (auto* f : old.fields()) *f = "old";
  ASSERT_TRUE(old.save_to_dir_atomic(dir).has_value());
  // A directory in place of the fourth file makes its rename fail.
  std::filesystem::remove(dir + "/qe_identity_issuer_chain.pem");
  // The regular file has to be removed first, since a directory cannot be created over it. The
  // nested directory keeps this one non-empty, so it cannot be replaced as an empty directory
  // might be.
  std::filesystem::create_directory(dir + "/qe_identity_issuer_chain.pem");
  std::filesystem::create_directory(dir + "/qe_identity_issuer_chain.pem/keep");
  auto r = world.collateral().save_to_dir_atomic(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  // These two are written before the failing rename and hold the new content; the two read after
  // them come later in the order and are untouched.
  EXPECT_EQ(vy::testing::read_test_file(dir + "/tdx_tcb_info.json").value(), world.collateral().tcb_info_json);
  EXPECT_EQ(vy::testing::read_test_file(dir + "/tdx_qe_identity.json").value(), world.collateral().qe_identity_json);
  EXPECT_EQ(vy::testing::read_test_file(dir + "/pck_platform_crl.pem").value(), "old");
  EXPECT_EQ(vy::testing::read_test_file(dir + "/root_ca_crl.der").value(), "old");
}

}  // namespace
}  // namespace vy
