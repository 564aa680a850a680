// The synthetic TDX world itself: deterministic, and valid end to end.
#include <gtest/gtest.h>

#include "base/os.h"
#include "support/tdx_world.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"
#include "support/paths.h"

namespace vy {
namespace {

using testing::QuoteSpec;
using testing::TdxWorld;
using testing::TdxWorldConfig;

// Builds the synthetic world and checks that its quotes, collateral and root certificate agree
// with the verifier, that two worlds come out identical, and that the collateral survives a trip
// through disk. The world supplies its own clock, so validity does not depend on the day of the
// run.
TEST(TdxWorld, DefaultQuotesVerifyWithCollateral) {
  TdxWorld world;
  // Covers the version 4 layout, then version 5 with the TDX 1.0 body (type 2) and the longer TDX
  // 1.5 body (type 3).
  for (auto [version, body_type] : {std::pair<uint16_t, uint16_t>{4, 2}, {5, 2}, {5, 3}}) {
    QuoteSpec spec;
    spec.version = version;
    spec.v5_body_type = body_type;
    // Nonzero marker bytes make the later comparisons meaningful: a field read from the wrong
    // offset would not match.
    spec.report_data[0] = 0xaa;
    spec.mrtd[3] = 7;
    spec.rtmr[2][47] = 9;
    Bytes quote = world.quote(spec);
    auto r = verify_tdx_quote_with_pcs_collateral_at(quote, spec.report_data, world.root_pem(), world.collateral(),
                                                     world.now());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->tcb_status, "UpToDate");
    EXPECT_EQ(r->tdx_module_status, "UpToDate");
    EXPECT_EQ(r->qe_identity_status, "UpToDate");
    EXPECT_EQ(r->quote.version, version);
    EXPECT_EQ(r->quote.mrtd, spec.mrtd);
    EXPECT_EQ(r->quote.rtmr, spec.rtmr);
    EXPECT_EQ(r->quote.pck_chain_len, 3u);
    EXPECT_EQ(r->fmspc, world.config().pck_leaf.sgx->fmspc);
    EXPECT_EQ(r->pceid, world.config().pck_leaf.sgx->pceid);
  }
  EXPECT_TRUE(world.collateral().validate_standalone(world.root_pem(), "00906ED50000", world.now()).has_value());
}

TEST(TdxWorld, IsDeterministic) {
  TdxWorld a, b;
  EXPECT_EQ(a.collateral(), b.collateral());
  EXPECT_EQ(a.root_pem(), b.root_pem());
  // Equal quotes also require signing to be repeatable, as the signature bytes are part of the
  // comparison.
  EXPECT_EQ(a.quote(QuoteSpec{}), b.quote(QuoteSpec{}));
}

TEST(TdxWorld, WritesALoadableCollateralDirectory) {
  TdxWorld world;
  testing::TempDir tmp;
  auto written = world.write_to(tmp.path()).value();
  auto loaded = PcsCollateralBundle::load_from_dir(written.collateral_dir);
  ASSERT_TRUE(loaded.has_value());
  // Compares the whole bundle, so a file written under the wrong name or altered on the way would
  // show up.
  EXPECT_EQ(*loaded, world.collateral());
  EXPECT_EQ(vy::testing::read_test_file(written.root_pem_path).value(), world.root_pem());
}

}  // namespace
}  // namespace vy
