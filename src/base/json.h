// JSON for the whole system: a strict pull reader that decodes typed values
// straight from the text (no DOM, so a record costs little more than its
// bytes), and a compact writer.
//
// Reader errors are sticky: the first failure is kept with its byte offset,
// every later call fails, and `error()` renders "{message} at line L column C".
// Messages follow the usual typed-decoder forms: "missing field `op`",
// "unknown field `x`, expected one of `a`, `b`", "duplicate field `x`",
// "invalid type: string \"a\", expected u64", "trailing characters",
// "EOF while parsing a value".
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vy::json {

enum class Type { Null, Bool, Number, String, Array, Object, Eof, Invalid };

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool ok() const { return !failed_; }
  // Records the first error at the current position (or `offset`); returns false.
  bool fail(std::string message);
  bool fail_at(std::string message, size_t offset);
  // "{message} at line L column C".
  std::string error() const;
  const std::string& error_message() const { return message_; }
  size_t error_offset() const { return err_offset_; }
  size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // Type of the next value, after skipping white space.
  Type peek();

  bool read_null();
  // Consumes a null and returns true if the next value is null.
  bool try_null();
  bool read_bool(bool* out);
  bool read_u64(uint64_t* out);
  bool read_string(std::string* out);
  // A view into the input when the string has no escapes, else into *scratch.
  bool read_string_view(std::string_view* out, std::string* scratch);
  // Any value, fully validated; iterative, so depth is bounded by kMaxDepth only.
  bool skip_value();
  // The raw text of the next value (validated), e.g. to keep a signed object's bytes.
  bool read_raw(std::string_view* out);
  // Fast path for an array of exactly n integers 0..255 (digests written as
  // arrays): true when it consumed one; otherwise false with nothing consumed
  // and no error, and the caller reads the value the general way so that
  // every fault gets its usual message.
  bool try_read_byte_array(uint8_t* out, size_t n);

  // `what` names the expected type in "invalid type" messages.
  bool begin_object(std::string_view what = "a map");
  // Next member name, or false at the closing brace (consumed) or on error.
  bool next_key(std::string_view* key);
  bool begin_array(std::string_view what = "a sequence");
  // True when another element follows; false at the closing bracket or on error.
  bool next_element();

  // Only white space may follow; else "trailing characters".
  bool finish();

  // "invalid type: {found}, expected {what}" for the value at the cursor.
  bool type_error(std::string_view what);
  void set_max_depth(size_t d) { max_depth_ = d; }
  // Error messages name a value's kind, never the value: for documents
  // that may hold secrets in the wrong place (a configuration).
  void set_redact_values(bool redact) { redact_ = redact; }

  static constexpr size_t kMaxDepth = 128;

 private:
  void skip_ws();
  bool expect_literal(std::string_view lit);
  bool scan_string(std::string_view* out, std::string* scratch, bool want);
  bool scan_number(std::string_view* lit, bool* is_integer, bool* negative);
  std::string describe_next();
  bool after_container_open(char close);

  std::string_view text_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string message_;
  size_t err_offset_ = 0;
  size_t max_depth_ = kMaxDepth;
  bool redact_ = false;
  // Per open container: whether a member/element has been read.
  std::vector<uint8_t> seen_;
  std::string key_scratch_;
};

// Line and column (both from 1) of a byte offset, for messages.
void line_column(std::string_view text, size_t offset, size_t* line, size_t* column);

// Reads the members of one object against a fixed field list. `on_field(i)`
// reads the value of field i. Required fields are those with their bit set in
// `required`; the first absent one (in list order) gives "missing field". A
// repeated known field gives "duplicate field"; an unknown one is skipped or,
// with `deny_unknown`, refused with the field list.
template <typename F>
bool read_object(Reader& r, std::span<const std::string_view> fields, uint64_t required, bool deny_unknown,
                 F&& on_field, std::string_view what = "a map");

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant_message(std::string_view tag, std::span<const std::string_view> variants);

// Internally tagged objects: one member (`tag`, e.g. "op") names the variant,
// the variant's fields stand beside it in any order.
//
// Finds the tag among the top-level members, skipping (and validating) those
// before it, and sets *index to its position in `variants`. It stops at the
// tag: a second one is caught by the field pass.
bool find_tag(Reader& r, std::string_view tag, std::span<const std::string_view> variants, size_t* index,
              std::string_view what);

// The field pass: `read_object` over the variant's fields with the tag
// counted as a required field of every variant, so a repeated tag is a
// duplicate. At most 63 fields.
template <typename F>
bool read_tagged_fields(Reader& r, std::string_view tag, std::span<const std::string_view> fields, uint64_t required,
                        F&& on_field, std::string_view what);

// Decodes one whole text as a tagged object: the tag pass, then
// `read_fields(reader, variant index)`, then only white space. Syntax errors
// anywhere in the text take precedence over what the fields say, as if the
// whole object were read before its tag; the text is validated again only on
// the error path. Returns the variant index or the rendered reader message.
template <typename F>
std::expected<size_t, std::string> decode_tagged(std::string_view text, std::string_view tag,
                                                 std::span<const std::string_view> variants, std::string_view what,
                                                 F&& read_fields);

// Compact writer. Callers emit members in the order the format requires.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string* out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& u64(uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& string(std::string_view s);
  Writer& hex(ByteView bytes);
  // A value already encoded as JSON.
  Writer& raw(std::string_view encoded);

  std::string& str() { return *out_; }
  std::string take() { return std::move(*out_); }

 private:
  void before_value();

  std::string own_;
  std::string* out_ = &own_;
  std::vector<uint8_t> first_;
  bool after_key_ = false;
};

// JSON string escaping: only what JSON requires; other control characters
// as \u00xx in lower case; "/" and non-ASCII left as they are.
void append_escaped(std::string& out, std::string_view s);

// Full validation of one JSON text (a single value with optional white space).
bool validate(std::string_view text, std::string* error = nullptr);

// ---- implementation of the template ----

template <typename F>
bool read_object(Reader& r, std::span<const std::string_view> fields, uint64_t required, bool deny_unknown,
                 F&& on_field, std::string_view what) {
  // `seen` and `required` have one bit per field.
  if (fields.size() > 64) return r.fail("too many fields");
  if (!r.begin_object(what)) return false;
  uint64_t seen = 0;
  std::string_view key;
  while (r.next_key(&key)) {
    size_t idx = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == fields.size()) {
      if (deny_unknown) return r.fail(unknown_field_message(key, fields));
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen & (uint64_t{1} << idx)) return r.fail("duplicate field `" + std::string(fields[idx]) + "`");
    seen |= uint64_t{1} << idx;
    if (!on_field(idx)) return r.ok() ? r.fail("invalid value") : false;
  }
  if (!r.ok()) return false;
  uint64_t missing = required & ~seen;
  if (missing) {
    for (size_t i = 0; i < fields.size(); ++i)
      if (missing & (uint64_t{1} << i)) return r.fail("missing field `" + std::string(fields[i]) + "`");
  }
  return true;
}

template <typename F>
bool read_tagged_fields(Reader& r, std::string_view tag, std::span<const std::string_view> fields, uint64_t required,
                        F&& on_field, std::string_view what) {
  std::string_view all[64] = {tag};
  if (fields.size() >= 64) return r.fail("too many fields");
  std::copy(fields.begin(), fields.end(), all + 1);
  return read_object(
      r, std::span<const std::string_view>(all, fields.size() + 1), (required << 1) | 1, false,
      [&](size_t i) {
        if (i == 0) return r.skip_value();
        return on_field(i - 1);
      },
      what);
}

template <typename F>
std::expected<size_t, std::string> decode_tagged(std::string_view text, std::string_view tag,
                                                 std::span<const std::string_view> variants, std::string_view what,
                                                 F&& read_fields) {
  Reader tag_reader(text);
  Reader r(text);
  size_t index = 0;
  if (!find_tag(tag_reader, tag, variants, &index, what) || !read_fields(r, index) || !r.finish()) {
    std::string syntax;
    if (!validate(text, &syntax)) return std::unexpected(std::move(syntax));
    return std::unexpected(tag_reader.ok() ? r.error() : tag_reader.error());
  }
  return index;
}

}  // namespace vy::json
