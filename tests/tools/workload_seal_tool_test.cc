// vy_workload_seal, run as a process: its seal is the one the coordinator
// accepts for the executables it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/tdx_world.h"
#include "vy_verify_witness/tsm_attest/workload_seal.h"

namespace vy {
namespace {

// Empty when the tool is not built, which the tests take as the reason to skip.
std::string seal_tool_path() { return testing::built_tool("src/tools", "vy_workload_seal"); }

struct SealRun {
  int code;
  std::string out;
};

// Splitting at spaces means the daemon and tool paths must not contain any.
SealRun run_seal_tool(const std::string& args) {
  auto r = testing::run_program(seal_tool_path(), testing::split_args(args));
  return {r.exit_code, r.out};
}

TEST(WorkloadSealTool, PrintsTheSealTheCoordinatorAccepts) {
  if (seal_tool_path().empty()) GTEST_SKIP() << "vy_workload_seal is not built (make vy_workload_seal)";
  const std::string daemon = testing::daemon_path();
  // The seal tool doubles as the worker: the seal needs only the hash of an existing file, and
  // this one is known to be built.
  const std::string worker = seal_tool_path();
  // 6 + 58 characters make the 64 hex digits of a 32-byte hash. The upper-case letters show that
  // the seal carries the root in lower case.
  const std::string root = "ABCDEF" + std::string(58, '0');
  SealRun r = run_seal_tool("--dm-verity-root-hash " + root + " --daemon " + daemon + " --worker " + worker);
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The output is parsed as printed, with its line feed.
  auto seal = parse_workload_seal(r.out);
  ASSERT_TRUE(seal.has_value()) << seal.error();

  // Both files are hashed here as well, so the expected seal does not come from the tool's own
  // output.
  const std::string daemon_hex = encode_hex(*sha256_of_file(daemon));
  const std::string worker_hex = encode_hex(*sha256_of_file(worker));
  ByteArray<48> e = compute_workload_rtmr3_extend_digest(root, daemon_hex, worker_hex);
  // The digest is computed from the upper-case root while the expected seal holds the lower-case
  // one, so equality also requires that case does not change the digest. The whole output is
  // compared, which leaves no room for extra text.
  EXPECT_EQ(r.out, workload_seal_json({"abcdef" + std::string(58, '0'), daemon_hex, worker_hex, encode_hex(e),
                                       encode_hex(predict_rtmr3(e))}) +
                       "\n");

  // The coordinator (its executable being the daemon) passes every seal check
  // and stops only at the missing kernel interface.
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/seal.json";
  std::ofstream(path) << r.out;
  // The interface path lies in the fresh directory and is never created, so even on a TDX machine
  // the test extends no real register.
  Rtmr3Interfaces none{{tmp.path() + "/no_rtmr3"}, daemon};
  EXPECT_EQ(extend_tdx_rtmr3_from_seal(path, none).error(), "RTMR3_KERNEL_ABI_UNAVAILABLE");
}

TEST(WorkloadSealTool, RefusesBadUsage) {
  if (seal_tool_path().empty()) GTEST_SKIP() << "vy_workload_seal is not built (make vy_workload_seal)";
  const std::string d = testing::daemon_path();
  // In turn: no root hash, a root hash that is not hex, a daemon path that does not exist, and an
  // unknown option.
  for (const std::string& args : {std::string("--daemon ") + d + " --worker " + d,
                                  "--dm-verity-root-hash xyz --daemon " + d + " --worker " + d,
                                  "--dm-verity-root-hash ab --daemon /nonexistent --worker " + d,
                                  "--dm-verity-root-hash ab --daemon " + d + " --worker " + d + " --extra 1"}) {
    SealRun r = run_seal_tool(args);
    EXPECT_EQ(r.code, 2) << args;
    // Standard output stays empty on failure, so a caller that redirects it to a file gets no
    // partial seal.
    EXPECT_EQ(r.out, "") << args;
  }
}

}  // namespace
}  // namespace vy
