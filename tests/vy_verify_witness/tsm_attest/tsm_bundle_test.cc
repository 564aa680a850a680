// The captured-report record's JSON form and the report-data binding.
#include <gtest/gtest.h>

#include <string>

#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy {
namespace {

// Checks the JSON text of a captured report in both directions, and the joining of two 32-byte
// values into report data. The writer's output is compared as an exact string, and then parsed
// back and compared as a whole record. The parser takes members in any order but refuses unknown,
// missing, repeated or wrongly typed ones with a specific message. The same reading code also
// works on a json::Reader that is already inside a larger document. The sample record here fills
// every member, with report data running from 0 to 252 in steps of 4.
TsmReportBundle sample_bundle() {
  TsmReportBundle b;
  b.provider = "tdx_guest";
  b.generation = 7;
  for (int i = 0; i < 64; ++i) b.report_data.push_back(static_cast<uint8_t>(i * 4));
  b.outblob = {4, 0, 2, 0, 255};
  b.auxblob = Bytes{1, 2, 3};
  return b;
}

// The expected text fixes the member order, the absence of spaces, and byte arrays written as
// decimal numbers. An auxblob that is not set is written as null and an empty one as [], so the
// two states stay distinct.
TEST(TsmBundleJson, WritesMembersInOrderWithByteArrays) {
  TsmReportBundle b;
  b.provider = "tdx_guest";
  b.generation = 3;
  b.report_data = {0, 1, 255};
  b.outblob = {9};
  EXPECT_EQ(tsm_report_bundle_json(b),
            R"({"provider":"tdx_guest","generation":3,"report_data":[0,1,255],"outblob":[9],"auxblob":null})");
  b.auxblob = Bytes{};
  EXPECT_EQ(tsm_report_bundle_json(b),
            R"({"provider":"tdx_guest","generation":3,"report_data":[0,1,255],"outblob":[9],"auxblob":[]})");
}

TEST(TsmBundleJson, RoundTrips) {
  TsmReportBundle b = sample_bundle();
  auto back = parse_tsm_report_bundle(tsm_report_bundle_json(b));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);

  // Repeats the trip without the optional member, which has to come back unset and not as an empty
  // array.
  b.auxblob.reset();
  back = parse_tsm_report_bundle(tsm_report_bundle_json(b));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);

  // A full-size quote survives too.
  b.outblob.assign(65536, 0xab);
  back = parse_tsm_report_bundle(tsm_report_bundle_json(b));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->outblob, b.outblob);
}

TEST(TsmBundleJson, AuxblobAbsentNullOrPresent) {
  struct Case {
    const char* json;
    std::optional<Bytes> aux;
  };
  // A missing auxblob and an explicit null both read as nullopt, while [] reads as a present but
  // empty value. The last two rows also show that member order and surrounding spaces do not
  // matter.
  const Case cases[] = {
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":[2]})", std::nullopt},
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":[2],"auxblob":null})", std::nullopt},
      {R"({"auxblob":[5,6],"outblob":[2],"report_data":[1],"generation":1,"provider":"p"})", Bytes{5, 6}},
      {R"( {"provider":"p","generation":1,"report_data":[1],"outblob":[2],"auxblob":[]} )", Bytes{}},
  };
  for (const Case& c : cases) {
    auto b = parse_tsm_report_bundle(c.json);
    ASSERT_TRUE(b) << c.json << ": " << b.error();
    EXPECT_EQ(b->provider, "p");
    EXPECT_EQ(b->generation, 1u);
    EXPECT_EQ(b->report_data, Bytes{1});
    EXPECT_EQ(b->outblob, Bytes{2});
    EXPECT_EQ(b->auxblob, c.aux) << c.json;
  }
}

// Each row breaks one rule of an otherwise valid record. Numbers outside 0 to 255 are refused and
// not truncated, a repeated member is an error even when both values agree, and byte strings
// written as hex or base64 text are not accepted in place of arrays.
TEST(TsmBundleJson, RejectsMalformedBundles) {
  struct Case {
    const char* json;
    const char* error_prefix;
  };
  const Case cases[] = {
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":[2],"quote":[3]})",
       "unknown field `quote`, expected one of `provider`, `generation`, `report_data`, `outblob`, `auxblob`"},
      {R"({"generation":1,"report_data":[1],"outblob":[2]})", "missing field `provider`"},
      {R"({"provider":"p","report_data":[1],"outblob":[2]})", "missing field `generation`"},
      {R"({"provider":"p","generation":1,"outblob":[2]})", "missing field `report_data`"},
      {R"({"provider":"p","generation":1,"report_data":[1]})", "missing field `outblob`"},
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":[2],"outblob":[2]})",
       "duplicate field `outblob`"},
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":[256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":[-1]})", "invalid value: integer `-1`"},
      {R"({"provider":"p","generation":1,"report_data":"0102","outblob":[2]})", "invalid type: string"},
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":["2"]})", "invalid type: string"},
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":[2],"auxblob":"AQI="})", "invalid type"},
      {R"({"provider":7,"generation":1,"report_data":[1],"outblob":[2]})", "invalid type"},
      {R"({"provider":"p","generation":-1,"report_data":[1],"outblob":[2]})", "invalid"},
      {R"({"provider":"p","generation":1,"report_data":[1],"outblob":[2]} x)", "trailing characters"},
      {R"([1,2])", "invalid type"},
      {"not json", "invalid type"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto b = parse_tsm_report_bundle(c.json);
    ASSERT_FALSE(b) << c.json;
    // rfind with position 0 can match only at the start, so this is a prefix test. Any text after
    // the prefix may change without breaking the row.
    EXPECT_EQ(b.error().rfind(c.error_prefix, 0), 0u) << c.json << " gave: " << b.error();
  }
}

// The reader must stand on the bundle's value, so the outer object is opened and its key consumed
// first. read_tsm_report_bundle then has to take exactly the bundle and leave the outer closing
// brace unread.
TEST(TsmBundleJson, ReadsInsideALargerDocument) {
  std::string doc = R"({"bundle":)" + tsm_report_bundle_json(sample_bundle()) + "}";
  json::Reader r(doc);
  TsmReportBundle b;
  std::string_view key;
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key(&key));
  ASSERT_TRUE(read_tsm_report_bundle(r, &b)) << r.error();
  // Having no further key shows that the outer object ends here, and finish then confirms that
  // nothing is left in the document.
  EXPECT_FALSE(r.next_key(&key));
  EXPECT_TRUE(r.finish()) << r.error();
  EXPECT_EQ(b, sample_bundle());
}

TEST(BuildReportData, FirstValueThenSecond) {
  // a holds 0 to 31 and b holds 0xf0 to 0xff twice over. They share no byte value, so swapped or
  // overlapping halves cannot pass unnoticed.
  ByteArray<32> a{}, b{};
  for (size_t i = 0; i < 32; ++i) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(0xf0 + (i & 0x0f));
  }
  ByteArray<64> rd = build_report_data(a, b);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), rd.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), rd.begin() + 32));
  // The order carries meaning: exchanging the two values must give different report data.
  EXPECT_NE(build_report_data(a, b), build_report_data(b, a));
}

}  // namespace
}  // namespace vy
