/*
 * Reads JSON text with a pull parser and writes it with a streaming writer. Reader moves one
 * position through the text: for a container the caller begins it, then alternates next_key or
 * next_element with reading or skipping one value until the iterator returns false, and calls
 * finish after the outermost value. The first failure sticks and makes later reads return false,
 * so false from an iterator means end or error, and ok() tells which. Writer keeps a comma flag
 * per open container and appends straight to its output string.
 */
#include "base/json.h"

#include <cstring>

#include "base/hex.h"
#include "base/secure.h"
#include "base/str.h"
#include "base/utf8.h"

namespace vy::json {
namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void line_column(std::string_view text, size_t offset, size_t* line, size_t* column) {
  if (offset > text.size()) offset = text.size();
  size_t l = 1, line_start = 0;
  const char* p = text.data();
  // An empty view may have no data at all, and memchr must not see a null
  // pointer even for zero bytes: only non-empty stretches are searched.
  while (line_start < offset) {
    const void* nl = std::memchr(p + line_start, '\n', offset - line_start);
    if (nl == nullptr) break;
    line_start = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
    ++l;
  }
  *line = l;
  *column = offset - line_start;
}

bool Reader::fail(std::string message) { return fail_at(std::move(message), pos_); }

// Keeps the first error only, so a failure deep in a value is not replaced by what is reported
// while unwinding. It returns false so that a reader can return the call directly.
bool Reader::fail_at(std::string message, size_t offset) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    err_offset_ = offset > text_.size() ? text_.size() : offset;
  }
  return false;
}

std::string Reader::error() const {
  size_t line, col;
  line_column(text_, err_offset_, &line, &col);
  return str_cat(message_, " at line ", line, " column ", col);
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Classifies by the first character alone, so Bool or Number promises nothing about the rest,
// which the matching reader checks. It leaves pos_ on that character, and the readers rely on this
// when they take pos_ as the start of the value.
Type Reader::peek() {
  if (failed_) return Type::Invalid;
  skip_ws();
  if (pos_ >= text_.size()) return Type::Eof;
  switch (text_[pos_]) {
    case 'n': return Type::Null;
    case 't':
    case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Type::Number;
      return Type::Invalid;
  }
}

bool Reader::expect_literal(std::string_view lit) {
  size_t start = pos_;
  for (size_t i = 0; i < lit.size(); ++i) {
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] != lit[i]) return fail_at("expected ident", pos_ + 1);
    ++pos_;
  }
  (void)start;
  return true;
}

// Validates a string and, when want is set, yields its value. Without escapes *out is a view into
// the input; with one, the text is built in *scratch and *out points there, so the view holds only
// while the scratch is left alone. With want false neither is touched, which lets skip_value pass
// a null scratch.
bool Reader::scan_string(std::string_view* out, std::string* scratch, bool want) {
  // At the opening quote.
  ++pos_;
  const size_t start = pos_;
  const unsigned char* base = reinterpret_cast<const unsigned char*>(text_.data());
  const unsigned char* end = base + text_.size();
  bool escaped = false;
  size_t copied_to = start;  // input consumed into *scratch so far
  while (true) {
    // Fast scan over plain ASCII.
    while (pos_ < text_.size()) {
      unsigned char c = base[pos_];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
    unsigned char c = base[pos_];
    if (c == '"') {
      if (want) {
        if (escaped) {
          scratch->append(text_.data() + copied_to, pos_ - copied_to);
          *out = *scratch;
        } else {
          *out = text_.substr(start, pos_ - start);
        }
      }
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(base + pos_, end);
      if (n == 0) return fail_at("invalid unicode code point", pos_ + 1);
      pos_ += n;
      continue;
    }
    // Backslash escape.
    if (want) {
      // Only the first escape clears the scratch, which may hold an earlier string; later ones
      // append the plain run since copied_to. For a, an escaped newline and b, the a goes in here,
      // the newline below, and the b at the closing quote.
      if (!escaped) scratch->clear();
      scratch->append(text_.data() + copied_to, pos_ - copied_to);
    }
    escaped = true;
    ++pos_;
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
    char e = text_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail_at("invalid escape", pos_);
    }
    if (simple != 0) {
      if (want) scratch->push_back(simple);
      copied_to = pos_;
      continue;
    }
    auto read4 = [&](uint32_t* v) {
      if (pos_ + 4 > text_.size()) {
        fail_at("EOF while parsing a string", text_.size());
        return false;
      }
      uint32_t r = 0;
      for (int i = 0; i < 4; ++i) {
        int h = hex_val(text_[pos_ + i]);
        if (h < 0) {
          fail_at("invalid escape", pos_ + i + 1);
          return false;
        }
        r = (r << 4) | static_cast<uint32_t>(h);
      }
      pos_ += 4;
      *v = r;
      return true;
    };
    uint32_t cp;
    if (!read4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
        return fail_at("unexpected end of hex escape", pos_);
      pos_ += 2;
      uint32_t lo;
      if (!read4(&lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
      // Each surrogate carries ten bits of the value above 0x10000. For D83D followed by DE00,
      // 0x3D << 10 is 0xF400 and the low part is 0x200, so the sum is 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (want) append_utf8(*scratch, cp);
    copied_to = pos_;
  }
}

// Checks the number grammar and returns the literal as text. A fraction or an exponent clears
// is_integer, even in 1.0 or 1e3. What follows is not examined: in 12x the literal is 12, and the
// next separator or end check refuses the x.
bool Reader::scan_number(std::string_view* lit, bool* is_integer, bool* negative) {
  const size_t start = pos_;
  *negative = false;
  *is_integer = true;
  if (text_[pos_] == '-') {
    *negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_at("invalid number", pos_ + 1);
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_at("invalid number", pos_ + 1);
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    *is_integer = false;
    ++pos_;
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
    if (!is_digit(text_[pos_])) return fail_at("invalid number", pos_ + 1);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    *is_integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
    if (!is_digit(text_[pos_])) return fail_at("invalid number", pos_ + 1);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  *lit = text_.substr(start, pos_ - start);
  return true;
}

// Names the next value for an error message and then restores pos_, so nothing is consumed.
// Strings and numbers are scanned in full, and a malformed one sets the reader's error, which
// type_error lets stand. With redact_ set, their content is left out of the text.
std::string Reader::describe_next() {
  size_t save = pos_;
  std::string out;
  switch (peek()) {
    case Type::Null: out = "null"; break;
    case Type::Bool: out = text_[pos_] == 't' ? "boolean `true`" : "boolean `false`"; break;
    case Type::Array: out = "sequence"; break;
    case Type::Object: out = "map"; break;
    case Type::String: {
      std::string_view v;
      std::string scratch;
      if (scan_string(&v, &scratch, true)) out = redact_ ? std::string("a string") : str_cat("string \"", v, "\"");
      break;
    }
    case Type::Number: {
      std::string_view lit;
      bool integer, negative;
      if (scan_number(&lit, &integer, &negative))
        out = redact_ ? std::string(integer ? "an integer" : "a floating point number")
                      : str_cat(integer ? "integer `" : "floating point `", lit, "`");
      break;
    }
    default: break;
  }
  pos_ = save;
  return out;
}

bool Reader::type_error(std::string_view what) {
  if (failed_) return false;
  Type t = peek();
  if (t == Type::Eof) return fail_at("EOF while parsing a value", text_.size());
  if (t == Type::Invalid) return fail_at("expected value", pos_ + 1);
  size_t start = pos_;
  std::string found = describe_next();
  if (failed_) return false;
  return fail_at(str_cat("invalid type: ", found, ", expected ", what), start + 1);
}

bool Reader::read_null() {
  if (peek() != Type::Null) return type_error("unit");
  return expect_literal("null");
}

// False means either that another value comes next, which is left unread without an error, or that
// the reader has failed, as it does on a misspelt null; ok() tells them apart.
bool Reader::try_null() {
  if (peek() != Type::Null) return false;
  return expect_literal("null");
}

bool Reader::read_bool(bool* out) {
  if (peek() != Type::Bool) return type_error("a boolean");
  *out = text_[pos_] == 't';
  return expect_literal(*out ? "true" : "false");
}

bool Reader::read_u64(uint64_t* out) {
  if (peek() != Type::Number) return type_error("u64");
  size_t start = pos_;
  std::string_view lit;
  bool integer, negative;
  if (!scan_number(&lit, &integer, &negative)) return false;
  if (redact_ && (!integer || negative)) lit = "...";
  if (!integer) return fail_at(str_cat("invalid type: floating point `", lit, "`, expected u64"), start + 1);
  if (negative) return fail_at(str_cat("invalid value: integer `", lit, "`, expected u64"), start + 1);
  uint64_t v = 0;
  for (char c : lit) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a last digit of 5
    // puts the limit at that same number and passes, giving UINT64_MAX, while a 6 lowers the limit
    // by one and fails.
    if (v > (UINT64_MAX - d) / 10)
      return fail_at(str_cat("invalid value: integer `", redact_ ? std::string_view("...") : lit, "`, expected u64"),
                     start + 1);
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool Reader::read_string(std::string* out) {
  if (peek() != Type::String) return type_error("a string");
  std::string_view v;
  std::string scratch;
  const bool ok = scan_string(&v, &scratch, true);
  if (ok) out->assign(v);
  // The unescaped copy may be of a secret the caller wipes in `out`.
  if (!scratch.empty()) secure_wipe(scratch.data(), scratch.capacity());
  return ok;
}

// Copies nothing unless the string holds an escape. Unlike read_string, it leaves wiping the
// scratch to the caller.
bool Reader::read_string_view(std::string_view* out, std::string* scratch) {
  if (peek() != Type::String) return type_error("a string");
  return scan_string(out, scratch, true);
}

bool Reader::begin_object(std::string_view what) {
  if (peek() != Type::Object) return type_error(what);
  // seen_ has one entry per open container, so its size is the depth. The entry starts at 0 and
  // turns to 1 with the first member, which tells the iterators whether a comma is due.
  if (seen_.size() >= max_depth_) return fail_at("recursion limit exceeded", pos_ + 1);
  ++pos_;
  seen_.push_back(0);
  return true;
}

bool Reader::begin_array(std::string_view what) {
  if (peek() != Type::Array) return type_error(what);
  if (seen_.size() >= max_depth_) return fail_at("recursion limit exceeded", pos_ + 1);
  ++pos_;
  seen_.push_back(0);
  return true;
}

// Moves to the next member and stops just after its colon; the caller must consume exactly one
// value before calling again. At the closing brace it pops the container and returns false. A key
// with escapes lives in key_scratch_, which a later call may overwrite, also one for a nested
// object, so compare or copy the key before going on.
bool Reader::next_key(std::string_view* key) {
  if (failed_ || seen_.empty()) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing an object", text_.size());
  char c = text_[pos_];
  if (seen_.back()) {
    if (c == '}') {
      ++pos_;
      seen_.pop_back();
      return false;
    }
    if (c != ',') return fail_at("expected `,` or `}`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
    c = text_[pos_];
    if (c == '}') return fail_at("trailing comma", pos_ + 1);
  } else if (c == '}') {
    ++pos_;
    seen_.pop_back();
    return false;
  }
  if (c != '"') return fail_at("key must be a string", pos_ + 1);
  if (!scan_string(key, &key_scratch_, true)) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing an object", text_.size());
  if (text_[pos_] != ':') return fail_at("expected `:`", pos_ + 1);
  ++pos_;
  seen_.back() = 1;
  return true;
}

// Stops before the element without reading it. If the text ends after a comma, this still returns
// true, and it is the read of the element that fails with the EOF error.
bool Reader::next_element() {
  if (failed_ || seen_.empty()) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing a list", text_.size());
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    seen_.pop_back();
    return false;
  }
  if (seen_.back()) {
    if (c != ',') return fail_at("expected `,` or `]`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail_at("trailing comma", pos_ + 1);
  }
  seen_.back() = 1;
  return true;
}

// Checks and passes over one whole value without recursion: stack records the open containers, so
// a level costs one byte, not a call frame. The outer loop starts at a value; the inner one runs
// after a finished value, closing containers or going on at a comma. In {"a":[1]} the 1 finishes,
// the array and then the object are popped, and the empty stack ends the call.
bool Reader::skip_value() {
  if (failed_) return false;
  std::string stack;  // '{' or '[' per open container
  for (;;) {
    // A value starts here.
    skip_ws();
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
    char c = text_[pos_];
    bool closed_now = false;
    switch (c) {
      case '{':
      case '[': {
        // Containers already entered through begin_object or begin_array count too, so skipping
        // cannot go deeper than reading could.
        if (seen_.size() + stack.size() >= max_depth_) return fail_at("recursion limit exceeded", pos_ + 1);
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size())
          return fail_at(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list", text_.size());
        char close = c == '{' ? '}' : ']';
        if (text_[pos_] == close) {
          ++pos_;
          closed_now = true;
          break;
        }
        stack.push_back(c);
        if (c == '{') {
          if (text_[pos_] != '"') return fail_at("key must be a string", pos_ + 1);
          std::string_view k;
          if (!scan_string(&k, nullptr, false)) return false;
          skip_ws();
          if (pos_ >= text_.size()) return fail_at("EOF while parsing an object", text_.size());
          if (text_[pos_] != ':') return fail_at("expected `:`", pos_ + 1);
          ++pos_;
        }
        continue;
      }
      case '"': {
        std::string_view v;
        if (!scan_string(&v, nullptr, false)) return false;
        break;
      }
      case 't':
        if (!expect_literal("true")) return false;
        break;
      case 'f':
        if (!expect_literal("false")) return false;
        break;
      case 'n':
        if (!expect_literal("null")) return false;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_at("expected value", pos_ + 1);
        std::string_view lit;
        bool integer, negative;
        if (!scan_number(&lit, &integer, &negative)) return false;
      }
    }
    (void)closed_now;
    // After a complete value: close containers or move to the next member.
    for (;;) {
      if (stack.empty()) return true;
      skip_ws();
      bool obj = stack.back() == '{';
      if (pos_ >= text_.size())
        return fail_at(obj ? "EOF while parsing an object" : "EOF while parsing a list", text_.size());
      char d = text_[pos_];
      if (d == (obj ? '}' : ']')) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      if (d != ',') return fail_at(obj ? "expected `,` or `}`" : "expected `,` or `]`", pos_ + 1);
      ++pos_;
      skip_ws();
      if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
      if (text_[pos_] == (obj ? '}' : ']')) return fail_at("trailing comma", pos_ + 1);
      if (obj) {
        if (text_[pos_] != '"') return fail_at("key must be a string", pos_ + 1);
        std::string_view k;
        if (!scan_string(&k, nullptr, false)) return false;
        skip_ws();
        if (pos_ >= text_.size()) return fail_at("EOF while parsing an object", text_.size());
        if (text_[pos_] != ':') return fail_at("expected `:`", pos_ + 1);
        ++pos_;
      }
      break;
    }
  }
}

// White space is skipped first so that the slice begins at the value, and skip_value stops right
// at its end. The slice is the original text with escapes still in place, valid as long as the
// input is.
bool Reader::read_raw(std::string_view* out) {
  skip_ws();
  size_t start = pos_;
  if (!skip_value()) return false;
  *out = text_.substr(start, pos_ - start);
  return true;
}

// A fast path for an array of exactly n numbers from 0 to 255. False sets no error and leaves pos_
// alone, so the caller can read the same array again element by element and get the exact message;
// out may be partly written by then. On success the whole array is consumed and seen_ is
// unchanged.
bool Reader::try_read_byte_array(uint8_t* out, size_t n) {
  if (failed_ || n == 0 || seen_.size() >= max_depth_) return false;
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* p = begin + pos_;
  while (p < end && is_ws(*p)) ++p;
  if (p == end || *p != '[') return false;
  const char* const open = p;
  auto digit = [](char c) { return static_cast<unsigned>(c - '0'); };

  // The compact form ("[1,22,255]") read without bounds checks: element i
  // with its separator is at most four characters, so 4n + 1 characters from
  // the bracket cover every read.
  if (static_cast<size_t>(end - open) >= 4 * n + 1) {
    p = open + 1;
    size_t i = 0;
    for (; i < n; ++i) {
      unsigned v = digit(p[0]);
      if (v > 9) break;
      if (digit(p[1]) > 9) {
        p += 1;
      } else {
        if (v == 0) break;  // leading zero
        v = v * 10 + digit(p[1]);
        if (digit(p[2]) > 9) {
          p += 2;
        } else {
          v = v * 10 + digit(p[2]);
          if (v > 255 || digit(p[3]) <= 9) break;
          p += 3;
        }
      }
      out[i] = static_cast<uint8_t>(v);
      if (*p != (i + 1 == n ? ']' : ',')) break;
      ++p;
    }
    if (i == n) {
      pos_ = static_cast<size_t>(p - begin);
      return true;
    }
  }

  // With white space, or near the end of the text: the same, checked.
  p = open + 1;
  auto ws = [&] {
    while (p < end && is_ws(*p)) ++p;
  };
  for (size_t i = 0; i < n; ++i) {
    ws();
    if (p == end || !is_digit(*p)) return false;
    unsigned v = digit(*p++);
    // After a leading 0 no further digit is taken, so 07 leaves the 7 for the digit test below,
    // which refuses it.
    if (v != 0 && p < end && is_digit(*p)) {
      v = v * 10 + digit(*p++);
      if (p < end && is_digit(*p)) v = v * 10 + digit(*p++);
    }
    // A fourth digit, a leading zero or a value over 255 goes the slow way
    // and fails there with the proper message.
    if (v > 255 || (p < end && is_digit(*p))) return false;
    out[i] = static_cast<uint8_t>(v);
    ws();
    if (p == end || *p != (i + 1 == n ? ']' : ',')) return false;
    ++p;
  }
  pos_ = static_cast<size_t>(p - begin);
  return true;
}

// Call it after the outermost value: the readers stop where their value ends, so without this
// check {} followed by x would pass.
bool Reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (pos_ != text_.size()) return fail_at("trailing characters", pos_ + 1);
  return true;
}

namespace {
std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return str_cat("`", names[0], "`");
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    str_append(out, "`", names[i], "`");
  }
  return out;
}
}  // namespace

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return str_cat("unknown field `", key, "`, there are no fields");
  return str_cat("unknown field `", key, "`, expected ", list_names(fields));
}

std::string unknown_variant_message(std::string_view tag, std::span<const std::string_view> variants) {
  return str_cat("unknown variant `", tag, "`, expected ", list_names(variants));
}

// Finds which variant an object names, wherever its tag stands, by skipping the members before it.
// On success the reader is left inside the object just after the tag's value, with the later
// members unread, and *index is set only then.
bool find_tag(Reader& r, std::string_view tag, std::span<const std::string_view> variants, size_t* index,
              std::string_view what) {
  if (!r.begin_object(what)) return false;
  std::string_view key;
  while (r.next_key(&key)) {
    if (key != tag) {
      if (!r.skip_value()) return false;
      continue;
    }
    size_t tag_offset = r.offset();
    std::string name;
    if (!r.read_string(&name)) return false;
    for (size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) {
        *index = i;
        return true;
      }
    }
    return r.fail_at(unknown_variant_message(name, variants), tag_offset + 1);
  }
  // next_key returns false at the closing brace and on an error alike; only the former means that
  // the tag is missing.
  if (!r.ok()) return false;
  return r.fail(str_cat("missing field `", tag, "`"));
}

// ---- writer ----

void append_escaped(std::string& out, std::string_view s) {
  // run marks the first byte not yet copied, so stretches without escapes go out in one append.
  // Bytes from 0x80 up pass through unchanged and are not checked as UTF-8.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHexDigitsLower[c >> 4]);
        out.push_back(kHexDigitsLower[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// Writes the comma between array elements. A value after a key needs none, because key() has
// already placed it before the key, and a value at the top level has no container. In [1,2] the 1
// only sets the flag, and the 2 finds it set.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back()) out_->push_back(',');
    first_.back() = 1;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_->push_back('{');
  first_.push_back(0);
  return *this;
}

Writer& Writer::end_object() {
  out_->push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_->push_back('[');
  first_.push_back(0);
  return *this;
}

Writer& Writer::end_array() {
  out_->push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // Needs an open object, and the next call must write the value: after_key_ stays set until
  // before_value clears it.
  if (first_.back()) out_->push_back(',');
  first_.back() = 1;
  out_->push_back('"');
  append_escaped(*out_, k);
  out_->append("\":");
  after_key_ = true;
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  before_value();
  str_append(*out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_->append(v ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_->append("null");
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  out_->push_back('"');
  append_escaped(*out_, s);
  out_->push_back('"');
  return *this;
}

Writer& Writer::hex(ByteView bytes) {
  before_value();
  out_->push_back('"');
  append_hex(*out_, bytes);
  out_->push_back('"');
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  // The text goes in as it stands, so it must already be one complete JSON value.
  before_value();
  out_->append(encoded);
  return *this;
}

bool validate(std::string_view text, std::string* error) {
  Reader r(text);
  // skip_value alone would accept a valid value followed by other text, so finish must agree as
  // well.
  bool ok = r.skip_value() && r.finish();
  if (!ok && error) *error = r.error();
  return ok;
}

}  // namespace vy::json
