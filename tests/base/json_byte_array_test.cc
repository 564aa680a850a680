#include <gtest/gtest.h>

#include "base/json.h"

#include <random>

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

// The general reader's verdict on the same text: an array of exactly n
// integers 0..255.
bool slow_read(std::string_view text, uint8_t* out, size_t n, size_t* end) {
  Reader r(text);
  if (!r.begin_array()) return false;
  for (size_t i = 0; i < n; ++i) {
    uint64_t v;
    if (!r.next_element() || !r.read_u64(&v) || v > 255) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  if (r.next_element() || !r.ok()) return false;
  *end = r.offset();
  return true;
}

TEST(JsonByteArray, AgreesWithTheGeneralReader) {
  // Random texts built from the characters that matter; whenever the fast
  // path takes an array, the general reader must read the same bytes and
  // stop at the same place, and whenever the general reader accepts a
  // compact array the fast path must not decline it.
  std::mt19937 rng(12345);
  const std::string alphabet = "0123456789012345678901234567890,,,,,,]  -.e";
  for (int iter = 0; iter < 20000; ++iter) {
    const size_t n = 1 + rng() % 4;
    std::string text = "[";
    if (iter % 2 == 0) {
      // Mostly well-formed, with small corruptions.
      for (size_t i = 0; i < n; ++i) {
        text += std::to_string(rng() % 300);
        text += i + 1 == n ? "]" : ",";
      }
      if (rng() % 3 == 0) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    } else {
      const size_t len = rng() % 16;
      for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    }
    if (rng() % 2) text += std::string(rng() % 20, ' ');
    uint8_t fast[4] = {}, slow[4] = {};
    size_t slow_end = 0;
    Reader r(text);
    const bool took = r.try_read_byte_array(fast, n);
    const bool ok = slow_read(text, slow, n, &slow_end);
    if (took) {
      ASSERT_TRUE(ok) << text;
      EXPECT_EQ(std::vector<uint8_t>(fast, fast + n), std::vector<uint8_t>(slow, slow + n)) << text;
      EXPECT_EQ(r.offset(), slow_end) << text;
    } else {
      EXPECT_EQ(r.offset(), 0u) << text;
      EXPECT_FALSE(ok) << text;
    }
  }
}

}  // namespace
}  // namespace vy::json
