/*
 * Checks how a refusal travels: fail() turns a text or an object with to_string() into the error
 * of a std::expected, and error_response() turns such a text into one line of JSON.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace vy {
namespace {

struct Typed {
  std::string to_string() const { return "Typed(7)"; }
};

std::expected<int, std::string> refuse_with_text() { return fail("NOT_INITIALIZED"); }
std::expected<int, std::string> refuse_with_type() { return fail(Typed{}); }

TEST(Error, FailCarriesTheTextOrTheTypesDisplayText) {
  EXPECT_EQ(refuse_with_text().error(), "NOT_INITIALIZED");
  EXPECT_EQ(refuse_with_type().error(), "Typed(7)");
}

TEST(Error, RefusalObjectsAreExactAndEscaped) {
  // The last text holds a real tab and one backslash; the raw string beside it shows both as
  // two-character escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"NOT_INITIALIZED", R"({"error":"NOT_INITIALIZED","ok":false})"},
      {"", R"({"error":"","ok":false})"},
      {"BAD_REQUEST: invalid type: string \"1\"", R"({"error":"BAD_REQUEST: invalid type: string \"1\"","ok":false})"},
      {"tab\there\\", R"({"error":"tab\there\\","ok":false})"},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(error_response(text), line);
}

}  // namespace
}  // namespace vy
