// vy_roughtime_testserver as a process: its printed entry is a server the
// trusted clock accepts, its key follows from the seed, and SIGTERM ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/str.h"
#include "support/json_probe.h"
#include "support/paths.h"
#include "support/process.h"
#include "vy_federated_authority/roughtime/roughtime_clock.h"
#include "vy_roughtime_sim/roughtime_server.h"

namespace vy {
namespace {

std::string server_path() { return testing::built_tool("src/tools", "vy_roughtime_testserver"); }

// With port 0 the kernel chooses, so the test learns the address from the printed line and then
// uses that entry unchanged.
TEST(RoughtimeTestServerTool, PrintsItsEntryServesAndStops) {
  testing::ChildProcess server(server_path(), {"--seed", "t", "--port", "0"});
  auto line = server.read_line(10000);
  ASSERT_TRUE(line) << server.read_stderr();
  RoughtimeServerSpec spec{testing::json_string_member(*line, "name"), testing::json_string_member(*line, "address"),
                           testing::json_string_member(*line, "root_pubkey_hex")};
  EXPECT_EQ(spec.name, "vy_roughtime_testserver");
  EXPECT_TRUE(spec.address.starts_with("127.0.0.1:")) << *line;
  // The key is derived again in this process from the same seed; the comparison with seed "u"
  // rules out a key that ignores the seed.
  EXPECT_EQ(spec.root_pubkey_hex, roughtime_sim::RoughtimeResponder::from_text_seed("t").root_public_key_hex());
  EXPECT_NE(spec.root_pubkey_hex, roughtime_sim::RoughtimeResponder::from_text_seed("u").root_public_key_hex());

  // Syncing against the printed entry ties its address and key to the running server.
  auto clock = sync_trusted_clock({spec}, 1, 10, std::chrono::seconds(5));
  ASSERT_TRUE(clock) << clock.error();
  server.kill(SIGTERM);
  // Zero means the server handled the signal and exited normally; death by SIGTERM itself would
  // make wait return 128 + 15 = 143.
  EXPECT_EQ(server.wait(), 0);
}

TEST(RoughtimeTestServerTool, UsageErrors) {
  // A port one above the 16-bit maximum, an option without its value, and an unknown option.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "65536"},
                                               std::vector<std::string>{"--seed"}, std::vector<std::string>{"-x"}}) {
    testing::ChildProcess child(server_path(), args);
    child.close_stdin();
    EXPECT_EQ(child.read_rest(), "");
    EXPECT_NE(child.read_stderr().find("(see vy_roughtime_testserver --help)"), std::string::npos);
    EXPECT_EQ(child.wait(), 2);
  }
}

}  // namespace
}  // namespace vy
