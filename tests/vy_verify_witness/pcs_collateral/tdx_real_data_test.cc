// Real TDX quotes with the Intel PCS collateral of their day, read by path
// from tests/data.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "support/paths.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"

namespace vy {
namespace {

namespace fs = std::filesystem;

// Runs TDX quote verification on recorded quotes with the collateral stored beside them, at clock
// times derived from each row's validity window. Most tests walk the real_sets table, load a row's
// directory with load_set, and judge the verifier's answer, often through the single string that
// outcome builds. Window edges, the collateral alone, the reported fields and a reformatted QE
// Identity are tested separately. The last test flips single bytes: a covered byte must cause
// rejection, while a byte between PEM blocks must leave the result unchanged. The verification
// time is passed in explicitly, so a row does not age with the calendar.
struct RealSet {
  std::string name;
  // Unix seconds, both inclusive: the verdict must hold at from and at to, and the collateral must
  // count as expired at from - 1 and to + 1.
  uint64_t from, to;
  // Empty when accepted (then all three statuses are "UpToDate").
  std::string rejection;
};

// The first string of each row is also its directory name under the data directory, so renaming
// one means renaming the other. The table is built once on first call, and the returned reference
// stays valid for the whole run.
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

std::string real_dir() { return (fs::path(testing::data_dir()) / "tdx-real").string(); }

// The data lives in the repository: a missing directory is a failure.
#define REQUIRE_REAL_DATA()                  \
  const std::string kRealDir = real_dir();   \
  ASSERT_TRUE(fs::is_directory(kRealDir)) << kRealDir << " is missing"

struct Loaded {
  Bytes quote;
  std::string root_pem;
  PcsCollateralBundle bundle;
  ByteArray<64> report_data{};
};

// Reads one row's files into memory. The checks here are EXPECT because gtest's ASSERT macros need
// a function returning void.
Loaded load_set(const std::string& dir, const std::string& name) {
  Loaded l;
  fs::path base = fs::path(dir) / name;
  auto q = vy::testing::read_test_file((base / "quote.bin").string());
  EXPECT_TRUE(q.has_value()) << name;
  l.quote.assign(q->begin(), q->end());
  l.root_pem = vy::testing::read_test_file((base / "root_ca.pem").string()).value();
  l.bundle = PcsCollateralBundle::load_from_dir((base / "collateral").string()).value();
  auto parsed = parse_tdx_quote(l.quote);
  EXPECT_TRUE(parsed.has_value()) << name;
  // The expected report data comes from the quote itself, so an unmodified quote matches it and
  // the verdict depends on the signatures, the collateral and the time. It stays all zero if
  // parsing fails.
  if (parsed) l.report_data = parsed->report_data;
  return l;
}

// Folds success and failure into one string so a single comparison covers both. Other tests
// recognise success by the "accepted" prefix, so it must stay at the front.
std::string outcome(const Loaded& l, uint64_t now) {
  auto r = verify_tdx_quote_with_pcs_collateral_at(l.quote, l.report_data, l.root_pem, l.bundle, now);
  if (!r) return r.error().to_string();
  return "accepted " + r->tcb_status + "/" + r->tdx_module_status + "/" + r->qe_identity_status;
}

// Must produce the same text as outcome, including the order TCB, TDX module, QE Identity.
std::string expected_outcome(const RealSet& s) {
  return s.rejection.empty() ? "accepted UpToDate/UpToDate/UpToDate" : s.rejection;
}

TEST(TdxRealData, EveryRowInsideItsWindow) {
  REQUIRE_REAL_DATA();
  for (const auto& s : real_sets()) {
    Loaded l = load_set(kRealDir, s.name);
    // Halving the difference avoids adding two timestamps. For the first row the window is 1723321
    // seconds, half is 861660, and mid is 1687939438.
    const uint64_t mid = s.from + (s.to - s.from) / 2;
    EXPECT_EQ(outcome(l, mid), expected_outcome(s)) << s.name;
    // Both ends are inside the window.
    EXPECT_EQ(outcome(l, s.from), expected_outcome(s)) << s.name;
    EXPECT_EQ(outcome(l, s.to), expected_outcome(s)) << s.name;
  }
}

// Only rows with an empty rejection are used, since a rejected quote returns an error and has no
// fields to compare.
TEST(TdxRealData, AcceptedSetsReportTheirFields) {
  REQUIRE_REAL_DATA();
  for (const auto& s : real_sets()) {
    if (!s.rejection.empty()) continue;
    Loaded l = load_set(kRealDir, s.name);
    auto expected = vy::testing::read_test_file((fs::path(kRealDir) / s.name / "expected.json").string()).value();
    auto r = verify_tdx_quote_with_pcs_collateral_at(l.quote, l.report_data, l.root_pem, l.bundle,
                                                     s.from + (s.to - s.from) / 2);
    // Must be fatal, because the lines below dereference r.
    ASSERT_TRUE(r.has_value()) << s.name;
    // The independently parsed values appear in expected.json as hex text.
    EXPECT_NE(expected.find(encode_hex(r->quote.mrtd)), std::string::npos) << s.name;
    for (const auto& rt : r->quote.rtmr) EXPECT_NE(expected.find(encode_hex(rt)), std::string::npos) << s.name;
    // The search includes the key and its exact spacing, so the value cannot match under another
    // key. The letter case of encode_hex must also agree with the file.
    EXPECT_NE(expected.find("\"FMSPC\": \"" + encode_hex(r->fmspc) + "\""), std::string::npos) << s.name;
    EXPECT_NE(expected.find("\"PCEID\": \"" + encode_hex(r->pceid) + "\""), std::string::npos) << s.name;
    // The three certificates are the PCK leaf, its intermediate CA and the root.
    EXPECT_EQ(r->quote.pck_chain_len, 3u);
    // Bit 0 of the TD attributes is the DEBUG flag, so this states that the accepted quotes come
    // from non-debug TDs.
    EXPECT_EQ(r->quote.td_attributes & 1, 0u);
  }
}

TEST(TdxRealData, OneSecondOutsideTheWindowIsRejected) {
  REQUIRE_REAL_DATA();
  for (const auto& s : real_sets()) {
    Loaded l = load_set(kRealDir, s.name);
    auto fmspc = l.bundle.fmspc_hex().value();
    // For the third row these times are 1750329146 and 1752919236, each just past an inclusive
    // end.
    for (uint64_t t : {s.from - 1, s.to + 1}) {
      std::string got = outcome(l, t);
      // With start position 0, rfind can match only at the beginning, so this is a prefix test and
      // npos means the text does not start with "accepted".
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
      // The Expired kind covers both directions: it is expected before the window opens as well as
      // after it closes.
      EXPECT_EQ(standalone.error().kind, PcsError::Kind::Expired) << s.name << " at " << t << ": "
                                                                   << standalone.error().to_string();
    }
  }
}

// Checks the midpoint for every row, including those whose quote is rejected: an unacceptable TCB
// level is a verdict on the quote and does not make the collateral invalid.
TEST(TdxRealData, StandaloneValidationInsideAndOutside) {
  REQUIRE_REAL_DATA();
  for (const auto& s : real_sets()) {
    Loaded l = load_set(kRealDir, s.name);
    const uint64_t mid = s.from + (s.to - s.from) / 2;
    auto fmspc = l.bundle.fmspc_hex();
    ASSERT_TRUE(fmspc.has_value()) << s.name;
    auto ok = l.bundle.validate_standalone(l.root_pem, *fmspc, mid);
    EXPECT_TRUE(ok.has_value()) << s.name << ": " << (ok ? "" : ok.error().to_string());
  }
}

// The signature covers the exact bytes of the JSON object, so the same content with different
// whitespace must fail.
TEST(TdxRealData, ReindentedQeIdentityFailsItsSignature) {
  REQUIRE_REAL_DATA();
  fs::path neg = fs::path(kRealDir) / "negative";
  auto root = x509::Certificate::from_pem(vy::testing::read_test_file((neg / "root_ca.pem").string()).value());
  ASSERT_TRUE(root.has_value());
  auto chain_pem = vy::testing::read_test_file((neg / "qe_identity_issuer_chain_2018-2025.pem").string()).value();
  auto compact = vy::testing::read_test_file((neg / "qe_identity_2024-05_compact.json").string()).value();
  auto pretty = vy::testing::read_test_file((neg / "qe_identity_2024-05_pretty_printed.json").string()).value();
  auto chain = pcs::parse_pem_cert_chain(chain_pem);
  ASSERT_TRUE(chain.has_value());
  auto doc = pcs::parse_qe_identity_doc(compact);
  ASSERT_TRUE(doc.has_value());
  // Using the document's own issue date as the clock keeps expiry from being the reason for a
  // failure.
  uint64_t now = pcs::parse_rfc3339_utc(doc->enclave_identity.issue_date).value();
  // The compact form is the control: it shows that this signer and this time work, leaving the
  // formatting as the difference when the pretty form fails.
  auto good = pcs::verify_qe_identity_document(compact, chain->front(), now);
  EXPECT_TRUE(good.has_value()) << (good ? "" : good.error().to_string());
  auto bad = pcs::verify_qe_identity_document(pretty, chain->front(), now);
  ASSERT_FALSE(bad.has_value());
  // Comparing the full message pins the failure to the signature step, so a parse or date error
  // would not pass for it.
  EXPECT_EQ(bad.error().to_string(),
            "Intel PCS collateral signature failed: QE Identity signature verification failed");
}

}  // namespace
}  // namespace vy

namespace vy {
namespace {

// Positions inside the base64 bodies of every PEM block of `text` (a third
// and two thirds of the way through each), offset by `base`.
void pem_body_positions(std::string_view text, size_t base, std::vector<size_t>* out) {
  // Each pass handles one BEGIN/END pair and yields three positions. The scan stops at the first
  // block lacking a line break or an END marker.
  size_t pos = 0;
  for (;;) {
    size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) return;
    size_t body = text.find('\n', begin);
    size_t end = text.find("-----END ", begin);
    if (body == std::string_view::npos || end == std::string_view::npos) return;
    for (size_t frac : {1, 2}) {
      // If END lies 900 bytes after the header's newline, the samples start at +300 and +600. The
      // loop then moves forward to a letter or digit, because a line break carries no certificate
      // data.
      size_t p = body + (end - body) * frac / 3;
      while (p < end && !std::isalnum(static_cast<unsigned char>(text[p]))) ++p;
      out->push_back(base + p);
    }
    // Near the end: inside the signature value.
    size_t p = end - 16;
    while (p > body && !std::isalnum(static_cast<unsigned char>(text[p]))) --p;
    out->push_back(base + p);
    // Skips the 9 characters of "-----END " so the next search starts beyond this block's end
    // marker.
    pos = end + 9;
  }
}

// Bytes between PEM blocks, which no check reads.
void pem_gap_positions(std::string_view text, size_t base, std::vector<size_t>* out) {
  size_t pos = 0;
  for (;;) {
    size_t end = text.find("-----END CERTIFICATE-----", pos);
    if (end == std::string_view::npos) return;
    // 25 is the length of the END CERTIFICATE marker, so after is the first byte behind it.
    size_t after = end + 25;
    size_t next = text.find("-----BEGIN CERTIFICATE-----", after);
    if (next == std::string_view::npos) return;
    // Blocks that touch have no gap and add nothing. Text behind the last block is not sampled
    // either, since the loop returns when no further BEGIN follows.
    if (next > after) out->push_back(base + after);
    pos = after;
  }
}

struct QuoteOffsets {
  size_t d = 0, a = 0, pem = 0, p = 0;
};

// Walks the variable-length tail of the quote, where lengths are little-endian. d is the size of
// the signed header and body, a the length of the QE authentication data, pem the start of the PEM
// text and p its length. With d = 632 and a = 32, pem is 632 + 594 + 32 = 1258.
QuoteOffsets quote_offsets(const Bytes& q) {
  QuoteOffsets o;
  o.d = parse_tdx_quote(q).value().signed_len;
  o.a = q[o.d + 586] | (q[o.d + 587] << 8);
  o.pem = o.d + 594 + o.a;
  // Reads the low three bytes of the four-byte length, enough for sizes below 16 MiB.
  o.p = q[o.d + 590 + o.a] | (q[o.d + 591 + o.a] << 8) | (q[o.d + 592 + o.a] << 16);
  return o;
}

TEST(TdxRealData, SingleByteChangesInCoveredRegionsAreRejected) {
  REQUIRE_REAL_DATA();
  size_t gaps_tested = 0;
  for (const auto& s : real_sets()) {
    if (!s.rejection.empty()) continue;
    const Loaded base = load_set(kRealDir, s.name);
    const uint64_t mid = s.from + (s.to - s.from) / 2;
    const std::string accepted = outcome(base, mid);
    // Without an accepted baseline, every "not accepted" check below would pass without proving
    // anything.
    ASSERT_EQ(accepted.rfind("accepted", 0), 0u) << s.name;

    // The quote: header, body, signature data, QE report, certification data, PEM.
    const QuoteOffsets o = quote_offsets(base.quote);
    // A version 4 quote signs a 48-byte header and a 584-byte body, 632 in all. Version 5 puts a
    // 2-byte type and a 4-byte size before the body, so it starts at 54.
    const size_t body = o.d == 632 ? 48 : 54;
    std::vector<size_t> quote_pos = {0, 2, 4, 9, 12, 20, 30, 47};
    // Offsets into the TD report body, whose first 584 bytes have the same layout in each form.
    // For example, 140 falls in MRTD, 330 in the first RTMR, and 530 and 583 in the report data.
    for (size_t off : {0, 20, 70, 115, 121, 140, 200, 300, 330, 400, 450, 480, 530, 583})
      quote_pos.push_back(body + off);
    // Offsets behind the signed part: the length at 0, the quote signature from 4, the attestation
    // key from 68, the certification header from 132, the QE report from 138, its signature from
    // 522 and the authentication data length from 586.
    for (size_t off : {0, 1, 4, 40, 67, 68, 100, 131, 132, 134, 138, 160, 250, 458, 490, 521, 522, 560, 585, 586})
      quote_pos.push_back(o.d + off);
    // Samples the middle of the authentication data, which exists only when its length is not
    // zero.
    if (o.a > 0) quote_pos.push_back(o.d + 588 + o.a / 2);
    quote_pos.push_back(o.d + 588 + o.a);
    quote_pos.push_back(o.d + 591 + o.a);  // P; its low bit would only drop the final newline
    std::string_view pem(reinterpret_cast<const char*>(base.quote.data()) + o.pem, o.p);
    pem_body_positions(pem, o.pem, &quote_pos);
    for (size_t p : quote_pos) {
      // A fresh copy per position keeps exactly one byte changed at a time.
      Loaded l = base;
      ASSERT_LT(p, l.quote.size());
      l.quote[p] ^= 0x01;
      std::string got = outcome(l, mid);
      EXPECT_NE(got.rfind("accepted", 0), 0u) << s.name << " quote byte " << p;
    }
    std::vector<size_t> gaps;
    pem_gap_positions(pem, o.pem, &gaps);
    for (size_t p : gaps) {
      ++gaps_tested;
      Loaded l = base;
      l.quote[p] ^= 0x01;
      EXPECT_EQ(outcome(l, mid), accepted) << s.name << " quote PEM gap byte " << p;
    }

    // The collateral files.
    auto fields = base.bundle.fields();
    // fields() and kFileNames share one order, so f selects both the text and its name. Index 0 is
    // the TCB Info file.
    for (size_t f = 0; f < fields.size(); ++f) {
      const std::string& text = *fields[f];
      std::vector<size_t> pos, uncovered;
      std::string_view name = PcsCollateralBundle::kFileNames[f];
      if (name.ends_with(".pem")) {
        pem_body_positions(text, 0, &pos);
        pem_gap_positions(text, 0, &uncovered);
      } else if (name.ends_with(".json")) {
        auto raw = pcs::extract_raw_json_object_field(text, f == 0 ? "tcbInfo" : "enclaveIdentity").value();
        // This subtraction needs raw to be a view into text, not a copy.
        size_t start = static_cast<size_t>(raw.data() - text.data());
        // Nine evenly spaced positions, including the first and last byte of the signed object. A
        // size of 801 gives 0, 100, 200 and so on up to 800.
        for (size_t k = 0; k <= 8; ++k) pos.push_back(start + (raw.size() - 1) * k / 8);
        size_t sig = text.find("\"signature\"");
        ASSERT_NE(sig, std::string::npos);
        // These three hit the key name itself, then an early and a late part of the signature's
        // hex digits.
        pos.push_back(sig + 2);
        pos.push_back(sig + 20);
        pos.push_back(sig + 100);
      } else {
        // Files of other types are sampled by plain offsets. Front offsets stop 80 bytes before
        // the end, so a 212-byte file uses those up to 120, and the offsets counted from the back
        // cover the tail.
        for (size_t p : {0, 1, 5, 10, 20, 40, 80, 120, 160, 200})
          if (p < text.size() - 80) pos.push_back(p);
        for (size_t back : {1, 10, 30, 60}) pos.push_back(text.size() - back);
      }
      ASSERT_FALSE(pos.empty()) << name;
      for (size_t p : pos) {
        Loaded l = base;
        (*l.bundle.fields()[f])[p] ^= 0x01;
        std::string got = outcome(l, mid);
        EXPECT_NE(got.rfind("accepted", 0), 0u) << s.name << " " << name << " byte " << p;
      }
      // Stays empty for files that are not PEM, so they have no positions that are expected to be
      // harmless.
      for (size_t p : uncovered) {
        ++gaps_tested;
        Loaded l = base;
        (*l.bundle.fields()[f])[p] ^= 0x01;
        EXPECT_EQ(outcome(l, mid), accepted) << s.name << " " << name << " gap byte " << p;
      }
    }
  }
  // Text between PEM blocks is read by nothing; some such bytes were flipped.
  EXPECT_GT(gaps_tested, 0u);
}

}  // namespace
}  // namespace vy
