// Collateral refresh against an HTTPS server of our own on loopback, serving
// the synthetic TDX world's collateral, trusted through "pcs_ca_file".
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "base/json.h"
#include "base/os.h"
#include "base/str.h"
#include "support/https_server.h"
#include "support/paths.h"
#include "support/tdx_world.h"
#include "vy_federated_daemon/https_get.h"
#include "vy_federated_daemon/pcs_refresh.h"

namespace vy::daemon {
namespace {

using testing::HttpsRoute;

// Runs the collateral refresh end to end over real TLS and checks what it returns, which targets
// it asks for and what it leaves on disk. The fixture writes a synthetic world's collateral to a
// temporary directory, serves the same bundle over HTTPS and points one policy at both. Tests then
// change a route, a policy member or the clock value they pass in, and compare exact error texts.
// The later tests need no server: they check how the policy's JSON members decode and how response
// headers are extracted and percent-decoded.
constexpr std::string_view kTcbTarget = "/tdx/certification/v4/tcb?fmspc=00906ED50000";
constexpr std::string_view kQeTarget = "/tdx/certification/v4/qe/identity";
constexpr std::string_view kCrlTarget = "/sgx/certification/v4/pckcrl?ca=platform&encoding=pem";
constexpr std::string_view kRootCrlTarget = "/certs/IntelSGXRootCA.der";

// Everything but unreserved characters percent-encoded, as the PCS sends it.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more would be negative as a plain char, which
  // isalnum must not be given and which would index kHex out of range.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // A line feed (0x0A) becomes "%0A" and '+' (0x2B) becomes "%2B", so a multi-line PEM chain
      // fits into one header line.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::string> read_collateral(const std::string& dir) {
  std::vector<std::string> files;
  for (std::string_view name : PcsCollateralBundle::kFileNames) {
    auto f = testing::read_test_file(dir + "/" + std::string(name));
    // An unreadable file yields a marker instead of ending the test, so the comparison fails and
    // shows which entry is absent.
    files.push_back(f ? *f : "<missing>");
  }
  return files;
}

// Comparable with read_collateral() only while fields() and kFileNames list the files in the same
// order.
std::vector<std::string> bundle_files(const PcsCollateralBundle& b) {
  std::vector<std::string> out;
  for (const std::string* f : b.fields()) out.push_back(*f);
  return out;
}

// Tests share one policy_, which start() updates member by member rather than replacing. Members
// it does not assign, such as pcs_fmspc_hex, keep whatever a test put there.
class PcsRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A fresh server, world on disk and policy (table cases start over).
  void start() {
    auto s = testing::HttpsTestServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    // The new server is already running when this assignment destroys the previous one, so its
    // base URL can differ after each start() and must be read again.
    server_ = std::move(*s);
    written_ = world_.write_to(tmp_.path()).value();
    const std::string ca = tmp_.path() + "/pcs_ca.pem";
    // The temporary stream closes at the end of this statement, so the PEM is on disk before a
    // refresh opens it.
    std::ofstream(ca) << server_->ca_pem();
    // Two separate trust anchors: this root verifies the collateral, while pcs_ca_file below
    // verifies only the TLS server.
    policy_.trusted_root_pem_path = written_.root_pem_path;
    policy_.pcs_collateral_dir = written_.collateral_dir;
    policy_.refresh_pcs_on_startup = true;
    policy_.pcs_fetch_timeout_secs = 5;
    policy_.pcs_api_base_url = server_->base_url();
    // This base ends in a slash and the API base does not; the request expected for the root CRL
    // is still "/certs/IntelSGXRootCA.der", with a single slash.
    policy_.pcs_certs_base_url = server_->base_url() + "/certs/";
    policy_.pcs_ca_file = ca;
    serve(world_.collateral());
  }

  // The four downloads as Intel serves them: the QE chain header in lower
  // case (as HTTP/2 carries it), the PCK CRL behind a redirect whose own
  // response carries a different chain header.
  void serve(const PcsCollateralBundle& b) {
    server_->set_route(std::string(kTcbTarget),
                       {200, {{"TCB-Info-Issuer-Chain", percent_encode(b.tcb_info_issuer_chain)}}, b.tcb_info_json});
    server_->set_route(
        std::string(kQeTarget),
        {200, {{"sgx-enclave-identity-issuer-chain", percent_encode(b.qe_identity_issuer_chain)}}, b.qe_identity_json});
    // Taking the chain from this response would give "stale chain" after decoding, which cannot
    // equal the bundle's issuer chain.
    server_->set_route(std::string(kCrlTarget),
                       {302, {{"Location", "/pckcrl-final"}, {"SGX-PCK-CRL-Issuer-Chain", "stale%20chain"}}, ""});
    server_->set_route("/pckcrl-final",
                       {200, {{"SGX-PCK-CRL-Issuer-Chain", percent_encode(b.pck_crl_issuer_chain)}}, b.pck_platform_crl});
    server_->set_route(std::string(kRootCrlTarget), {200, {}, b.root_ca_crl});
  }

  std::string url(std::string_view target) const { return server_->base_url() + std::string(target); }

  testing::TdxWorld world_;
  testing::TempDir tmp_;
  testing::TdxWorld::Written written_;
  std::unique_ptr<testing::HttpsTestServer> server_;
  WireTdxPolicy policy_;
};

TEST_F(PcsRefreshTest, ReplacesTheWholeDirectoryWithVerifiedDownloads) {
  // The cache holds other bytes in every file; the FMSPC is configured.
  const std::string dir = tmp_.path() + "/fresh";
  std::filesystem::create_directories(dir);
  for (std::string_view name : PcsCollateralBundle::kFileNames) std::ofstream(dir + "/" + std::string(name)) << "old";
  policy_.pcs_collateral_dir = dir;
  // Needed because the cached TCB info is just "old", which holds no FMSPC to discover.
  policy_.pcs_fmspc_hex = "00906ED50000";
  auto line = refresh_pcs_with_fallback(policy_, world_.now());
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(*line, "Intel PCS v4 collateral refreshed & verified into " + dir);
  EXPECT_EQ(read_collateral(dir), bundle_files(world_.collateral()));
  // Four downloads make five requests, since the followed redirect counts as one. The comparison
  // also fixes their order.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{std::string(kTcbTarget), std::string(kQeTarget),
                                                           std::string(kCrlTarget), "/pckcrl-final",
                                                           std::string(kRootCrlTarget)}));
}

TEST_F(PcsRefreshTest, TakesTheFmspcFromTheCache) {
  auto line = fetch_and_verify_pcs_v4(policy_, world_.now());
  ASSERT_TRUE(line.has_value()) << line.error();
  // The fixture leaves pcs_fmspc_hex unset, so the FMSPC in this query can only come from the TCB
  // info written to the collateral directory.
  EXPECT_EQ(server_->requests().front(), kTcbTarget);
}

TEST_F(PcsRefreshTest, FailedRefreshFallsBackToAValidCacheAndWritesNothing) {
  struct Case {
    std::string name;
    // Deferred because start() installs fresh routes and policy values for each case; a change
    // made while the table is built would be overwritten.
    std::function<void()> arrange;
    // The refresh text E: "PCS_HTTPS_GET_FAILED ({url of get_target}): " (when
    // get_target is set) and then `rest`; a trailing '*' matches any ending.
    std::string_view get_target;
    std::string rest;
  };
  const PcsCollateralBundle& b = world_.collateral();
  auto route = [&](std::string_view target, HttpsRoute r) { server_->set_route(std::string(target), std::move(r)); };
  std::vector<Case> cases = {
      {"404", [&] { route(kTcbTarget, {404, {}, "gone"}); }, kTcbTarget,
       "curl: (22) The requested URL returned error: 404"},
      {"no header", [&] { route(kTcbTarget, {200, {}, b.tcb_info_json}); }, {}, "PCS_MISSING_TCB_ISSUER_CHAIN_HEADER"},
      {"%G0", [&] { route(kTcbTarget, {200, {{"TCB-Info-Issuer-Chain", "ab%G0cd"}}, b.tcb_info_json}); }, {},
       "INVALID_PERCENT_HEX"},
      {"%4", [&] { route(kTcbTarget, {200, {{"TCB-Info-Issuer-Chain", "abc%4"}}, b.tcb_info_json}); }, {},
       "TRUNCATED_PERCENT_ENCODING"},
      {"QE header missing", [&] { route(kQeTarget, {200, {}, b.qe_identity_json}); }, {},
       "PCS_MISSING_QE_ISSUER_CHAIN_HEADER"},
      {"CRL header only on the redirect", [&] { route("/pckcrl-final", {200, {}, b.pck_platform_crl}); }, {},
       "PCS_MISSING_PCK_CRL_ISSUER_CHAIN_HEADER"},
      {"redirect to plain http", [&] { route(kQeTarget, {302, {{"Location", "http://127.0.0.1:1/qe"}}, ""}); },
       kQeTarget, "curl: (1) Protocol \"http\" not supported or disabled in libcurl"},
      {"timeout",
       [&] {
         // Keeps the case short, as it waits out the timeout twice, once per refresh below. The
         // next start() puts back 5.
         policy_.pcs_fetch_timeout_secs = 1;
         route(kTcbTarget, {200, {}, "", true});
       },
       kTcbTarget, "curl: (28) Operation timed out after *"},
      {"root CRL not DER", [&] { route(kRootCrlTarget, {200, {}, "not a CRL"}); }, {},
       "PCS_REFRESH_VALIDATION_FAILED: invalid Intel PCS collateral: malformed Root CA CRL DER"},
      {"server not trusted", [&] { policy_.pcs_ca_file = written_.root_pem_path; }, kTcbTarget,
       "curl: (60) SSL certificate problem: unable to get local issuer certificate"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const auto before = read_collateral(written_.collateral_dir);
    c.arrange();
    // Built after start(), because the URL contains the current server's base. Failures found
    // after a successful download, such as a missing header, carry no URL and use the rest alone.
    std::string expected = c.get_target.empty() ? c.rest : "PCS_HTTPS_GET_FAILED (" + url(c.get_target) + "): " + c.rest;
    auto matches = [&](std::string_view e) {
      if (!expected.ends_with('*')) return e == expected;
      // Compares everything before the '*'. The timeout case needs this because curl goes on to
      // print the elapsed milliseconds, which vary.
      return e.starts_with(std::string_view(expected).substr(0, expected.size() - 1));
    };
    // Called directly first to see the bare error; the fallback call below repeats the refresh
    // against the same routes and must wrap the same text.
    auto refreshed = fetch_and_verify_pcs_v4(policy_, world_.now());
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_TRUE(matches(refreshed.error())) << refreshed.error() << "\nexpected " << expected;

    const std::string head = "WARNING: live PCS v4 refresh failed (";
    const std::string tail = "); using verified non-expired cache in " + written_.collateral_dir;
    auto fallback = refresh_pcs_with_fallback(policy_, world_.now());
    ASSERT_TRUE(fallback.has_value()) << fallback.error();
    // Must be fatal: the length computed below subtracts both affixes from the size and would wrap
    // around on a shorter line.
    ASSERT_TRUE(fallback->starts_with(head) && fallback->ends_with(tail)) << *fallback;
    EXPECT_TRUE(matches(std::string_view(*fallback).substr(head.size(), fallback->size() - head.size() - tail.size())))
        << *fallback;
    // Covers both attempts. In the root CRL case the downloads themselves succeed, so this also
    // shows that nothing is stored before validation.
    EXPECT_EQ(read_collateral(written_.collateral_dir), before);
  }
}

TEST_F(PcsRefreshTest, OnlyHttps) {
  policy_.pcs_api_base_url = "http://127.0.0.1:1";
  EXPECT_EQ(fetch_and_verify_pcs_v4(policy_, world_.now()).error(),
            "PCS_HTTPS_GET_FAILED (http://127.0.0.1:1/tdx/certification/v4/tcb?fmspc=00906ED50000): curl: (1) "
            "Protocol \"http\" not supported or disabled in libcurl");
  // The certs base still points at this server, so an empty list also shows that the first failed
  // download ends the refresh before the root CRL is requested.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(PcsRefreshTest, FallbackFailuresEndStartUp) {
  server_->set_route(std::string(kTcbTarget), {404, {}, ""});
  const std::string e404 = "PCS_HTTPS_GET_FAILED (" + url(kTcbTarget) + "): curl: (22) The requested URL returned error: 404";

  // Expired cache: the refresh fails, and so does the cache.
  const uint64_t late = world_.now() + 400 * 86400;
  auto expired = refresh_pcs_with_fallback(policy_, late);
  ASSERT_FALSE(expired.has_value());
  // rfind with position 0 is a prefix test; the validation detail after the colon is left open.
  EXPECT_EQ(expired.error().rfind(e404 + "; CACHED_PCS_INVALID_OR_EXPIRED: ", 0), 0u) << expired.error();

  // An empty directory and no FMSPC: nothing to ask for, nothing to fall back on.
  policy_.pcs_collateral_dir = tmp_.path() + "/empty";
  std::filesystem::create_directories(policy_.pcs_collateral_dir);
  // Expected twice below: FMSPC discovery and the cache load each fail on this same missing file.
  const std::string io = "PCS collateral I/O: tdx_tcb_info.json at " + policy_.pcs_collateral_dir +
                         "/tdx_tcb_info.json: " + os_error_text(ENOENT);
  auto empty = refresh_pcs_with_fallback(policy_, world_.now());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "PCS_FMSPC_DISCOVERY_FAILED: " + io + "; CACHE_LOAD_FAILED: " + io);

  // An unreadable root stops both the refresh and the fallback.
  policy_.trusted_root_pem_path = tmp_.path() + "/no_root.pem";
  auto no_root = refresh_pcs_with_fallback(policy_, world_.now());
  ASSERT_FALSE(no_root.has_value());
  // The directory is still the empty one, yet neither discovery nor cache errors appear, so the
  // root is read before either.
  EXPECT_EQ(no_root.error(), "READ_ROOT_PEM: " + os_error_text(ENOENT));
}

TEST(PcsSettings, DecodeAsOptionalMembersOfThePolicy) {
  auto decode = [](std::string_view text, WireTdxPolicy* p) {
    json::Reader r(text);
    // finish() is part of success, so input left over after the policy object counts as an error
    // too.
    bool ok = read_wire_tdx_policy(r, p) && r.finish();
    return ok ? std::string() : r.error();
  };
  // Left without its closing brace so that each case can append members, starting with a comma,
  // and then close the object.
  const std::string base = R"({"trusted_root_pem_path":"r","pcs_collateral_dir":"d","allowed_mrtds_hex":[])";
  WireTdxPolicy set;
  ASSERT_EQ(decode(base + R"(,"pcs_api_base_url":"https://a","pcs_certs_base_url":"https://c","pcs_ca_file":"ca.pem"})",
                   &set),
            "");
  EXPECT_EQ(set.pcs_api_base_url, "https://a");
  EXPECT_EQ(set.pcs_certs_base_url, "https://c");
  EXPECT_EQ(set.pcs_ca_file, "ca.pem");
  WireTdxPolicy nulls;
  ASSERT_EQ(decode(base + R"(,"pcs_api_base_url":null,"pcs_certs_base_url":null,"pcs_ca_file":null})", &nulls), "");
  // An explicit null decodes to an unset member, the same as leaving it out.
  EXPECT_FALSE(nulls.pcs_api_base_url || nulls.pcs_certs_base_url || nulls.pcs_ca_file);
  WireTdxPolicy bad;
  EXPECT_EQ(decode(base + R"(,"pcs_ca_file":1})", &bad).rfind("invalid type: integer `1`, expected a string", 0), 0u);
}

// 0 would mean "never time out" to an HTTPS client, so a stalled PCS could
// hold start-up forever: it means the default, as null does.
TEST(PcsSettings, ATimeoutOfZeroOrNullIsTheDefault) {
  const std::string base = R"({"trusted_root_pem_path":"r","pcs_collateral_dir":"d","allowed_mrtds_hex":[])";
  const struct {
    std::string member;
    uint64_t secs;
  } cases[] = {{"", 15}, {R"(,"pcs_fetch_timeout_secs":null)", 15}, {R"(,"pcs_fetch_timeout_secs":0)", 15},
               {R"(,"pcs_fetch_timeout_secs":1)", 1}, {R"(,"pcs_fetch_timeout_secs":120)", 120}};
  for (const auto& c : cases) {
    WireTdxPolicy p;
    const std::string text = base + c.member + "}";
    json::Reader r(text);
    ASSERT_TRUE(read_wire_tdx_policy(r, &p) && r.finish()) << c.member << ": " << r.error();
    // Goes through the function rather than the member of the same name, since the function is
    // what turns absent, null and 0 into 15.
    EXPECT_EQ(pcs_fetch_timeout_secs(p), c.secs) << c.member;
  }
}

TEST(PcsHeaders, ExtractsTheLastValueIgnoringCase) {
  const std::string block = "HTTP/1.1 200 OK\r\nX-A: one\r\nx-a:  two \r\nOther: 3\r\nnot a header\r\n\r\n";
  // The later "x-a" line wins over "X-A: one", and the spaces around "two" are trimmed. The line
  // without a colon is passed over.
  EXPECT_EQ(extract_header_value(block, "X-A"), "two");
  EXPECT_EQ(extract_header_value(block, "other"), "3");
  EXPECT_EQ(extract_header_value(block, "missing"), std::nullopt);
  // Bare line feeds also end a line, and only the first colon separates name from value, so "y:z"
  // stays whole.
  EXPECT_EQ(extract_header_value("A: x\nA: y:z\n", "a"), "y:z");
}

TEST(PcsHeaders, PercentDecodes) {
  // Outer spaces are trimmed before decoding, so the line feed from "%0A" survives at the end. A
  // literal '+' stays a plus instead of becoming a space, and lower-case hex digits are accepted.
  EXPECT_EQ(percent_decode_header("  a%2Bb+c%2f%0A  "), "a+b+c/\n");
  EXPECT_EQ(percent_decode_header("%4").error(), "TRUNCATED_PERCENT_ENCODING");
  EXPECT_EQ(percent_decode_header("abc%").error(), "TRUNCATED_PERCENT_ENCODING");
  EXPECT_EQ(percent_decode_header("%G0").error(), "INVALID_PERCENT_HEX");
  // Holds both faults; decoding runs left to right, so the bad digit in "%0G" is reported before
  // the cut-off "%4".
  EXPECT_EQ(percent_decode_header("%0G%4").error(), "INVALID_PERCENT_HEX");
}

}  // namespace
}  // namespace vy::daemon
