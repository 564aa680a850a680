// Quotes from a helper program: the one good answer, and each way a helper
// can fail (a slow one is killed at the time-out).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/hex.h"
#include "support/paths.h"
#include "vy_federated_authority/identity/quote_helper.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy {
namespace {

class QuoteHelperTest : public ::testing::Test {
 protected:
  // A helper script with `body` after the shebang line.
  std::string helper(const std::string& name, const std::string& body) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // A bundle file binding `rd` with the quote bytes 01 02 03.
  std::string bundle_file(const ByteArray<64>& rd) {
    TsmReportBundle b;
    b.provider = "test";
    b.report_data.assign(rd.begin(), rd.end());
    b.outblob = {1, 2, 3};
    const std::string path = dir_.path() + "/bundle-" + encode_hex(rd).substr(0, 4) + ".json";
    std::ofstream(path) << tsm_report_bundle_json(b) << "\n";
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(QuoteHelperTest, TheHelpersBundleGivesTheQuote) {
  ByteArray<64> rd;
  rd.fill(0x5a);
  // The helper gets the report data as its one argument.
  const std::string program =
      helper("ok", "[ \"$1\" = \"" + encode_hex(rd) + "\" ] || exit 9\ncat " + bundle_file(rd));
  auto quote = QuoteHelperProvider(program).capture_quote(rd);
  ASSERT_TRUE(quote) << quote.error();
  EXPECT_EQ(*quote, (Bytes{1, 2, 3}));
}

TEST_F(QuoteHelperTest, EachFailureNamesTheHelper) {
  ByteArray<64> rd{}, other;
  other.fill(0x11);
  struct Case {
    std::string program, detail;
  } cases[] = {
      {helper("other", "cat " + bundle_file(other)), "the bundle binds other report data"},
      {helper("status", "exit 3"), "exit status 3"},
      {helper("signal", "kill -9 $$"), "killed by signal 9"},
      {helper("garbage", "echo '{'"), "EOF while parsing"},
      {helper("slow", "exec sleep 30"), "timed out after 300 ms"},
      {dir_.path() + "/absent", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto quote = QuoteHelperProvider(c.program, std::chrono::milliseconds(300)).capture_quote(rd);
    ASSERT_FALSE(quote) << c.program;
    const std::string prefix = "TSM_QUOTE_FAILED: quote helper " + c.program + ": ";
    EXPECT_EQ(quote.error().rfind(prefix, 0), 0u) << quote.error();
    EXPECT_NE(quote.error().find(c.detail, prefix.size()), std::string::npos) << quote.error();
  }
}

}  // namespace
}  // namespace vy
