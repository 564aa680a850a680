#include <gtest/gtest.h>

#include "base/json.h"

namespace vy::json {
namespace {

TEST(JsonByteArray, FastPathReadsWellFormedArrays) {
  struct Case {
    std::string text;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"[0,1,255]", {0, 1, 255}},
      {"[9,10,99,100,200]", {9, 10, 99, 100, 200}},
      {" [ 7 ,\n8\t, 250 ] ", {7, 8, 250}},
      {"[1]", {1}},
      // Long enough for the unchecked loop, followed by more text.
      {"[1,2,3,4,5,6,7,8]      ", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    std::vector<uint8_t> got(c.want.size());
    ASSERT_TRUE(r.try_read_byte_array(got.data(), got.size())) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_TRUE(r.finish()) << c.text;
  }
}

TEST(JsonByteArray, DeclinesWithoutConsumingAnything) {
  const char* texts[] = {"[1,2]",      "[1,2,3,4]", "[01,2,3]",  "[256,2,3]", "[1000,2,3]", "[-1,2,3]",
                         "[1.5,2,3]",  "[1e2,2,3]", "[1,2,3,]",  "[\"1\",2,3]", "{}",        "[1,2,3",
                         "[1,2,3 ",    "",          "[1,,3]",    "[1,2,3]x"};
  for (const char* t : texts) {
    Reader r(t);
    uint8_t out[3];
    bool took = r.try_read_byte_array(out, 3);
    if (std::string_view(t) == "[1,2,3]x") {
      // The array itself is fine; what follows is the caller's business.
      EXPECT_TRUE(took);
      EXPECT_FALSE(r.finish());
      continue;
    }
    EXPECT_FALSE(took) << t;
    EXPECT_TRUE(r.ok()) << t;
    EXPECT_EQ(r.offset(), 0u) << t;
  }
}

}  // namespace
}  // namespace vy::json
