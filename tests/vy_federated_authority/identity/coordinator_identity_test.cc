// The coordinator identity: its key, and quotes captured through configfs-tsm
// (the emulated report directory) that bind a nonce and the identity key.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/hash.h"
#include "support/fake_configfs.h"
#include "vy_federated_authority/identity/coordinator_identity.h"

namespace vy {
namespace {

using testing::FakeConfigfs;
using testing::FakeConfigfsOptions;

ByteArray<32> filled32(uint8_t b) {
  ByteArray<32> a;
  a.fill(b);
  return a;
}

TEST(CoordinatorIdentity, GeneratesADistinctUsableKey) {
  // The report directory does not exist, yet both identities must come out usable: making a key
  // must not depend on a working quote source.
  auto provider = std::make_shared<LiveTsmQuoteProvider>("/nonexistent");
  auto a = CoordinatorIdentity::generate_with_provider(provider);
  auto b = CoordinatorIdentity::generate_with_provider(provider);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->public_key_compressed(), (*b)->public_key_compressed());
  auto msg = filled32(7);
  auto sig = (*a)->signing_key().sign(msg).value();
  // Verification goes through the 33 published bytes, so a fault in the compressed encoding would
  // fail here even if signing itself worked.
  auto pub = p256::PublicKey::from_compressed((*a)->public_key_compressed());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->verify(msg, sig));
}

TEST(CoordinatorIdentity, ReportDataIsNonceThenKeyDigest) {
  // The key is just hashed here, so a prefix byte followed by zeros will do; no signing key is
  // needed.
  ByteArray<33> key{};
  key[0] = 0x02;
  auto rd = coordinator_quote_report_data(filled32(0xAB), key);
  EXPECT_TRUE(std::equal(rd.begin(), rd.begin() + 32, filled32(0xAB).begin()));
  auto digest = sha256(key);
  EXPECT_TRUE(std::equal(rd.begin() + 32, rd.end(), digest.begin()));
}

TEST(LiveTsmQuoteProvider, CapturesQuotesBindingNonceAndKey) {
  auto fs = FakeConfigfs::start();
  // A host that cannot run the emulation skips the test instead of failing it.
  if (!fs) GTEST_SKIP() << "configfs-tsm emulation unavailable: " << fs.error();
  auto identity =
      CoordinatorIdentity::generate_with_provider(std::make_shared<LiveTsmQuoteProvider>((*fs)->report_dir()));
  ASSERT_TRUE(identity);
  auto q1 = (*identity)->quote_for_nonce(filled32(1));
  auto q2 = (*identity)->quote_for_nonce(filled32(2));
  ASSERT_TRUE(q1) << q1.error();
  ASSERT_TRUE(q2) << q2.error();
  // The emulated quote carries its report data after a 14-byte marker.
  auto rd1 = coordinator_quote_report_data(filled32(1), (*identity)->public_key_compressed());
  EXPECT_EQ(*q1, testing::fake_quote(rd1));
  ASSERT_EQ(q1->size(), 14u + 64u);
  // After the marker, bytes 14 to 45 hold the nonce and must differ between the two quotes, while
  // bytes 46 to 77 hold the key digest and must match.
  EXPECT_FALSE(std::equal(q1->begin() + 14, q1->begin() + 46, q2->begin() + 14));
  EXPECT_TRUE(std::equal(q1->begin() + 46, q1->end(), q2->begin() + 46));
  // Every capture removes its entry again.
  EXPECT_TRUE((*fs)->live_entries().empty());
}

TEST(LiveTsmQuoteProvider, FailedCaptureNamesTheCause) {
  LiveTsmQuoteProvider missing("/nonexistent/tsm/report");
  auto r = missing.capture_quote(ByteArray<64>{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TSM_QUOTE_FAILED: hardware configfs-tsm unavailable at /nonexistent/tsm/report");

  FakeConfigfsOptions opts;
  // The directory exists this time and reading the quote fails, which must give a different
  // message from the missing directory above.
  opts.outblob_errno = EIO;
  auto fs = FakeConfigfs::start(opts);
  if (!fs) GTEST_SKIP() << "configfs-tsm emulation unavailable: " << fs.error();
  LiveTsmQuoteProvider live((*fs)->report_dir());
  auto e = live.capture_quote(ByteArray<64>{});
  ASSERT_FALSE(e);
  // `rfind` with position 0 tests for a prefix, so the system's own error wording after it is not
  // pinned.
  EXPECT_EQ(e.error().rfind("TSM_QUOTE_FAILED: configfs-tsm I/O error: ", 0), 0u) << e.error();
}

}  // namespace
}  // namespace vy
