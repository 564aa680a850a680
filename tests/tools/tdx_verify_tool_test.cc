// The operator tool, run as a process against a synthetic world on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/tdx_world.h"

namespace vy {
namespace {

std::string tool_path() { return testing::built_tool("src/tools", "vy_tdx_verify"); }

struct ToolRun {
  int code;
  std::string out;
};

// Arguments are split at spaces, so the paths in them must not contain one. Standard error is
// dropped.
ToolRun run(const std::string& args) {
  auto r = testing::run_program(tool_path(), testing::split_args(args));
  return {r.exit_code, r.out};
}

// The exit codes tell the outcomes apart: 0 for an accepted quote, 1 for a refused one, 2 for a
// bad command line.
TEST(TdxVerifyTool, AcceptsRefusesAndRejectsUsage) {
  if (tool_path().empty()) GTEST_SKIP() << "vy_tdx_verify is not built (make vy_tdx_verify)";
  testing::TdxWorld world;
  testing::TempDir tmp;
  auto written = world.write_to(tmp.path()).value();
  testing::QuoteSpec spec;
  spec.report_data.fill(0x61);
  spec.mrtd.fill(0x07);
  Bytes quote = world.quote(spec);
  const std::string quote_path = tmp.path() + "/quote.bin";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the tool reads it.
  std::ofstream(quote_path, std::ios::binary).write(reinterpret_cast<const char*>(quote.data()), quote.size());
  const std::string base = "--quote " + quote_path + " --collateral " + written.collateral_dir + " --root " +
                           written.root_pem_path + " --at " + std::to_string(world.now());

  ToolRun ok = run(base);
  EXPECT_EQ(ok.code, 0);
  // rfind at position 0 tests for a prefix, leaving the later members free.
  EXPECT_EQ(ok.out.rfind("{\"fmspc_hex\":\"00906ed50000\",\"mrtd_hex\":\"" + encode_hex(spec.mrtd) + "\",\"ok\":true,", 0),
            0u)
      << ok.out;
  EXPECT_NE(ok.out.find("\"tcb_status\":\"UpToDate\",\"td_attributes_hex\":\"0000000000000000\""), std::string::npos);

  ToolRun explicit_rd = run(base + " --report-data " + encode_hex(spec.report_data));
  EXPECT_EQ(explicit_rd.code, 0);
  // 128 zeros have the full length of 64 bytes, so the value parses and fails only in the
  // comparison with 0x61 bytes; the short "00" below is a usage error instead.
  ToolRun wrong = run(base + " --report-data " + std::string(128, '0'));
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, "{\"error\":\"TDX REPORTDATA does not match expected anchor binding\",\"ok\":false}\n");
  // base ends with the --at number, so the added digit multiplies the time by ten and moves it far
  // into the future.
  ToolRun late = run(base + "0");
  EXPECT_EQ(late.code, 1);
  EXPECT_NE(late.out.find("\"ok\":false"), std::string::npos);

  EXPECT_EQ(run("--quote " + quote_path).code, 2);
  EXPECT_EQ(run(base + " --at soon").code, 2);
  EXPECT_EQ(run(base + " --report-data 00").code, 2);
  EXPECT_EQ(run(base + " --bogus").code, 2);
}

}  // namespace
}  // namespace vy
