/*
 * Exercises the JSON form of proof bundles: fixture chains are written out, read back and
 * compared, both alone and as a member of a larger document. The reader is strict about names,
 * types and missing members but leaves limits and versions to the verifier. Malformed texts are
 * mostly made by editing one good bundle, so a case differs from valid input in a single place.
 */
#include <gtest/gtest.h>

#include "support/bundle_fixtures.h"
#include "vy_verify_witness/bundle/proof_bundle.h"
#include "vy_zk_witness/commitments/commitment_json.h"

namespace vy {
namespace {

using testing::build_fixture_chain;
using testing::fixture_epoch_seal;

TEST(BundleJson, RoundTrip) {
  // The sizes cover a small, an empty and a 64-entry batch.
  auto c = build_fixture_chain(fixture_epoch_seal(), {2, 0, 64});
  const std::string text = proof_bundle_json(c.bundle);
  EXPECT_EQ(text.rfind("{\"format_version\":1,\"batches\":[{\"header\":{\"format_version\":1,", 0), 0u);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto back = parse_proof_bundle(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c.bundle);
  // Vectors come back exactly sized.
  EXPECT_EQ(back->batches[0].leaves.capacity(), 2u);
  EXPECT_EQ(back->batches[2].proofs.capacity(), 64u);
  EXPECT_TRUE(verify_bundle(*back, c.anchor).has_value());

  // The members stand in the opposite order to the writer's; the reader accepts either.
  auto empty = parse_proof_bundle("{\"batches\":[],\"format_version\":1}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->batches.empty());
}

TEST(BundleJson, ShapeLimitsAreLeftToTheVerifier) {
  // Too many leaves or a version other than 1 still parse: the verifier
  // owns those refusals and their texts.
  auto c = build_fixture_chain(fixture_epoch_seal(), {1});
  c.bundle.format_version = 7;
  // The batch keeps its leaf but loses the proof, so the reader does not compare the two counts
  // either.
  c.bundle.batches[0].proofs.clear();
  auto back = parse_proof_bundle(proof_bundle_json(c.bundle));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->format_version, 7u);
  EXPECT_TRUE(back->batches[0].proofs.empty());
}

TEST(BundleJson, ReadsInsideALargerDocument) {
  auto c = build_fixture_chain(fixture_epoch_seal(), {3});
  const std::string doc = "{\"op\":\"x\",\"witness_bundle\":" + proof_bundle_json(c.bundle) + ",\"after\":[1,2]}";
  json::Reader r(doc);
  ProofBundle got;
  bool seen = false;
  std::string_view key;
  ASSERT_TRUE(r.begin_object());
  while (r.next_key(&key)) {
    if (key == "witness_bundle") {
      // Must consume exactly the bundle's value, or the reader would not find the "after" member
      // that follows.
      ASSERT_TRUE(read_proof_bundle(r, &got)) << r.error();
      seen = true;
    } else {
      ASSERT_TRUE(r.skip_value());
    }
  }
  ASSERT_TRUE(r.finish()) << r.error();
  ASSERT_TRUE(seen);
  EXPECT_EQ(got, c.bundle);
}

TEST(BundleJson, RejectsMalformed) {
  auto c = build_fixture_chain(fixture_epoch_seal(), {1});
  const std::string good = proof_bundle_json(c.bundle);
  // Edits the first occurrence only. The check reports the search text if the writer's layout has
  // changed and the edit no longer applies.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // For the missing proofs, the cut runs from the proofs member up to the last three characters,
  // which close the batch, the list and the bundle. This works because the only batch ends with
  // its proofs.
  const Case cases[] = {
      {"unknown bundle member", replace("{\"format_version\":1,\"batches\"", "{\"format_version\":1,\"x\":0,\"batches\""),
       "unknown field `x`, expected one of `format_version`, `batches`"},
      {"missing batches", "{\"format_version\":1}", "missing field `batches`"},
      {"missing version", "{\"batches\":[]}", "missing field `format_version`"},
      {"unknown batch member", replace("{\"header\":", "{\"extra\":null,\"header\":"), "unknown field `extra`"},
      {"missing proofs", replace(good.substr(good.find(",\"proofs\":"), good.size() - 3 - good.find(",\"proofs\":")), ""),
       "missing field `proofs`"},
      {"batches not a list", "{\"format_version\":1,\"batches\":{}}", "invalid type: map, expected a sequence"},
      {"kind name", replace("\"kind\":\"mint\"", "\"kind\":\"burn\""), "unknown variant `burn`"},
      {"truncated", good.substr(0, good.size() / 2), "EOF while parsing"},
      {"version as text", replace("{\"format_version\":1,", "{\"format_version\":\"1\","), "expected u64"},
  };
  for (const Case& cs : cases) {
    auto r = parse_proof_bundle(cs.text);
    ASSERT_FALSE(r.has_value()) << cs.name;
    // The messages are matched as parts, since the position follows them.
    EXPECT_NE(r.error().find(cs.message), std::string::npos) << cs.name << ": " << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << cs.name;
  }
}

}  // namespace
}  // namespace vy
