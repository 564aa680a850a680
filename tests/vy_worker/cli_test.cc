// vy_tdx_worker, the executable, against an in-process coordinator on a
// loopback port: a node's whole life from a fresh key file, and the exit
// code and JSON of every kind of failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/hash.h"
#include "base/hex.h"
#include "base/net.h"
#include "support/bundle_fixtures.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/witness_process.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_tdx_sim/sim_dir.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"
#include "vy_worker/key_file.h"
#include "vy_worker/worker_fixture.h"

namespace vy::worker {
namespace {

// Runs the worker executable as a child process and checks its exit code, stdout and stderr. The
// fixture tests talk to a coordinator inside the test process, while the last test starts the
// daemon executable and polls until it accepts a connection. State passes between runs through
// files in a temporary directory: the node's key, a quote or simulated world, and the lease that
// mint prints. Order matters, since a node must enroll before it can mint, and a lease must be
// minted before it is verified or reported. The exit codes seen are 0 success, 1 refused, 2 usage,
// 3 connection, 5 untrusted coordinator and 6 local failure.
struct CliRun {
  std::string out, err;
  // No test expects -1, so a code that was never collected cannot pass for a real result.
  int code = -1;
};

// Runs one command to completion. Stdin is closed at once, as no command here takes input from it,
// and both output streams are read before the exit code is collected.
CliRun run_worker(const std::vector<std::string>& args) {
  testing::ChildProcess child(VY_TDX_WORKER_PATH, args);
  child.close_stdin();
  CliRun r;
  r.out = child.read_rest();
  r.err = child.read_stderr();
  r.code = child.wait();
  return r;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class WorkerCliTest : public WorkerClientTest {
 protected:
  // Builds the options without a command; callers append one through with(). The address must stay
  // at index 1, because the unreachable-coordinator case overwrites that element. The time is
  // passed explicitly so that the worker judges by the simulated world's clock and not the
  // machine's.
  std::vector<std::string> base(uint64_t node, const std::string& key_path, uint64_t now) {
    return {"--coordinator", str_cat("127.0.0.1:", server_->port()), "--node-id", str_cat(node), "--key", key_path,
            "--now-unix-secs", str_cat(now), "--timeout-ms", "5000"};
  }
  // Takes the vector by value, so one args list serves many runs without collecting the options of
  // earlier ones.
  static std::vector<std::string> with(std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  }
  testing::TempDir dir_;
};

// No coordinator is started here. The address x:1 is never a problem because the arguments are
// refused first, with code 2 and not the connection code 3.
TEST_F(WorkerCliTest, HelpAndUsageErrors) {
  CliRun help = run_worker({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vy_tdx_worker --coordinator HOST:PORT")) << help.out;
  EXPECT_NE(help.out.find("--simulated-tdx DIR  FOR DEMOS AND TESTS ONLY"), std::string::npos) << help.out;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "--coordinator HOST:PORT is required"},
      {{"--coordinator", "x:1", "--node-id", "1", "--key", "k"}, "a command is required"},
      {{"--coordinator", "x:1", "--node-id", "one", "--key", "k", "snapshot"}, "--node-id: not an unsigned integer: one"},
      {{"--coordinator", "x:1", "--node-id", "1", "--key", "k", "launch"}, "unknown command launch"},
      {{"--coordinator", "x:1", "--node-id", "1", "--key", "k", "mint"}, "mint takes 1 argument"},
      {{"--coordinator", "x:1", "--node-id", "1", "--key", "k", "--bogus", "snapshot"}, "unknown option --bogus"},
      {{"--coordinator", "x:1", "--node-id", "1", "--key", "k", "--coordinator-root", "r", "snapshot"},
       "--coordinator-root, --coordinator-collateral and --coordinator-mrtd go together"},
      {{"--coordinator", "x:1", "--node-id", "1", "--key", "k", "--quote-bundle", "q", "--simulated-tdx", "d", "enroll"},
       "--quote-bundle and --simulated-tdx exclude each other"},
  };
  for (const Case& c : cases) {
    CliRun r = run_worker(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "vy_tdx_worker: " + c.message + "\n(see vy_tdx_worker --help)\n");
    // Usage errors go to stderr as text; stdout stays empty, without the JSON object that other
    // failures print.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(WorkerCliTest, NodeLifeFromAFreshKeyFile) {
  start(std::make_shared<WorldQuotes>(world_));
  const std::string key_path = dir_.path() + "/node7.key";
  // Made before the first run because the quote must commit to this public key. That is also why
  // enroll reports key_created as false below.
  auto key = load_or_create_worker_key(key_path);  // the executable reuses it
  ASSERT_TRUE(key);

  // The first challenge for node 7 is predictable to whoever holds the lease
  // key and knows the authority's instance nonce, so the test can capture the
  // quote ahead and hand it over as a file.
  ByteArray<32> challenge = challenge_mac(filled(0x0b), filled(0x5e), 7, 1, authority_->instance_nonce());
  // The report data combines the challenge with the commitment to the node's key, so this quote
  // serves only this key and this challenge.
  TsmReportBundle bundle;
  auto rd = build_report_data(challenge, p256_pubkey_commitment(key->key.public_key().compressed()));
  bundle.report_data.assign(rd.begin(), rd.end());
  bundle.outblob = *WorldQuotes(world_).capture_quote(rd);
  write_file(dir_.path() + "/quote.json", tsm_report_bundle_json(bundle));

  auto args = base(7, key_path, world_.now());
  CliRun enrolled = run_worker(with(args, {"--quote-bundle", dir_.path() + "/quote.json", "enroll"}));
  ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
  EXPECT_EQ(enrolled.out, str_cat("{\"enrolled\":{\"fmspc_hex\":\"00906ed50000\",\"mrtd_hex\":\"", std::string(96, '0'),
                                  "\",\"node_id\":7,\"qe_identity_status\":\"UpToDate\",\"tcb_status\":\"UpToDate\","
                                  "\"tdx_module_status\":\"UpToDate\"},\"key_created\":false,\"node_id\":7,"
                                  "\"ok\":true,\"p256_pubkey_hex\":\"",
                                  encode_hex(key->key.public_key().compressed()), "\"}\n"));

  CliRun minted = run_worker(with(args, {"mint", "40"}));
  ASSERT_EQ(minted.code, 0) << minted.out;
  EXPECT_NE(minted.out.find("\"lease_cap\":40,\"lease_id\":1,\"node_id\":7}"), std::string::npos) << minted.out;
  // The output of mint is itself the lease file that verify and report take; no conversion is
  // needed.
  write_file(dir_.path() + "/lease.json", minted.out);

  CliRun verified = run_worker(with(args, {"verify", dir_.path() + "/lease.json"}));
  EXPECT_EQ(verified.code, 0);
  EXPECT_EQ(verified.out, "{\"lease_id\":1,\"ok\":true,\"valid\":true}\n");

  // The chain spends 4, which the report below turns into settled_spent.
  auto chain = testing::build_fixture_chain(filled(0x5e), {4});
  write_file(dir_.path() + "/bundle.json", proof_bundle_json(chain.bundle));
  CliRun reported =
      run_worker(with(args, {"report", dir_.path() + "/lease.json", "--bundle", dir_.path() + "/bundle.json",
                             "--retained", "6"}));
  ASSERT_EQ(reported.code, 0) << reported.out;
  // The cap of 40 is split completely: 4 spent by the bundle, 6 retained through --retained, and
  // the remaining 30 returned.
  EXPECT_NE(reported.out.find("\"settlement\":{\"locked_indeterminate\":6,\"returned_unminted\":30,\"settled_spent\":4}"),
            std::string::npos)
      << reported.out;

  // The first report closed lease 1, so a second one is refused and cannot settle the same lease
  // twice.
  CliRun again = run_worker(with(args, {"report", dir_.path() + "/lease.json"}));
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "{\"error\":\"UnknownOrClosedLease\",\"error_kind\":\"refused\",\"ok\":false}\n");

  ASSERT_EQ(run_worker(with(args, {"mint", "5"})).code, 0);
  // The division drops the fraction of a second, so one is added to land past the expiry: an
  // expiry of 1.5 s gives 1 + 1 = 2 s.
  auto expired = base(7, key_path, authority_->expiry_ns() / 1'000'000'000ull + 1);
  CliRun forfeited = run_worker(with(expired, {"forfeit-expired"}));
  ASSERT_EQ(forfeited.code, 0) << forfeited.out;
  EXPECT_TRUE(forfeited.out.starts_with("{\"forfeited_lease_ids\":[2],\"ok\":true,\"snapshot\":{\"active_lease_count\":0,"))
      << forfeited.out;
  CliRun snap = run_worker(with(args, {"snapshot"}));
  // Nothing is lost over the node's life: 4 spent, 11 indeterminate (6 retained plus the whole
  // forfeited lease of 5) and 985 unallocated make 1000.
  EXPECT_EQ(snap.out,
            "{\"ok\":true,\"snapshot\":{\"active_lease_count\":0,\"is_conserved\":true,\"leased_active\":0,"
            "\"reconciled_retained_indeterminate\":11,\"reconciled_spent\":4,\"unallocated\":985}}\n");
}

// Quotes from the simulated world in a directory: the coordinator trusts the
// same world, so the node enrolls without a captured quote.
TEST_F(WorkerCliTest, SimulatedTdxEnrollsFromTheWorldDirectory) {
  start(std::make_shared<WorldQuotes>(world_));
  const std::string sim = dir_.path() + "/sim";
  ASSERT_TRUE(tdx_sim::init_sim_dir(sim, {"", world_.now(), {}}));
  auto args = base(9, dir_.path() + "/node9.key", world_.now());
  CliRun enrolled = run_worker(with(args, {"--simulated-tdx", sim, "enroll"}));
  ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
  EXPECT_TRUE(enrolled.out.starts_with(str_cat("{\"enrolled\":{\"fmspc_hex\":\"00906ed50000\",\"mrtd_hex\":\"",
                                               std::string(96, '0'), "\",\"node_id\":9,")))
      << enrolled.out;
  // A mint that succeeds shows that the enrollment was recorded by the coordinator and did not
  // just print well.
  EXPECT_EQ(run_worker(with(args, {"mint", "10"})).code, 0);

  // Another world's quotes are refused by the coordinator.
  const std::string other = dir_.path() + "/other";
  ASSERT_TRUE(tdx_sim::init_sim_dir(other, {"other", world_.now(), {}}));
  // Node 10 has its own key file, so node 9's enrollment plays no part in this refusal.
  CliRun refused = run_worker(with(base(10, dir_.path() + "/node10.key", world_.now()), {"--simulated-tdx", other, "enroll"}));
  EXPECT_EQ(refused.code, 1) << refused.out;
  // A directory without a world is a local failure.
  CliRun missing = run_worker(with(base(11, dir_.path() + "/node11.key", world_.now()), {"--simulated-tdx", dir_.path() + "/none", "enroll"}));
  // Code 6, not 1: the worker fails on its own side when it cannot read world.json.
  EXPECT_EQ(missing.code, 6);
  EXPECT_NE(missing.out.find("SIM_WORLD_READ: " + dir_.path() + "/none/world.json: "), std::string::npos) << missing.out;
}

TEST_F(WorkerCliTest, EachKindOfFailureHasItsExitCode) {
  start(std::make_shared<WorldQuotes>(world_));
  const std::string key_path = dir_.path() + "/fresh.key";
  // Node 8 is never enrolled in this test, so its snapshot is refused for lack of attestation.
  auto args = base(8, key_path, world_.now());

  // A fresh key file is made (0600) even when the coordinator then refuses.
  CliRun refused = run_worker(with(args, {"snapshot"}));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "{\"error\":\"ATTESTATION_REQUIRED_P256\",\"error_kind\":\"refused\",\"ok\":false}\n");
  struct stat st{};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Pins a key that is not the coordinator's. The same command without the pin got as far as a
  // refusal, so code 5 comes from the worker's own check of the coordinator.
  CliRun untrusted = run_worker(with(args, {"--coordinator-key", encode_hex(key_from(1).public_key().compressed()), "snapshot"}));
  EXPECT_EQ(untrusted.code, 5);
  EXPECT_EQ(untrusted.out, "{\"error\":\"COORDINATOR_KEY_MISMATCH\",\"error_kind\":\"coordinator_untrusted\",\"ok\":false}\n");

  write_file(dir_.path() + "/short.key", "abc");
  // Gives the file the same mode as a key file the worker makes, so its three-byte content is what
  // sets it apart.
  ASSERT_EQ(::chmod((dir_.path() + "/short.key").c_str(), 0600), 0);
  CliRun local = run_worker(with(base(8, dir_.path() + "/short.key", world_.now()), {"snapshot"}));
  EXPECT_EQ(local.code, 6);
  EXPECT_NE(local.out.find("KEY_FILE_INVALID: "), std::string::npos) << local.out;

  // The coordinator is reachable here; the missing lease file alone makes this a local failure.
  CliRun missing_lease = run_worker(with(args, {"verify", dir_.path() + "/none.json"}));
  EXPECT_EQ(missing_lease.code, 6);

  auto unreachable = args;
  // Index 1 is the value after --coordinator in base(). Nothing is expected to listen on port 1,
  // so the connection fails.
  unreachable[1] = "127.0.0.1:1";
  CliRun conn = run_worker(with(unreachable, {"snapshot"}));
  EXPECT_EQ(conn.code, 3);
  EXPECT_NE(conn.out.find("\"error_kind\":\"connection\""), std::string::npos) << conn.out;
}

// The real coordinator executable in listen mode, driven by the real worker
// executable: enroll (its quote from the simulated world the coordinator
// trusts, since a challenge cannot be known ahead), mint, snapshot.
TEST(WorkerCliListenMode, EnrollsAndMintsAgainstTheDaemon) {
  testing::TempDir dir;
  TdxWorld world;
  const std::string sim = dir.path() + "/sim";
  auto files = tdx_sim::init_sim_dir(sim, {"", world.now(), {}}).value();
  const std::string config = dir.path() + "/listen.json";
  // The policy points at the root certificate and collateral that init_sim_dir just wrote, which
  // is what makes the simulated quotes acceptable. The expiry is the largest 64-bit value, so
  // leases do not run out during the test.
  write_file(config, str_cat(R"({"epoch_seal_hex":")", encode_hex(filled(0x5e)), R"(","global_cap":500,"expiry_ns":)",
                             UINT64_MAX, R"(,"lease_key_hex":")", encode_hex(filled(0x0b)),
                             R"(","require_encrypted_tunnel":true,"tdx_policy":{"trusted_root_pem_path":")",
                             files.root_pem_path, R"(","pcs_collateral_dir":")", files.collateral_dir,
                             R"(","allowed_mrtds_hex":[")", std::string(96, '0'), R"("]}})"));
  const uint16_t port = testing::free_loopback_port();
  testing::ChildProcess daemon(testing::daemon_path(), {"--listen", str_cat("127.0.0.1:", port), "--config", config});
  ClientOptions o;
  o.coordinator = str_cat("127.0.0.1:", port);
  o.timeout = std::chrono::milliseconds(2000);
  bool up = false;
  // The daemon needs time to start listening, so up to 200 attempts are made with 25 ms between
  // them, about 5 s of sleeping plus the time spent in connect.
  for (int i = 0; i < 200 && !up; ++i) {
    up = WorkerClient::connect(o).has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up) << daemon.read_stderr();

  const std::string key_path = dir.path() + "/node2.key";
  const std::vector<std::string> args = {"--coordinator", o.coordinator, "--node-id", "2", "--key", key_path,
                                         "--now-unix-secs", str_cat(world.now())};
  auto with = [&](std::initializer_list<std::string> more) {
    auto a = args;
    a.insert(a.end(), more);
    return a;
  };
  CliRun enrolled = run_worker(with({"--simulated-tdx", sim, "enroll"}));
  ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
  CliRun minted = run_worker(with({"mint", "25"}));
  ASSERT_EQ(minted.code, 0) << minted.out;
  CliRun snap = run_worker(with({"snapshot"}));
  // The daemon's cap of 500 less the active lease of 25 leaves 475 unallocated.
  EXPECT_EQ(snap.out,
            "{\"ok\":true,\"snapshot\":{\"active_lease_count\":1,\"is_conserved\":true,\"leased_active\":25,"
            "\"reconciled_retained_indeterminate\":0,\"reconciled_spent\":0,\"unallocated\":475}}\n");
  // The node is enrolled and the same command just succeeded, so the refusal is due to --plain
  // alone: the configuration sets require_encrypted_tunnel.
  CliRun plain = run_worker(with({"--plain", "snapshot"}));
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.out, "{\"error\":\"ENCRYPTED_TUNNEL_REQUIRED\",\"error_kind\":\"refused\",\"ok\":false}\n");
}

}  // namespace
}  // namespace vy::worker
