#include <gtest/gtest.h>

#include "base/str.h"

namespace vy {
namespace {

TEST(TrimWhiteSpace, TrimsUnicodeSpaceAndKeepsEverythingElse) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // ZERO WIDTH SPACE is not white space
      {"\xFF \xC2", "\xFF \xC2"},              // invalid bytes count as text
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(AsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("AbZ09\xC3\x89"), "abz09\xC3\x89");
  EXPECT_TRUE(equals_ignore_ascii_case("TCB-Info-Issuer-Chain", "tcb-info-issuer-chain"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
}

}  // namespace
}  // namespace vy
