// Real TDX quotes with the Intel PCS collateral of their day, read by path
// from the shared data directory beside the project.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "support/paths.h"
#include "vy_verify_witness/tcb_eval.h"

namespace vy {
namespace {

namespace fs = std::filesystem;

// Checks the verifier against recorded TDX quotes and their stored collateral, taken from an
// optional shared directory; without that directory the tests skip. The table gives each row a
// time window and a verdict, load_set reads the row's files, and outcome turns the verifier's
// answer into one comparable string. The tests then probe the middle and edges of the window, one
// second beyond it, the collateral on its own, and a QE Identity whose whitespace was changed.
// Times are passed in, so old collateral stays usable.
struct RealSet {
  std::string name;
  // Inclusive bounds in Unix seconds; one step beyond either of them must make the collateral
  // expired.
  uint64_t from, to;
  // Empty when accepted (then all three statuses are "UpToDate").
  std::string rejection;
};

// Each name doubles as a subdirectory of the data directory. An empty last string marks a row that
// must be accepted.
const std::vector<RealSet>& real_sets() {
  static const std::vector<RealSet> sets = {
      {"01_go-tdx-guest_2023-06_50806f000000_v4", 1687077778, 1688801099,
       "Intel TDX TCB status rejected by policy: UnmatchedTcbLevel"},
      {"02_zkdcap_2025-01_00806f050000_v4", 1737464319, 1740048928,
       "Intel TDX TCB status rejected by policy: OutOfDate"},
      {"03_dcap-qvl_2025-06_b0c06f000000_v4", 1750329147, 1752919235, ""},
      {"04_automata-solana_2025-07_00806f050000_v4", 1751880026, 1754471203,
       "Intel TDX TCB status rejected by policy: OutOfDate"},
      {"05_dcap-qvl-near_2025-09_20a06f000000_v4", 1756798919, 1759388631, ""},
      {"06_automata-1025_2025-10_00806f050000_v4", 1760896130, 1762944332, ""},
      {"07_dcap-qvl-outdated_2026-02_90c06f000000_v5", 1771412331, 1774003275,
       "Intel TDX TCB status rejected by policy: UnmatchedTcbLevel"},
      {"08_go-tdx-guest-v5_2026-02_90c06f000000_v5", 1771411335, 1772549366, ""},
      {"09_near-mpc_2026-08_b0c06f000000_v4", 1786617938, 1789171031, ""},
  };
  return sets;
}

// An empty result means the data is absent, either because no shared directory is known or because
// it has no tdx-real subdirectory. The macro below turns that into a skip.
std::string real_dir() {
  std::string shared = testing::shared_dir();
  if (shared.empty()) return "";
  fs::path p = fs::path(shared) / "tdx-real";
  return fs::is_directory(p) ? p.string() : "";
}

// Must be the first statement of a test: it declares kRealDir for the rest of the body, and
// GTEST_SKIP returns from the test before any file is opened.
#define REQUIRE_REAL_DATA()                                                            \
  const std::string kRealDir = real_dir();                                             \
  if (kRealDir.empty()) GTEST_SKIP() << "../shared/tdx-real is absent; real TDX data " \
                                        "tests skipped"

struct Loaded {
  Bytes quote;
  std::string root_pem;
  PcsCollateralBundle bundle;
  ByteArray<64> report_data{};
};

Loaded load_set(const std::string& dir, const std::string& name) {
  Loaded l;
  fs::path base = fs::path(dir) / name;
  auto q = read_whole_file((base / "quote.bin").string());
  EXPECT_TRUE(q.has_value()) << name;
  l.quote.assign(q->begin(), q->end());
  l.root_pem = read_whole_file((base / "root_ca.pem").string()).value();
  l.bundle = PcsCollateralBundle::load_from_dir((base / "collateral").string()).value();
  auto parsed = parse_tdx_quote(l.quote);
  EXPECT_TRUE(parsed.has_value()) << name;
  // Feeding the quote's own report data back to the verifier makes that comparison succeed,
  // leaving the remaining checks to decide the verdict.
  if (parsed) l.report_data = parsed->report_data;
  return l;
}

// The result is either the error text or the three statuses joined by slashes behind "accepted",
// the prefix the window test looks for.
std::string outcome(const Loaded& l, uint64_t now) {
  auto r = verify_tdx_quote_with_pcs_collateral_at(l.quote, l.report_data, l.root_pem, l.bundle, now);
  if (!r) return r.error().to_string();
  return "accepted " + r->tcb_status + "/" + r->tdx_module_status + "/" + r->qe_identity_status;
}

std::string expected_outcome(const RealSet& s) {
  return s.rejection.empty() ? "accepted UpToDate/UpToDate/UpToDate" : s.rejection;
}

TEST(TdxRealData, EveryRowInsideItsWindow) {
  REQUIRE_REAL_DATA();
  for (const auto& s : real_sets()) {
    Loaded l = load_set(kRealDir, s.name);
    // The midpoint stands for ordinary use. A window from 100 to 201 would give 100 + 101 / 2 =
    // 150, as integer division rounds down.
    const uint64_t mid = s.from + (s.to - s.from) / 2;
    EXPECT_EQ(outcome(l, mid), expected_outcome(s)) << s.name;
    // Both ends are inside the window.
    EXPECT_EQ(outcome(l, s.from), expected_outcome(s)) << s.name;
    EXPECT_EQ(outcome(l, s.to), expected_outcome(s)) << s.name;
  }
}

// Compares parsed fields with separately recorded values, so a parser that reads a wrong offset
// fails even when the signatures verify.
TEST(TdxRealData, AcceptedSetsReportTheirFields) {
  REQUIRE_REAL_DATA();
  for (const auto& s : real_sets()) {
    if (!s.rejection.empty()) continue;
    Loaded l = load_set(kRealDir, s.name);
    auto expected = read_whole_file((fs::path(kRealDir) / s.name / "expected.json").string()).value();
    auto r = verify_tdx_quote_with_pcs_collateral_at(l.quote, l.report_data, l.root_pem, l.bundle,
                                                     s.from + (s.to - s.from) / 2);
    // Stops the test on a rejection, since r holds no quote to read in that case.
    ASSERT_TRUE(r.has_value()) << s.name;
    // The independently parsed values appear in expected.json as hex text.
    EXPECT_NE(expected.find(encode_hex(r->quote.mrtd)), std::string::npos) << s.name;
    for (const auto& rt : r->quote.rtmr) EXPECT_NE(expected.find(encode_hex(rt)), std::string::npos) << s.name;
    EXPECT_NE(expected.find("\"FMSPC\": \"" + encode_hex(r->fmspc) + "\""), std::string::npos) << s.name;
    EXPECT_NE(expected.find("\"PCEID\": \"" + encode_hex(r->pceid) + "\""), std::string::npos) << s.name;
    EXPECT_EQ(r->quote.pck_chain_len, 3u);
    // Bit 0 marks a debuggable TD; it must be clear in the accepted rows.
    EXPECT_EQ(r->quote.td_attributes & 1, 0u);
  }
}

TEST(TdxRealData, OneSecondOutsideTheWindowIsRejected) {
  REQUIRE_REAL_DATA();
  for (const auto& s : real_sets()) {
    Loaded l = load_set(kRealDir, s.name);
    auto fmspc = l.bundle.fmspc_hex().value();
    // Tries both sides, as the start of validity is enforced as well as its end.
    for (uint64_t t : {s.from - 1, s.to + 1}) {
      std::string got = outcome(l, t);
      // A search limited to position 0 tests the prefix only, so "accepted" later in a message
      // would not count.
      EXPECT_EQ(got.rfind("accepted", 0), std::string::npos) << s.name << " at " << t;
      // Accepted sets fail on the expired piece. Rejected sets whose window
      // edge is the QE Identity keep their TCB rejection, which comes first.
      if (s.rejection.empty())
        EXPECT_NE(got.find("expired or not yet valid"), std::string::npos) << s.name << " at " << t << ": " << got;
      else
        EXPECT_TRUE(got == s.rejection || got.find("expired or not yet valid") != std::string::npos)
            << s.name << " at " << t << ": " << got;
      // The collateral alone is out of date one second outside the window.
      auto standalone = l.bundle.validate_standalone(l.root_pem, fmspc, t);
      ASSERT_FALSE(standalone.has_value()) << s.name << " at " << t;
      // Checks the error kind as well as the failure, so a broken chain or signature cannot pass
      // for an expiry.
      EXPECT_EQ(standalone.error().kind, PcsError::Kind::Expired) << s.name << " at " << t << ": "
                                                                   << standalone.error().to_string();
    }
  }
}

// Runs at the midpoint for accepted and rejected rows alike, because collateral can be valid while
// reporting that a platform is out of date.
TEST(TdxRealData, StandaloneValidationInsideAndOutside) {
  REQUIRE_REAL_DATA();
  for (const auto& s : real_sets()) {
    Loaded l = load_set(kRealDir, s.name);
    const uint64_t mid = s.from + (s.to - s.from) / 2;
    auto fmspc = l.bundle.fmspc_hex();
    ASSERT_TRUE(fmspc.has_value()) << s.name;
    auto ok = l.bundle.validate_standalone(l.root_pem, *fmspc, mid);
    // error() is called only on failure, as a successful result holds no error.
    EXPECT_TRUE(ok.has_value()) << s.name << ": " << (ok ? "" : ok.error().to_string());
  }
}

TEST(TdxRealData, ReindentedQeIdentityFailsItsSignature) {
  REQUIRE_REAL_DATA();
  fs::path neg = fs::path(kRealDir) / "negative";
  auto root = x509::Certificate::from_pem(read_whole_file((neg / "root_ca.pem").string()).value());
  ASSERT_TRUE(root.has_value());
  auto chain_pem = read_whole_file((neg / "qe_identity_issuer_chain_2018-2025.pem").string()).value();
  auto compact = read_whole_file((neg / "qe_identity_2024-05_compact.json").string()).value();
  auto pretty = read_whole_file((neg / "qe_identity_2024-05_pretty_printed.json").string()).value();
  auto chain = pcs::parse_pem_cert_chain(chain_pem);
  ASSERT_TRUE(chain.has_value());
  auto doc = pcs::parse_qe_identity_doc(compact);
  ASSERT_TRUE(doc.has_value());
  // Takes the time from the document, which keeps it inside its own validity period whenever the
  // test runs.
  uint64_t now = pcs::parse_rfc3339_utc(doc->enclave_identity.issue_date).value();
  auto good = pcs::verify_qe_identity_document(compact, chain->front(), now);
  EXPECT_TRUE(good.has_value()) << (good ? "" : good.error().to_string());
  // Same signer and time as the passing call above; only the text layout differs, and the
  // signature is over the raw text.
  auto bad = pcs::verify_qe_identity_document(pretty, chain->front(), now);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "Intel PCS collateral signature failed: QE Identity signature verification failed");
}

}  // namespace
}  // namespace vy
