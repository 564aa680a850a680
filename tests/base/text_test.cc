#include <gtest/gtest.h>

#include "base/str.h"
#include "base/utf8.h"

namespace vy {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain ascii"));
  EXPECT_TRUE(valid_utf8("\xC2\xA0 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\x80"));              // lone continuation
  EXPECT_FALSE(valid_utf8("\xC2"));              // cut short
  EXPECT_FALSE(valid_utf8(std::string_view("\xE2\x80\xA8", 2)));
}

TEST(Utf8, DecodeNeverReadsPastTheEnd) {
  // The view ends inside the sequence although the bytes after it would
  // complete it: the decoder must refuse instead of reading on.
  const char text[] = "\xC2\x85\xE2\x80\xA8";
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  uint32_t cp = 0;
  EXPECT_EQ(decode_utf8(p, p + 1, &cp), 0u);
  EXPECT_EQ(decode_utf8(p, p + 2, &cp), 2u);
  EXPECT_EQ(cp, 0x85u);
  EXPECT_EQ(decode_utf8(p + 2, p + 4, &cp), 0u);
  EXPECT_EQ(decode_utf8(p + 2, p + 5, &cp), 3u);
  EXPECT_EQ(cp, 0x2028u);
  const unsigned char four[] = {0xF0, 0x9F, 0x98, 0x80};
  EXPECT_EQ(decode_utf8(four, four + 4, &cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  const unsigned char a = 'a';
  EXPECT_EQ(decode_utf8(&a, &a + 1, &cp), 1u);
  EXPECT_EQ(cp, uint32_t{'a'});
}

TEST(Utf8, AppendRoundTrips) {
  std::string s;
  for (uint32_t cp : {0x41u, 0xE9u, 0x2028u, 0x1F600u}) append_utf8(s, cp);
  EXPECT_EQ(s, "A\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80");
  EXPECT_TRUE(valid_utf8(s));
}

TEST(Ascii, CaseInsensitiveCompareTouchesOnlyAsciiLetters) {
  EXPECT_TRUE(equals_ignore_ascii_case("00906ED50000", "00906ed50000"));
  EXPECT_TRUE(equals_ignore_ascii_case("", ""));
  EXPECT_FALSE(equals_ignore_ascii_case("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('@'), '@');
}

}  // namespace
}  // namespace vy
