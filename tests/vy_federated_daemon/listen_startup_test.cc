// Listen-mode start-up through the real executable: the workload seal,
// trusted time from local Roughtime servers and the collateral refresh from a
// local HTTPS server, each with its line on standard error, or its one
// failure line and exit code 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>

#include "base/hex.h"
#include "base/str.h"
#include "support/https_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/roughtime_server.h"
#include "support/tdx_world.h"
#include "vy_federated_daemon/https_get.h"
#include "vy_verify_witness/tsm_attest/workload_seal.h"

namespace vy::daemon {
namespace {

using testing::RoughtimeFault;
using testing::RoughtimeTestServer;

// failure() requires this prefix and then strips it, so the texts expected in the tests start at
// the error code itself.
constexpr std::string_view kErrorPrefix = "vy-federated-daemon error: ";

// `extra` is pasted straight after the last member, so a non-empty one must begin with a comma and
// hold complete members. The expiry is 2^64 - 1, the largest uint64_t.
std::string base_config(std::string_view extra = "") {
  return R"({"epoch_seal_hex":")" + std::string(64, 'a') + R"(","global_cap":500,"expiry_ns":18446744073709551615)" +
         std::string(extra) + "}";
}

uint64_t wall_secs() { return static_cast<uint64_t>(std::time(nullptr)); }

// Adds the quotes only and escapes nothing, so the text must hold no quote, backslash or control
// character.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  out += s;
  return out + "\"";
}

// Each test has its own directory and a single config file in it, which every failure() or start()
// overwrites before launching the daemon.
class ListenStartup : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the whole text is in the file
  // before a daemon is launched to read it.
  std::string write_config(std::string_view text) {
    std::ofstream(config_path()) << text;
    return config_path();
  }
  std::string config_path() const { return tmp_.path() + "/listen.json"; }

  // Start-up that must fail: exit code 2 and exactly one line.
  std::string failure(std::string_view config_text) {
    write_config(config_text);
    // Port 0 lets the system pick a free port, so a start-up never fails on an address in use.
    testing::RunResult r = testing::run_daemon("", {"--listen", "127.0.0.1:0", "--config", config_path()});
    // These are EXPECT checks because ASSERT macros need a function returning void. After a failed
    // check the function still returns a text for the caller to compare.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with(kErrorPrefix) && r.err.ends_with("\n")) << r.err;
    // Together with the ends_with check, one newline in all means one complete line with nothing
    // after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Without the prefix the substr below could start past the end and throw. The raw text is
    // returned instead, so the caller's comparison fails and shows it.
    if (!r.err.starts_with(kErrorPrefix) || r.err.empty()) return r.err;
    // The final 1 drops the closing newline.
    return r.err.substr(kErrorPrefix.size(), r.err.size() - kErrorPrefix.size() - 1);
  }

  // A start-up that serves; its standard-error lines so far are read with
  // the returned process.
  std::unique_ptr<testing::ChildProcess> start(std::string_view config_text) {
    write_config(config_text);
    return std::make_unique<testing::ChildProcess>(
        testing::daemon_path(), std::vector<std::string>{"--listen", "127.0.0.1:0", "--config", config_path()});
  }

  testing::TempDir tmp_;
};

// ---------- workload seal ----------

TEST_F(ListenStartup, WorkloadSealTexts) {
  // The file must not exist yet, because the first case below expects the missing-file error. Each
  // later case overwrites it with a seal that gets one check further.
  const std::string seal_path = tmp_.path() + "/seal.json";
  const std::string with_seal = base_config(R"(,"workload_seal_path":)" + json_text(seal_path));
  const std::string daemon_hex = encode_hex(*sha256_of_file(testing::daemon_path()));

  EXPECT_EQ(failure(with_seal), "READ_WORKLOAD_SEAL (" + seal_path + "): No such file or directory (os error 2)");
  std::ofstream(seal_path) << R"({"dm_verity_root_hash":"00"})";
  // Only the start of the message is compared; what the parser adds after the field name is left
  // open.
  EXPECT_EQ(failure(with_seal).rfind("PARSE_WORKLOAD_SEAL: missing field `vy_federated_daemon_sha256`", 0), 0u);

  // The daemon's real hash is in this seal, so the register value replaced on the next line is the
  // only thing wrong with it.
  WorkloadSeal wrong = make_workload_seal("00", daemon_hex, std::string(64, 'b'));
  wrong.predicted_rtmr3_hex = std::string(96, '0');
  std::ofstream(seal_path) << workload_seal_json(wrong);
  // The computed value must come from the seal's inputs, so the expected one is taken from a
  // second seal built from the same three arguments and left unaltered.
  EXPECT_EQ(failure(with_seal), "WORKLOAD_SEAL_RTMR3_MISMATCH: computed=" +
                                    make_workload_seal("00", daemon_hex, std::string(64, 'b')).predicted_rtmr3_hex +
                                    " manifest=" + std::string(96, '0'));

  // This seal is consistent in itself, so the register comparison passes, but neither of its two
  // hashes is the daemon's and the self-check has to stop it.
  std::ofstream(seal_path) << workload_seal_json(make_workload_seal("00", std::string(64, 'c'), std::string(64, 'b')));
  EXPECT_EQ(failure(with_seal), "SELF_BINARY_HASH_MISMATCH: /proc/self/exe=" + daemon_hex + " not in workload seal");

  // A seal naming this executable passes every check; this host has no
  // RTMR3 interface.
  if (probe_rtmr3_abi()) GTEST_SKIP() << "this host has an RTMR3 interface";
  // The daemon's hash stands in the third argument here and in the second in the RTMR3 case above;
  // the self-check accepts a match in either place.
  std::ofstream(seal_path) << workload_seal_json(make_workload_seal("00", std::string(64, 'c'), daemon_hex));
  EXPECT_EQ(failure(with_seal), "RTMR3_KERNEL_ABI_UNAVAILABLE");
}

// ---------- trusted time ----------

std::string roughtime_config(const std::vector<RoughtimeServerSpec>& servers) {
  std::string list;
  for (const RoughtimeServerSpec& s : servers) {
    // A comma goes before every entry but the first, so an empty list gives a valid empty array.
    if (!list.empty()) list += ",";
    list += str_cat(R"({"name":")", s.name, R"(","address":")", s.address, R"(","root_pubkey_hex":")",
                    s.root_pubkey_hex, R"("})");
  }
  return base_config(R"(,"require_roughtime":true,"roughtime_servers":[)" + list + "]");
}

// "Roughtime quorum verified: anchor_unix_secs=A skew_us=S" -> (A, S).
std::optional<std::pair<uint64_t, uint64_t>> parse_roughtime_line(const std::string& line) {
  const std::string head = "Roughtime quorum verified: anchor_unix_secs=", mid = " skew_us=";
  size_t m = line.find(mid);
  // Both parts must be present before the offsets below are used; with `mid` missing, m would be
  // npos and the lengths meaningless.
  if (!line.starts_with(head) || m == std::string::npos) return std::nullopt;
  // For "...anchor_unix_secs=1750000000 skew_us=12" the first substr covers the digits between the
  // two markers and the second runs to the end, giving (1750000000, 12).
  return std::pair{std::stoull(line.substr(head.size(), m - head.size())), std::stoull(line.substr(m + mid.size()))};
}

TEST_F(ListenStartup, RoughtimeQuorumThroughListenMode) {
  RoughtimeTestServer a, b, c;
  {
    // One configured server: its answer suffices.
    auto daemon = start(roughtime_config({a.spec("a")}));
    auto line = daemon->read_stderr_line();
    ASSERT_TRUE(line.has_value());
    auto parsed = parse_roughtime_line(*line);
    ASSERT_TRUE(parsed.has_value()) << *line;
    // The values are unsigned, so the distance is taken as larger minus smaller. It cannot wrap
    // even if the clock ticks between the two wall_secs() calls, since the max is at least the
    // anchor and the min at most. One second is allowed for a second boundary crossed meanwhile.
    EXPECT_LE(std::max(parsed->first, wall_secs()) - std::min(parsed->first, wall_secs()), 1u) << *line;
    // A single answer has nothing to differ from, so the skew is exactly zero.
    EXPECT_EQ(parsed->second, 0u);
  }
  // Three configured: two are needed.
  b.set_fault(RoughtimeFault::Garbage);
  // Only `a` still answers properly, hence 1 of the 2 needed. The message gives each failed server
  // its own reason, in configured order.
  c.set_fault(RoughtimeFault::WrongResponseSignature);
  EXPECT_EQ(failure(roughtime_config({a.spec("a"), b.spec("b"), c.spec("c")})),
            "ROUGHTIME_QUORUM_FAILED (got 1/2): b: invalid Roughtime tag count: 4294967295; c: "
            "ROUGHTIME_SREP_SIG_INVALID");
  // A server 30 s off is caught.
  b.set_fault(RoughtimeFault::None);
  c.set_fault(RoughtimeFault::None);
  // wall_secs() drops the fraction of the second, so `c` runs between 29 and 30 s ahead. Either is
  // well past the 10 s limit, but the exact skew varies, so only the text around the number is
  // compared.
  c.set_time_source([] { return wall_secs() * 1'000'000 + 30'000'000; });
  std::string skewed = failure(roughtime_config({a.spec("a"), b.spec("b"), c.spec("c")}));
  EXPECT_TRUE(skewed.starts_with("ROUGHTIME_QUORUM_SKEW_EXCEEDED: skew=") && skewed.ends_with("us > max=10s"))
      << skewed;
  EXPECT_EQ(failure(base_config(R"(,"require_roughtime":true,"roughtime_servers":[])")),
            "ROUGHTIME_INSUFFICIENT_SERVERS_CONFIGURED");
}

TEST_F(ListenStartup, SilentRoughtimeServerBetweenLiveOnes) {
  // [live, dead, live] with the listen settings (5 s per server): both live
  // answers are compared as of one instant, and the anchor is the true time.
  RoughtimeTestServer a, dead, c;
  dead.set_fault(RoughtimeFault::Silence);
  auto daemon = start(roughtime_config({a.spec("a"), dead.spec("dead"), c.spec("c")}));
  // The longer limit leaves room for the 5 s spent on the silent server before the line appears.
  auto line = daemon->read_stderr_line(20000);
  ASSERT_TRUE(line.has_value()) << daemon->read_stderr();
  auto parsed = parse_roughtime_line(*line);
  ASSERT_TRUE(parsed.has_value()) << *line;
  // If the 5 s wait were counted as skew, it would show as about 5,000,000 us. That is still under
  // the 10 s limit, so the quorum would pass and only this tighter bound would notice.
  EXPECT_LT(parsed->second, 200'000u) << *line;
  EXPECT_LE(std::max(parsed->first, wall_secs()) - std::min(parsed->first, wall_secs()), 1u) << *line;
}

// ---------- collateral refresh ----------

class ListenCollateral : public ListenStartup {
 protected:
  // Must finish before config() is called, which reads both written_ and server_. The directory is
  // filled with collateral first, so a usable cache exists even before any refresh.
  void SetUp() override {
    auto s = testing::HttpsTestServer::start();
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    written_ = world_.write_to(tmp_.path()).value();
    std::ofstream(tmp_.path() + "/pcs_ca.pem") << server_->ca_pem();
    const PcsCollateralBundle& b = world_.collateral();
    // PEM text contains newlines, which a header value cannot carry, so every byte is
    // percent-encoded: '-' becomes %2d and a newline %0a.
    auto chain = [](const std::string& pem) {
      std::string out;
      for (unsigned char ch : pem) out += str_cat("%", encode_hex(ByteView(&ch, 1)));
      return out;
    };
    // The route includes the query string, so the daemon's request must name this same FMSPC.
    server_->set_route("/tdx/certification/v4/tcb?fmspc=00906ED50000",
                       {200, {{"TCB-Info-Issuer-Chain", chain(b.tcb_info_issuer_chain)}}, b.tcb_info_json});
    server_->set_route("/tdx/certification/v4/qe/identity",
                       {200, {{"SGX-Enclave-Identity-Issuer-Chain", chain(b.qe_identity_issuer_chain)}},
                        b.qe_identity_json});
    server_->set_route("/sgx/certification/v4/pckcrl?ca=platform&encoding=pem",
                       {200, {{"SGX-PCK-CRL-Issuer-Chain", chain(b.pck_crl_issuer_chain)}}, b.pck_platform_crl});
    // The root CRL is fetched from the certificate base URL rather than the API one; config()
    // points both at this server.
    server_->set_route("/IntelSGXRootCA.der", {200, {}, b.root_ca_crl});
  }

  // The directory is a parameter so that a test can point the daemon at one without collateral
  // while everything else stays the same.
  std::string config(std::string_view collateral_dir) const {
    return base_config(R"(,"tdx_policy":{"trusted_root_pem_path":)" + json_text(written_.root_pem_path) +
                       R"(,"pcs_collateral_dir":)" + json_text(collateral_dir) + R"(,"allowed_mrtds_hex":[")" +
                       std::string(96, '0') + R"("],"refresh_pcs_on_startup":true,"pcs_fetch_timeout_secs":5,)" +
                       R"("pcs_api_base_url":)" + json_text(server_->base_url()) + R"(,"pcs_certs_base_url":)" +
                       json_text(server_->base_url()) + R"(,"pcs_ca_file":)" + json_text(tmp_.path() + "/pcs_ca.pem") +
                       "}");
  }

  // Collateral valid now, since start-up checks it at the wall clock's time.
  testing::TdxWorld world_{testing::TdxWorldConfig::defaults(wall_secs())};
  testing::TdxWorld::Written written_;
  // Kept as a member so that the server goes on answering for the whole test and its routes can be
  // changed between start-ups.
  std::unique_ptr<testing::HttpsTestServer> server_;
};

TEST_F(ListenCollateral, RefreshedThenFallingBackThenStopping) {
  {
    auto daemon = start(config(written_.collateral_dir));
    EXPECT_EQ(daemon->read_stderr_line(), "Intel PCS v4 collateral refreshed & verified into " +
                                              written_.collateral_dir);
  }
  // Replaces one of the four routes. A refresh that fails in part must not spoil the collateral
  // already in the directory, which the next start-up falls back to.
  server_->set_route("/tdx/certification/v4/qe/identity", {404, {}, ""});
  {
    auto daemon = start(config(written_.collateral_dir));
    EXPECT_EQ(daemon->read_stderr_line(),
              "WARNING: live PCS v4 refresh failed (PCS_HTTPS_GET_FAILED (" + server_->base_url() +
                  "/tdx/certification/v4/qe/identity): curl: (22) The requested URL returned error: 404); using "
                  "verified non-expired cache in " +
                  written_.collateral_dir);
  }
  const std::string empty = tmp_.path() + "/empty";
  ::mkdir(empty.c_str(), 0700);
  // The same I/O error is expected twice: the FMSPC is looked up in the stored TCB info, so
  // without that file the refresh cannot begin, and the fallback to the cache then fails on the
  // same file.
  const std::string io =
      "PCS collateral I/O: tdx_tcb_info.json at " + empty + "/tdx_tcb_info.json: No such file or directory (os error 2)";
  EXPECT_EQ(failure(config(empty)), "PCS_FMSPC_DISCOVERY_FAILED: " + io + "; CACHE_LOAD_FAILED: " + io);
}

}  // namespace
}  // namespace vy::daemon
