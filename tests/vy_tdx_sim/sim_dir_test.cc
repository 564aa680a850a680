// The simulated world kept in a directory, and the vy_tdx_sim tool over it:
// what one process writes, another rebuilds byte for byte, and its quotes
// verify against the files on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "base/os.h"
#include "base/str.h"
#include "support/paths.h"
#include "support/process.h"
#include "vy_tdx_sim/sim_dir.h"
#include "vy_tdx_sim/sim_workload.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy::tdx_sim {
namespace {

// Worlds are created and quotes verified at this same moment, so the result does not depend on the
// machine's clock.
constexpr uint64_t kNow = 1790000000;

ByteArray<48> mrtd_of(uint8_t b) {
  ByteArray<48> m;
  m.fill(b);
  return m;
}

// Reads at most 16 MiB (1 << 24 bytes). value() throws on a failed read, which fails the test.
std::string read_text(const std::string& path) { return read_file_up_to(path, size_t{1} << 24).value(); }

// Verifies `quote` against the root and collateral as written to `dir`.
std::expected<TdxPcsVerification, PcsError> verify_from_disk(const std::string& dir, const Bytes& quote,
                                                             const ByteArray<64>& rd) {
  auto collateral = PcsCollateralBundle::load_from_dir(dir + "/collateral");
  if (!collateral) return std::unexpected(collateral.error());
  // Root certificate and collateral both come from the files in `dir`, and only the quote is
  // handed in. A success therefore shows that the quote fits what was written to disk, not just
  // what some process held in memory.
  return verify_tdx_quote_with_pcs_collateral_at(quote, rd, read_text(dir + "/root_ca.pem"), *collateral, kNow);
}

TEST(SimDir, AnotherLoadQuotesForTheWrittenWorld) {
  testing::TempDir tmp;
  auto files = init_sim_dir(tmp.path(), {"demo", kNow, mrtd_of(0xd0)});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->world_path, tmp.path() + "/world.json");
  // Pins world.json byte for byte, including member order and the final newline.
  EXPECT_EQ(read_text(files->world_path),
            str_cat("{\"seed\":\"demo\",\"now_unix_secs\":", kNow, ",\"mrtd_hex\":\"", encode_hex(mrtd_of(0xd0)), "\"}\n"));

  auto sim = load_sim_dir(tmp.path());
  ASSERT_TRUE(sim) << sim.error();
  // The loaded world holds a root rebuilt from world.json; it must equal the PEM that the init
  // step wrote.
  EXPECT_EQ(sim->world().root_pem(), read_text(files->root_pem_path));
  ByteArray<64> rd;
  rd.fill(0x42);
  // The quote is made by the loaded world but checked against files from the first one, so both
  // must have arrived at the same keys.
  auto verified = verify_from_disk(tmp.path(), sim->quote(rd), rd);
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(verified->quote.mrtd, mrtd_of(0xd0));
  EXPECT_EQ(verified->tcb_status, "UpToDate");
}

TEST(SimDir, TheSeedSelectsTheKeys) {
  testing::TempDir a, b;
  ASSERT_TRUE(init_sim_dir(a.path(), {"one", kNow, {}}));
  ASSERT_TRUE(init_sim_dir(b.path(), {"two", kNow, {}}));
  EXPECT_NE(read_text(a.path() + "/root_ca.pem"), read_text(b.path() + "/root_ca.pem"));
  // The empty seed is the historic test world.
  EXPECT_EQ(SimulatedTdx({"", kNow, {}}).world().root_pem(), TdxWorld(TdxWorldConfig::defaults(kNow)).root_pem());
  // A quote of world "two" does not verify under world "one"'s root.
  ByteArray<64> rd{};
  auto two = load_sim_dir(b.path());
  ASSERT_TRUE(two);
  // The report data is the one the quote was made for, and both worlds share the same time and
  // MRTD. The seed is the only input that differs.
  EXPECT_FALSE(verify_from_disk(a.path(), two->quote(rd), rd));
}

TEST(SimDir, LoadErrorsNameTheFile) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/world.json";
  auto missing = load_sim_dir(tmp.path());
  ASSERT_FALSE(missing);
  // Compared as a prefix, because the system's error text goes on after these words.
  EXPECT_EQ(missing.error().rfind("SIM_WORLD_READ: " + path + ": No such file or directory", 0), 0u) << missing.error();
  // The last case has both an unknown field and an mrtd_hex that is too short. The unknown field
  // is reported, so the shape of the document is settled before the value's length is checked.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"seed":"s","now_unix_secs":1})", "SIM_WORLD_PARSE: " + path + ": missing field `mrtd_hex`"},
      {R"({"seed":"s","now_unix_secs":1,"mrtd_hex":"00"})",
       "SIM_WORLD_PARSE: " + path + ": mrtd_hex: expected 48 bytes (96 hex chars)"},
      {R"({"seed":"s","now_unix_secs":1,"mrtd_hex":"00","x":1})", "SIM_WORLD_PARSE: " + path + ": unknown field `x`"},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of the statement, so load_sim_dir sees the complete
    // text. Truncating removes the previous case.
    std::ofstream(path, std::ios::trunc) << c.text;
    auto r = load_sim_dir(tmp.path());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

// ---- the tool ----

testing::RunResult run_tool(const std::vector<std::string>& args) {
  return testing::run_program(VY_TDX_SIM_TOOL_PATH, args);
}

// Init and quote run as separate processes that share nothing but the directory, so the second
// must rebuild the world from the files the first one left.
TEST(TdxSimTool, InitThenQuoteGivesABundleThatVerifies) {
  testing::TempDir tmp;
  const std::string mrtd = encode_hex(mrtd_of(0x07));
  testing::RunResult init = run_tool({"init", "--dir", tmp.path(), "--seed", "s", "--now-unix-secs", str_cat(kNow), "--mrtd", mrtd});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  // The whole line is compared, which fixes the member order and the paths derived from --dir.
  EXPECT_EQ(init.out, str_cat("{\"collateral_dir\":\"", tmp.path(), "/collateral\",\"mrtd_hex\":\"", mrtd,
                              "\",\"now_unix_secs\":", kNow, ",\"ok\":true,\"root_pem_path\":\"", tmp.path(),
                              "/root_ca.pem\",\"world_path\":\"", tmp.path(), "/world.json\"}\n"));

  ByteArray<64> rd;
  rd.fill(0xab);
  testing::RunResult quote = run_tool({"quote", "--dir", tmp.path(), "--report-data", encode_hex(rd)});
  ASSERT_EQ(quote.exit_code, 0) << quote.err;
  auto bundle = parse_tsm_report_bundle(quote.out);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->report_data, Bytes(rd.begin(), rd.end()));
  // The bundle's outblob is the raw quote. It goes through the same check against the disk as a
  // quote made in this process.
  auto verified = verify_from_disk(tmp.path(), bundle->outblob, rd);
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(verified->quote.mrtd, mrtd_of(0x07));
}

TEST(TdxSimTool, BundleProvesItsMints) {
  const std::string seal = std::string(64, 'a');
  // The middle batch is empty on purpose: it must stay in the chain without adding mints, giving 4
  // + 0 + 3 = 7.
  testing::RunResult r = run_tool({"bundle", "--epoch-seal", seal, "--batches", "4,0,3", "--offset", "2000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto bundle = parse_proof_bundle(r.out);
  ASSERT_TRUE(bundle) << bundle.error();
  auto expected = build_sim_chain(decode_hex_fixed<32>(seal).value(), {4, 0, 3}, 2000, 2000);
  ASSERT_TRUE(expected);
  // The tool's output must equal, byte for byte, the bundle built here from the same seal, batch
  // sizes and offset, plus one newline.
  EXPECT_EQ(r.out, proof_bundle_json(expected->bundle) + "\n");
  // The anchor comes from the chain built here, not from the tool's output, so the bundle is not
  // checked against its own claims.
  auto proven = verify_bundle(*bundle, expected->anchor);
  ASSERT_TRUE(proven) << proven.error().to_string();
  EXPECT_EQ(proven->mint_count, 7u);
}

// Exit code 2 means the command line was wrong, and the message ends with a pointer to --help.
// Code 1 means a valid command failed, as with the directory that doesn't exist, and the pointer
// is absent.
TEST(TdxSimTool, UsageAndFailures) {
  testing::RunResult help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("for demos and tests only"), std::string::npos) << help.out;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "vy_tdx_sim: a command is required\n(see vy_tdx_sim --help)\n"},
      {{"forge"}, 2, "vy_tdx_sim: unknown command forge\n(see vy_tdx_sim --help)\n"},
      {{"init"}, 2, "vy_tdx_sim: --dir DIR is required\n(see vy_tdx_sim --help)\n"},
      {{"quote", "--dir", "/x", "--seed", "s"}, 2, "vy_tdx_sim: unknown argument --seed\n(see vy_tdx_sim --help)\n"},
      {{"quote", "--dir", "/x", "--report-data", "00"}, 2,
       "vy_tdx_sim: --report-data: expected 64 bytes (128 hex chars)\n(see vy_tdx_sim --help)\n"},
      {{"quote", "--dir", "/nonexistent", "--report-data", std::string(128, '0')}, 1,
       "vy_tdx_sim: SIM_WORLD_READ: /nonexistent/world.json: No such file or directory (os error 2)\n"},
      {{"bundle", "--epoch-seal", std::string(64, '0'), "--batches", "4,65"}, 2,
       "vy_tdx_sim: --batches: numbers 0 to 64, comma-separated: 4,65\n(see vy_tdx_sim --help)\n"},
      {{"init", "--dir", "/x", "--now-unix-secs", "-1"}, 2,
       "vy_tdx_sim: --now-unix-secs: not an unsigned integer: -1\n(see vy_tdx_sim --help)\n"},
  };
  // stderr is compared in full and stdout must stay empty, so a failed call never leaves partial
  // JSON behind. In the batch list 64 is the largest size allowed and 65 the first one refused.
  for (const Case& c : cases) {
    testing::RunResult r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vy::tdx_sim
