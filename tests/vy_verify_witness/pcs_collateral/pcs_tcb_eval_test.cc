// Quote-versus-collateral evaluation: revocation, the PCK SGX extension,
// TCB Info levels, the TDX module and the QE Identity, in order.
#include <gtest/gtest.h>

#include <functional>

#include "base/der_writer.h"
#include "base/p256.h"
#include "support/tdx_world.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"

namespace vy {
namespace {

using testing::CertSpec;
using testing::QuoteSpec;
using testing::TdxWorld;
using testing::TdxWorldConfig;

// One row of the evaluation table. Collateral and quote are varied separately, so a mismatch can
// be produced from either side, with the bundle edit as a third step for damage after signing.
struct EvalCase {
  const char* name;
  std::function<void(TdxWorldConfig&)> config;
  std::function<void(QuoteSpec&)> spec;
  std::string expected;
  // Empty in rows that leave the signed bundle alone; the loop tests it first, because calling an
  // empty std::function throws.
  std::function<void(PcsCollateralBundle&)> bundle = nullptr;
};

// The quote is built from the spec and checked against the same report data, so report data never
// causes a refusal here. On success the three statuses are joined, TCB first, then module, then
// QE, which shows which of them a row has changed.
std::string evaluate(const TdxWorld& world, const QuoteSpec& spec, const PcsCollateralBundle& bundle) {
  auto r = verify_tdx_quote_with_pcs_collateral_at(world.quote(spec), spec.report_data, world.root_pem(), bundle,
                                                   world.now());
  if (!r) return r.error().to_string();
  return "accepted " + r->tcb_status + "/" + r->tdx_module_status + "/" + r->qe_identity_status;
}

// A default world with one change; its root is the default world's.
TdxWorld world_with(const std::function<void(TdxWorldConfig&)>& change) {
  TdxWorldConfig c = TdxWorldConfig::defaults();
  change(c);
  // Material taken from such a world can be mixed into another world's bundle because both chain
  // to the same root; otherwise the root comparison would refuse it first.
  return TdxWorld(c);
}

// Rows follow the order of evaluation: quote, CRLs and revocation, the PCK leaf's SGX extension,
// TCB Info, module identity, TCB levels, then QE Identity. The debug row empties the whole bundle
// and still gets the debug error, which proves that this check needs no collateral.
TEST(PcsTcbEval, EveryCheckInOrder) {
  const std::string inv = "invalid Intel PCS collateral: ";
  const std::string rej = "Intel TDX TCB status rejected by policy: ";
  const std::string rev = "certificate revoked by Intel CRL: ";
  const std::string qe = "Intel TDX QE identity mismatch: ";
  auto none_c = [](TdxWorldConfig&) {};
  auto none_s = [](QuoteSpec&) {};
  const std::string ok = "accepted UpToDate/UpToDate/UpToDate";
  const std::vector<EvalCase> cases = {
      {"valid", none_c, none_s, ok},
      {"debug TD fails before any collateral", none_c, [](QuoteSpec& s) { s.td_attributes = 1; },
       "TDX quote has TDATTRIBUTES.DEBUG bit set (rejected fail-closed)",
       [](PcsCollateralBundle& b) { b = PcsCollateralBundle{}; }},
      {"root CRL not DER", none_c, none_s, inv + "malformed Root CA CRL DER",
       [](PcsCollateralBundle& b) { b.root_ca_crl = "x"; }},
      {"root CRL from another issuer", [](TdxWorldConfig& c) { c.root_crl.issuer_cn = "Other Root"; }, none_s,
       inv + "Root CA CRL"},
      {"intermediate revoked", [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x55, 0x2002}; }, none_s,
       rev + "PCK Intermediate CA"},
      {"PCK CRL issuer revoked, the quote's intermediate not",
       [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x2005}; }, none_s, rev + "PCK CRL issuer chain",
       [](PcsCollateralBundle& b) {
         // The replacement CA has the same name and key but serial 0x2005, so the PCK CRL still
         // matches its issuer. The quote's own intermediate keeps serial 0x2002 and is not
         // revoked, which shows that the CRL issuer's chain is checked separately.
         b.pck_crl_issuer_chain = world_with([](TdxWorldConfig& c) { c.pck_platform_ca.serial = 0x2005; })
                                      .pck_platform_ca_pem() +
                                  TdxWorld().root_pem();
       }},
      {"PCK CRL issuer chain of one certificate", none_c, none_s, inv + "PCK CRL issuer chain",
       [](PcsCollateralBundle& b) {
         // The first END line and its newline take 26 characters, so the cut falls just after the
         // first certificate and leaves a well-formed chain of one.
         b.pck_crl_issuer_chain = b.pck_crl_issuer_chain.substr(0, b.pck_crl_issuer_chain.find("-----END") + 26);
       }},
      {"PCK CRL labelled CRL", [](TdxWorldConfig& c) { c.pck_crl.pem_label = "CRL"; }, none_s,
       inv + "unexpected PEM label for PCK CRL"},
      {"PCK CRL signature", [](TdxWorldConfig& c) { c.pck_crl.corrupt_signature = true; }, none_s,
       "Intel PCS collateral signature failed: PCK Platform CRL"},
      {"leaf revoked", [](TdxWorldConfig& c) { c.pck_crl.revoked_serials = {0x3003}; }, none_s,
       rev + "PCK Leaf certificate"},
      {"leaf named as issued by another CA", [](TdxWorldConfig& c) { c.pck_leaf.issuer_cn = "Vy Test Other CA"; },
       none_s, inv + "CRL issuer does not match certificate issuer"},
      {"leaf without extensions",
       [](TdxWorldConfig& c) {
         // Both extensions must go to leave the certificate with no extension block. The next row
         // removes just the SGX one and gets a different message.
         c.pck_leaf.sgx.reset();
         c.pck_leaf.basic_constraints = CertSpec::Bc::None;
       },
       none_s, inv + "PCK leaf missing X.509 extensions"},
      {"leaf without the SGX extension", [](TdxWorldConfig& c) { c.pck_leaf.sgx.reset(); }, none_s,
       inv + "PCK leaf missing Intel SGX extension 1.2.840.113741.1.13.1"},
      {"SGX extension not a SEQUENCE", [](TdxWorldConfig& c) { c.pck_leaf.sgx->raw_value = derw::integer(5); },
       none_s, inv + "malformed SGX extension DER"},
      {"SGX extension with trailing bytes",
       [](TdxWorldConfig& c) {
         // An empty SEQUENCE is two bytes; the third lies outside its declared length. The outer
         // value has to be consumed completely.
         Bytes v = derw::seq({});
         v.push_back(0);
         c.pck_leaf.sgx->raw_value = v;
       },
       none_s, inv + "malformed SGX extension DER"},
      {"SGX extension element not a pair",
       [](TdxWorldConfig& c) { c.pck_leaf.sgx->raw_value = derw::seq({derw::seq({derw::integer(1)})}); }, none_s,
       inv + "failed to parse SGX X.509 extension sequence"},
      {"SGX component above 255",
       [](TdxWorldConfig& c) {
         // The nesting follows the extension's layout: a pair of OID and value, where the TCB
         // value is again a sequence of such pairs. The integer 256 is valid DER but does not fit
         // in one byte, and it is refused instead of being cut down to 0.
         c.pck_leaf.sgx->raw_value = derw::seq({derw::seq(
             {derw::oid("1.2.840.113741.1.13.1.2"),
              derw::seq({derw::seq({derw::oid("1.2.840.113741.1.13.1.2.1"), derw::integer(256)})})})});
       },
       none_s, inv + "failed to parse SGX X.509 extension sequence"},
      {"FMSPC of 5 bytes", [](TdxWorldConfig& c) { c.pck_leaf.sgx->fmspc_len = 5; }, none_s,
       inv + "PCK leaf missing FMSPC"},
      {"no PCEID", [](TdxWorldConfig& c) { c.pck_leaf.sgx->with_pceid = false; }, none_s,
       inv + "PCK leaf missing PCEID"},
      {"15 SGX components", [](TdxWorldConfig& c) { c.pck_leaf.sgx->tcb_component_count = 15; }, none_s,
       inv + "PCK leaf missing SGX TCB components"},
      {"no PCESVN", [](TdxWorldConfig& c) { c.pck_leaf.sgx->with_pcesvn = false; }, none_s,
       inv + "PCK leaf missing PCESVN"},
      {"TCB signer revoked", [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x4004}; }, none_s,
       rev + "TCB Info issuer chain"},
      {"TCB Info signature", [](TdxWorldConfig& c) { c.tcb_info.corrupt_signature = true; }, none_s,
       "Intel PCS collateral signature failed: TCB Info signature verification failed"},
      {"TCB Info expired", [](TdxWorldConfig& c) { c.tcb_info.next_update = static_cast<int64_t>(c.now) - 1; },
       none_s, "Intel PCS collateral expired or not yet valid: TCB Info outside validity window"},
      {"TCB Info FMSPC in lowercase", [](TdxWorldConfig& c) { c.tcb_info.fmspc = "00906ed50000"; }, none_s, ok},
      {"TCB Info for another FMSPC", [](TdxWorldConfig& c) { c.tcb_info.fmspc = "00906ED50001"; }, none_s,
       inv + "TCB Info FMSPC does not match PCK certificate"},
      {"TCB Info FMSPC not hex", [](TdxWorldConfig& c) { c.tcb_info.fmspc = "00906ED5000Z"; }, none_s,
       inv + "invalid hex char"},
      {"TCB Info for another PCE", [](TdxWorldConfig& c) { c.tcb_info.pce_id = "0001"; }, none_s,
       inv + "TCB Info PCEID does not match PCK certificate"},
      {"module identity found ignoring case",
       [](TdxWorldConfig& c) { (*c.tcb_info.module_identities)[1].id = "tdx_03"; },
       [](QuoteSpec& s) { s.tee_tcb_svn[1] = 3; }, ok},
      {"module major 0x1A looks for TDX_1A", none_c, [](QuoteSpec& s) { s.tee_tcb_svn[1] = 0x1a; },
       inv + "matching TDX module identity not found"},
      {"module TDX_1A present",
       [](TdxWorldConfig& c) { (*c.tcb_info.module_identities)[1].id = "TDX_1A"; },
       [](QuoteSpec& s) { s.tee_tcb_svn[1] = 0x1a; }, ok},
      {"no module identities at all", [](TdxWorldConfig& c) { c.tcb_info.module_identities.reset(); }, none_s,
       inv + "matching TDX module identity not found"},
      {"module MRSIGNERSEAM", none_c, [](QuoteSpec& s) { s.mrsignerseam[47] = 1; },
       inv + "TDX module MRSIGNERSEAM mismatch"},
      {"module SEAMATTRIBUTES under the mask", none_c, [](QuoteSpec& s) { s.seam_attributes[0] = 1; },
       inv + "TDX module SEAMATTRIBUTES mismatch"},
      {"module SEAMATTRIBUTES outside the mask", none_c, [](QuoteSpec& s) { s.seam_attributes[7] = 1; }, ok},
      {"module field lengths",
       [](TdxWorldConfig& c) { (*c.tcb_info.module_identities)[0].attributes_mask = "FFFFFFFF"; }, none_s,
       inv + "malformed tdxModule field lengths"},
      {"module second level OutOfDate", none_c, [](QuoteSpec& s) { s.tee_tcb_svn[0] = 3; },
       rej + "TDXModule:OutOfDate"},
      {"module below every level", none_c,
       [](QuoteSpec& s) {
         // The first SVN byte is compared with the identity's own levels. A value of 3 falls to
         // the second level, which is OutOfDate; 1 is below both, and that gets its own status
         // word.
         s.tee_tcb_svn[0] = 1;
       },
       rej + "TDXModuleOutOfRange"},
      {"major 0 uses tdxModule", [](TdxWorldConfig& c) { c.tcb_info.levels[0].tdx[1] = 0; },
       [](QuoteSpec& s) { s.tee_tcb_svn[1] = 0; }, ok},
      {"major 0 tdxModule mismatch",
       [](TdxWorldConfig& c) {
         // With major 0 the document's tdxModule object is used and no identity is looked up. The
         // quote's second SVN byte is then 0, so the level's requirement must drop to 0 as well,
         // or the first TCB level would no longer match.
         c.tcb_info.levels[0].tdx[1] = 0;
         // 95 zeros and a 1 make 96 digits, or 48 bytes. The length is right, so the value and not
         // the size is what fails.
         c.tcb_info.module_mrsigner = std::string(95, '0') + "1";
       },
       [](QuoteSpec& s) { s.tee_tcb_svn[1] = 0; }, inv + "TDX module MRSIGNERSEAM mismatch"},
      {"second level SWHardeningNeeded",
       [](TdxWorldConfig& c) { c.tcb_info.levels[1].status = "SWHardeningNeeded"; },
       [](QuoteSpec& s) { s.tee_tcb_svn[2] = 1; }, "accepted SWHardeningNeeded/UpToDate/UpToDate"},
      {"second level OutOfDate", none_c, [](QuoteSpec& s) { s.tee_tcb_svn[2] = 1; }, rej + "OutOfDate"},
      {"matching level with another word",
       [](TdxWorldConfig& c) { c.tcb_info.levels[0].status = "ConfigurationNeeded"; }, none_s,
       rej + "ConfigurationNeeded"},
      {"status words are case-sensitive", [](TdxWorldConfig& c) { c.tcb_info.levels[0].status = "uptodate"; },
       none_s, rej + "uptodate"},
      {"level with 15 TDX components is skipped",
       [](TdxWorldConfig& c) {
         // A level without exactly 16 components is passed over, not treated as an error. The row
         // with 17 SGX components shows the same from the other side.
         c.tcb_info.levels[0].tdx.resize(15);
         // Giving the next level an acceptable but different status makes the result reveal which
         // level was chosen.
         c.tcb_info.levels[1].status = "SWHardeningNeeded";
       },
       none_s, "accepted SWHardeningNeeded/UpToDate/UpToDate"},
      {"level with 17 SGX components is skipped", [](TdxWorldConfig& c) { c.tcb_info.levels[0].sgx.resize(17); },
       none_s, rej + "OutOfDate"},
      {"PCESVN below the first level", [](TdxWorldConfig& c) { c.pck_leaf.sgx->pcesvn = 10; }, none_s,
       rej + "OutOfDate"},
      {"SGX component 16 decides", [](TdxWorldConfig& c) { c.tcb_info.levels[0].sgx[15] = 1; }, none_s,
       rej + "OutOfDate"},
      {"TDX component 16 decides", [](TdxWorldConfig& c) { c.tcb_info.levels[0].tdx[15] = 1; }, none_s,
       rej + "OutOfDate"},
      {"levels in document order, not sorted",
       [](TdxWorldConfig& c) {
         // The first level that the platform meets decides, even if a better one follows. With the
         // lower level in front, an up-to-date platform is reported as OutOfDate. Sorting the
         // levels would change this outcome.
         std::swap(c.tcb_info.levels[0], c.tcb_info.levels[1]);
       },
       none_s, rej + "OutOfDate"},
      {"below every level", [](TdxWorldConfig& c) { c.pck_leaf.sgx->pcesvn = 9; }, none_s, rej + "UnmatchedTcbLevel"},
      {"QE Identity chain", [](TdxWorldConfig& c) { c.tcb_signing.corrupt_signature = true; }, none_s,
       "Intel PCS collateral signature failed: X.509 issuer signature mismatch"},
      {"QE Identity signer revoked", [](TdxWorldConfig& c) { c.root_crl.revoked_serials = {0x4005}; }, none_s,
       rev + "QE Identity issuer chain",
       [](PcsCollateralBundle& b) {
         // The QE Identity gets a signer with serial 0x4005, which the root CRL lists. The TCB
         // Info signer keeps its own serial, so the earlier revocation check passes and the QE
         // chain is the one reported.
         b.qe_identity_issuer_chain =
             world_with([](TdxWorldConfig& c) { c.tcb_signing.serial = 0x4005; }).tcb_signing_pem() +
             TdxWorld().root_pem();
       }},
      {"QE field lengths", [](TdxWorldConfig& c) { c.qe_identity.mrsigner += "00"; }, none_s,
       inv + "malformed QE Identity field lengths"},
      {"QE field not hex", [](TdxWorldConfig& c) { c.qe_identity.miscselect_mask = "FFFFFFFG"; }, none_s,
       inv + "invalid hex char"},
      {"QE miscselect", none_c, [](QuoteSpec& s) { s.qe_miscselect = 0x10; }, qe + "QE miscselect mismatch"},
      {"QE attributes", none_c, [](QuoteSpec& s) { s.qe_attributes[0] = 0x13; }, qe + "QE attributes mismatch"},
      {"QE attributes outside the mask", none_c, [](QuoteSpec& s) { s.qe_attributes[0] = 0x15; }, ok},
      {"QE MRSIGNER", none_c, [](QuoteSpec& s) { s.qe_mrsigner = ByteArray<32>{1}; }, qe + "QE MRSIGNER mismatch"},
      {"QE ISVPRODID", none_c, [](QuoteSpec& s) { s.qe_isvprodid = 1; }, qe + "QE ISVPRODID mismatch"},
      {"QE second level", none_c, [](QuoteSpec& s) { s.qe_isvsvn = 3; }, rej + "QE:OutOfDate"},
      {"QE below every level", none_c, [](QuoteSpec& s) { s.qe_isvsvn = 1; },
       qe + "QE ISVSVN below minimum accepted level"},
      {"QE no levels", [](TdxWorldConfig& c) { c.qe_identity.levels.clear(); }, none_s,
       qe + "QE ISVSVN below minimum accepted level"},
      {"QE SWHardeningNeeded", [](TdxWorldConfig& c) { c.qe_identity.levels[0].second = "SWHardeningNeeded"; },
       none_s, "accepted UpToDate/UpToDate/SWHardeningNeeded"},
  };
  // The order is fixed: configure, build and sign the world, shape the quote, and damage the
  // bundle last. The config must come before construction, since the quote and the collateral are
  // both derived from it.
  for (const auto& c : cases) {
    TdxWorldConfig cfg = TdxWorldConfig::defaults();
    c.config(cfg);
    TdxWorld world(cfg);
    QuoteSpec spec;
    // A nonzero pattern makes the report data comparison meaningful. It is set before the row's
    // own edit, which may override it.
    spec.report_data.fill(0x42);
    c.spec(spec);
    PcsCollateralBundle bundle = world.collateral();
    if (c.bundle) c.bundle(bundle);
    EXPECT_EQ(evaluate(world, spec, bundle), c.expected) << c.name;
  }
}

TEST(PcsTcbEval, ReportsFmspcPceidAndQuote) {
  TdxWorldConfig cfg = TdxWorldConfig::defaults();
  // Leaf and TCB Info must name the same PCE, or evaluation stops at the PCEID mismatch. The bytes
  // 0x12 0x34 correspond to the text 1234, in the same order.
  cfg.pck_leaf.sgx->pceid = {0x12, 0x34};
  cfg.tcb_info.pce_id = "1234";
  TdxWorld world(cfg);
  QuoteSpec spec;
  // Uses the version 5 quote layout, so the body fields read back below have passed through that
  // parser and not just through the version 4 one.
  spec.version = 5;
  spec.v5_body_type = 3;
  spec.mrtd.fill(9);
  auto r = verify_tdx_quote_with_pcs_collateral_at(world.quote(spec), spec.report_data, world.root_pem(),
                                                   world.collateral(), world.now());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->pceid, (ByteArray<2>{0x12, 0x34}));
  EXPECT_EQ(r->fmspc, cfg.pck_leaf.sgx->fmspc);
  EXPECT_EQ(r->quote.mrtd, spec.mrtd);
  EXPECT_EQ(r->quote.version, 5);
}

TEST(PcsTcbEval, EachDistinctSignatureIsCheckedOncePerCall) {
  // Quote body, QE report, leaf, PCK Platform CA, root self-signature, root
  // CA CRL, PCK CRL, TCB signing certificate, TCB Info, QE Identity: ten
  // distinct signatures. The root's self-signature meets the chain walker
  // four times and the two intermediates twice each; each is checked once.
  TdxWorld world;
  QuoteSpec spec;
  // Both calls get the same bytes, so a result remembered from the first call would show up as a
  // lower count in the second.
  const Bytes quote = world.quote(spec);
  for (int call = 0; call < 2; ++call) {  // nothing carries over between calls
    // The counter belongs to the thread and keeps running, so a test can only use differences.
    // Collateral is fetched inside the measured span, and the exact total shows that fetching it
    // verifies nothing.
    const uint64_t before = p256::verifications_on_this_thread();
    auto r = verify_tdx_quote_with_pcs_collateral_at(quote, spec.report_data, world.root_pem(), world.collateral(),
                                                     world.now());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(p256::verifications_on_this_thread() - before, 10u) << "call " << call;
  }
  const uint64_t before = p256::verifications_on_this_thread();
  ASSERT_TRUE(verify_tdx_quote_cryptographic_at(quote, spec.report_data, world.root_pem(), world.now()));
  // Without collateral the five are the quote body, the QE report, the leaf, the platform CA and
  // the root.
  EXPECT_EQ(p256::verifications_on_this_thread() - before, 5u);
  ASSERT_TRUE(world.collateral().validate_standalone(world.root_pem(), std::nullopt, world.now()));
  // Root CA CRL, PCK Platform CA, root, PCK CRL, TCB signing certificate,
  // TCB Info, QE Identity.
  EXPECT_EQ(p256::verifications_on_this_thread() - before - 5, 7u);
}

TEST(PcsTcbEval, AcceptableStatuses) {
  // The comparison is exact: another letter case, a trailing space or an empty word is refused.
  // The first element spells out the pair type because the braced ones after it cannot be deduced
  // on their own.
  for (auto [word, ok] : {std::pair<const char*, bool>{"UpToDate", true}, {"SWHardeningNeeded", true},
                          {"uptodate", false}, {"OutOfDate", false}, {"ConfigurationNeeded", false},
                          {"UpToDate ", false}, {"", false}})
    EXPECT_EQ(pcs::is_acceptable_tcb_status(word), ok) << word;
}

TEST(PcsTcbEval, ModuleFieldsHelper) {
  ByteArray<48> mr{};
  // Under a mask byte of 0F the leading 0xff becomes 0x0f. The closing 0x80 meets a zero mask
  // byte, so it must not influence the result.
  ByteArray<8> attrs{0xff, 0, 0, 0, 0, 0, 0, 0x80};
  const std::string zeros(96, '0');
  // The masked first byte equals 0F and the remaining bytes are zero, so the fields agree. In the
  // next call one of the two hex strings is zero, and the comparison fails.
  EXPECT_TRUE(pcs::check_tdx_module_fields(mr, attrs, zeros, "0F00000000000000", "0F00000000000000").has_value());
  EXPECT_EQ(pcs::check_tdx_module_fields(mr, attrs, zeros, "0000000000000000", "0F00000000000000").error().to_string(),
            "invalid Intel PCS collateral: TDX module SEAMATTRIBUTES mismatch");
  // Two more digits make 98, or 49 bytes instead of 48. The text is valid hex, so it decodes and
  // is refused for its length.
  EXPECT_EQ(pcs::check_tdx_module_fields(mr, attrs, zeros + "00", "00", "00").error().to_string(),
            "invalid Intel PCS collateral: malformed tdxModule field lengths");
  // A single digit cannot be decoded, and that error is reported before any length is compared.
  EXPECT_EQ(pcs::check_tdx_module_fields(mr, attrs, "0", "00", "00").error().to_string(),
            "invalid Intel PCS collateral: odd hex length");
}

}  // namespace
}  // namespace vy
