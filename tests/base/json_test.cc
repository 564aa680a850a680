/*
 * Tests the JSON reader and writer mostly through tables of texts with the exact result or error
 * message, position included. Most reader tests go through one helper that reads a value and then
 * requires the end of the text, so trailing characters count as errors too. The writer is checked
 * against fixed output and by reading its text back. A corpus of files at the end checks only
 * whether each text is accepted.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"

namespace vy::json {
namespace {

// Gives "" only when the callback succeeds and nothing but white space follows. finish() is
// skipped after a failed read, so the message is the one from the read.
std::string error_of(std::string_view text, auto&& read) {
  Reader r(text);
  if (read(r) && r.finish()) return "";
  return r.error();
}

TEST(JsonReader, U64IsExactAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::string error;  // "" = accepted
    uint64_t value = 0;
  };
  // The second and fourth texts are 2^64 - 1 and the number one above it. "1.0" and "1e3" are
  // refused for their form, though their values are whole numbers. "7 x" reads well and fails only
  // in finish().
  const Case cases[] = {
      {"0", "", 0},
      {"18446744073709551615", "", UINT64_MAX},
      {" 42 ", "", 42},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 1"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 1"},
      {"1e3", "invalid type: floating point `1e3`, expected u64 at line 1 column 1"},
      {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 1"},
      {"null", "invalid type: null, expected u64 at line 1 column 1"},
      {"[]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7 x", "trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(error_of(c.text, [&](Reader& r) { return r.read_u64(&v); }), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(JsonReader, StringsDecodeEscapesAndRejectBadUnicode) {
  struct Case {
    std::string text;
    std::string value;  // expected decoded value, or "!" for an error
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud834\udd1e")", "\xf0\x9d\x84\x9e"},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      {R"("\ud834")", "!"},          // lone leading surrogate
      {R"("\udd1e")", "!"},          // lone trailing surrogate
      {R"("\ud834\u0041")", "!"},    // leading surrogate + non-surrogate
      {"\"\xed\xa0\x80\"", "!"},     // UTF-8 encoded surrogate
      {"\"\xc0\xaf\"", "!"},         // overlong
      {"\"\xff\"", "!"},
      {"\"a\x01\"", "!"},            // raw control character
      {R"("\x")", "!"},
      {R"("abc)", "!"},
  };
  for (const Case& c : cases) {
    std::string v;
    std::string err = error_of(c.text, [&](Reader& r) { return r.read_string(&v); });
    // With "!" as the error mark, the table can't hold a text that decodes to "!". Such cases
    // require an error but don't fix its wording.
    if (c.value == "!") {
      EXPECT_NE(err, "") << c.text;
    } else {
      EXPECT_EQ(err, "") << c.text;
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(JsonReader, ObjectsReportMissingDuplicateAndUnknownFields) {
  constexpr std::array<std::string_view, 2> fields = {"a", "b"};
  auto read = [&](bool deny) {
    // `deny` is copied because it is a parameter of the outer lambda, which has returned by the
    // time the inner one runs.
    return [&, deny](Reader& r) {
      uint64_t a = 0, b = 0;
      // The mask 0x3 sets bits 0 and 1, making both fields required. The callback gets the field's
      // index in the list, not its place in the text, and must consume the value.
      return read_object(r, fields, 0x3, deny, [&](size_t i) { return r.read_u64(i == 0 ? &a : &b); });
    };
  };
  EXPECT_EQ(error_of(R"({"a":1,"b":2})", read(true)), "");
  // With unknown fields allowed, the whole nested value of `c` has to be skipped for the object to
  // end properly.
  EXPECT_EQ(error_of(R"({"b":2,"a":1,"c":[1,{"x":null}]})", read(false)), "");
  EXPECT_EQ(error_of(R"({"a":1})", read(true)), "missing field `b` at line 1 column 7");
  // When several fields are missing, the first in list order is named.
  EXPECT_EQ(error_of("{}", read(true)), "missing field `a` at line 1 column 2");
  // Column 11 is the colon after the second key, so the repeat is refused ahead of its value.
  EXPECT_EQ(error_of(R"({"a":1,"a":2,"b":3})", read(true)), "duplicate field `a` at line 1 column 11");
  EXPECT_EQ(error_of(R"({"a":1,"c":2,"b":3})", read(true)),
            "unknown field `c`, expected one of `a`, `b` at line 1 column 11");
  EXPECT_EQ(error_of("{\"a\":1,\n\"b\":true}", read(true)),
            "invalid type: boolean `true`, expected u64 at line 2 column 5");
}

// The field lists are copied into fixed storage with one bit per field:
// a list that would not fit is refused, never written past.
TEST(JsonReader, FieldListsAreBoundedByTheirStorage) {
  std::vector<std::string> names;
  for (int i = 0; i < 65; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    names.push_back(std::move(name));
  }
  // The views are taken only after the last push_back. Growing the vector moves the strings, and
  // short ones carry their characters with them, so earlier views would dangle.
  std::vector<std::string_view> views(names.begin(), names.end());
  // Builds a reader for the first n names plus the tag "op". The required mask is 0, so a text
  // need not contain any of those names.
  auto tagged = [&](size_t n) {
    return [&, n](Reader& r) {
      return read_tagged_fields(
          r, "op", std::span<const std::string_view>(views.data(), n), 0, [&](size_t) { return r.skip_value(); },
          "tagged");
    };
  };
  // 63 fields and the tag fill the 64 slots; the last field still reads.
  EXPECT_EQ(error_of(R"({"op":"x","f62":1,"f0":2})", tagged(63)), "");
  // The last field must have a working bit of its own, or the repeat would go unnoticed.
  EXPECT_EQ(error_of(R"({"op":"x","f62":1,"f62":2})", tagged(63)), "duplicate field `f62` at line 1 column 24");
  // Column 0 shows that the list is refused before any text is consumed, even though this text
  // uses none of the fields.
  EXPECT_EQ(error_of(R"({"op":"x"})", tagged(64)), "too many fields at line 1 column 0");
  auto plain = [&](size_t n) {
    return [&, n](Reader& r) {
      return read_object(r, std::span<const std::string_view>(views.data(), n), 0, false,
                         [&](size_t) { return r.skip_value(); });
    };
  };
  // Without a tag all 64 slots go to fields, so index 63 is the last that can be used.
  EXPECT_EQ(error_of(R"({"f63":1})", plain(64)), "");
  EXPECT_EQ(error_of(R"({"f64":1})", plain(65)), "too many fields at line 1 column 0");
}

TEST(JsonReader, SyntaxErrors) {
  // A trailing comma is reported at the closing bracket after it: column 4 in "[1,]". Text that
  // breaks off is reported at its full length, and a cut literal such as "nul" counts as broken
  // off, not as a wrong value.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1] ]", "trailing characters at line 1 column 5"},
  };
  for (const auto& [text, error] : cases) {
    std::string e;
    EXPECT_FALSE(validate(text, &e)) << text;
    EXPECT_EQ(e, error) << text;
  }
}

// Positions count lines from 1 and columns from 0, after the last newline
// before the offset; an offset past the end is the end.
TEST(JsonPosition, LineAndColumnOfAnOffset) {
  const struct {
    const char* name;
    std::string_view text;
    size_t offset;
    size_t line, column;
  } cases[] = {
      // A default view has no data pointer at all (an empty decrypted frame
      // reaches the reader this way).
      {"view without data", std::string_view(), 0, 1, 0},
      {"view without data, offset past it", std::string_view(), 3, 1, 0},
      {"empty text", "", 0, 1, 0},
      {"start", "ab\ncd", 0, 1, 0},
      {"before the newline", "ab\ncd", 2, 1, 2},
      {"just after the newline", "ab\ncd", 3, 2, 0},
      {"end", "ab\ncd", 5, 2, 2},
      {"past the end", "ab\ncd", 99, 2, 2},
      {"newlines only", "\n\n\n", 3, 4, 0},
  };
  for (const auto& c : cases) {
    size_t line = 0, column = 0;
    line_column(c.text, c.offset, &line, &column);
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_EQ(column, c.column) << c.name;
  }
  // The reader's own message over a view without data.
  EXPECT_EQ(error_of(std::string_view(), [](Reader& r) { return r.skip_value(); }),
            "EOF while parsing a value at line 1 column 0");
}

TEST(JsonReader, DeepNestingIsBoundedNotACrash) {
  // Without a depth limit, a parser that recurses could exhaust the stack here. The 100 closed
  // levels below show that the limit leaves room for at least that much nesting.
  std::string deep(100000, '[');
  EXPECT_FALSE(validate(deep));
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(validate(ok));
}

TEST(JsonReader, RawValueKeepsTheExactBytes) {
  Reader r(R"({"signed":{"b": 1,"a" :[2]} ,"x":1})");
  std::string_view key, raw;
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key(&key));
  ASSERT_TRUE(r.read_raw(&raw));
  // The spaces inside the object stay, while the one between it and the comma is left out. Parsing
  // and writing the value again would lose them, as the writer emits none.
  EXPECT_EQ(raw, R"({"b": 1,"a" :[2]})");
}

TEST(JsonWriter, CompactOutputAndMinimalEscapes) {
  Writer w;
  w.begin_object()
      .key("a").string("q\"b\\s/\x01\x1f\n\t\xc3\xa9")
      .key("b").begin_array().u64(0).u64(UINT64_MAX).null().boolean(false).end_array()
      .key("c").begin_object().end_object()
      .end_object();
  EXPECT_EQ(w.str(), "{\"a\":\"q\\\"b\\\\s/\\u0001\\u001f\\n\\t\xc3\xa9\",\"b\":[0,18446744073709551615,null,false],\"c\":{}}");
}

TEST(JsonWriter, RoundTripsEveryControlCharacter) {
  std::string all;
  // Starts at the zero byte, which must not end the string, and also takes in the quote and the
  // backslash. It stops at 0x7f because a single byte above that is not valid UTF-8.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  Writer w;
  w.string(all);
  Reader r(w.str());
  std::string back;
  ASSERT_TRUE(r.read_string(&back));
  EXPECT_EQ(back, all);
}

// The conformance corpus: y_ must parse, n_ must be refused, i_ must not crash.
TEST(JsonConformance, TestSuiteCorpus) {
  const std::string corpus = vy::testing::data_dir() + "/json-test-suite/test_parsing";
  // A missing corpus ends the test here with its path; otherwise the directory iterator would
  // throw.
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus << " is missing";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::string name = entry.path().filename().string();
    // Binary mode keeps the bytes as stored, which matters for files with bad encodings or odd
    // line ends.
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    bool ok = validate(ss.str());
    // The first letter of the file name carries the verdict. For names with neither letter,
    // returning from validate() is enough.
    if (name[0] == 'y') {
      EXPECT_TRUE(ok) << name;
    } else if (name[0] == 'n') {
      EXPECT_FALSE(ok) << name;
    }
    ++checked;
  }
  // With an empty or partly copied directory the loop would pass without having checked much, so a
  // minimum count is required.
  EXPECT_GT(checked, 300);
}

}  // namespace
}  // namespace vy::json
