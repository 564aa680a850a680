// A captured report bundle serves as an enrollment quote only for the report
// data it binds.
#include <gtest/gtest.h>

#include <fstream>

#include "support/filled.h"
#include "support/paths.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"
#include "vy_worker/quote_source.h"

namespace vy::worker {
namespace {

// Writes a bundle as JSON, then asks TsmBundleFileQuoteSource for quotes with matching and
// differing report data. The match returns the bundle's outblob unchanged; a mismatch, a missing
// file and an incomplete one each give their own error prefix.
TEST(TsmBundleFileQuoteSource, ServesOnlyTheReportDataItBinds) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/bundle.json";
  TsmReportBundle b;
  b.provider = "tdx_guest";
  auto rd = build_report_data(testing::filled(1), testing::filled(2));
  b.report_data.assign(rd.begin(), rd.end());
  b.outblob = {1, 2, 3};
  std::ofstream(path) << tsm_report_bundle_json(b);

  TsmBundleFileQuoteSource source(path);
  auto quote = source.capture_quote(rd);
  ASSERT_TRUE(quote) << quote.error();
  EXPECT_EQ(*quote, (Bytes{1, 2, 3}));

  // Only the second input differs, so half a match is not enough. The message shows the bundle's
  // own data, which starts with the bytes of filled(1).
  auto other = build_report_data(testing::filled(1), testing::filled(3));
  auto mismatch = source.capture_quote(other);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with("TSM_BUNDLE_REPORT_DATA_MISMATCH: the bundle binds 0101")) << mismatch.error();

  auto missing = TsmBundleFileQuoteSource(dir.path() + "/none.json").capture_quote(rd);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("READ_TSM_BUNDLE: ")) << missing.error();
  // The same source object now sees the new content, so it reads the file at each capture.
  std::ofstream(path) << "{}";
  auto bad = source.capture_quote(rd);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("PARSE_TSM_BUNDLE: missing field")) << bad.error();
}

}  // namespace
}  // namespace vy::worker
