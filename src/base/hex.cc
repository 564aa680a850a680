#include "base/hex.h"

#include "base/str.h"

namespace vy {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// -1 for a non-hex character.
constexpr int8_t nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int8_t>(c - 'A' + 10);
  return -1;
}

}  // namespace

void append_hex(std::string& out, ByteView bytes) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
}

std::string encode_hex(ByteView bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

bool hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    int8_t hi = nibble(text[2 * i]);
    int8_t lo = nibble(text[2 * i + 1]);
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

std::expected<Bytes, std::string> decode_hex_vec(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("odd hex length"));
  Bytes out(text.size() / 2);
  if (!hex_decode_into(text, out)) return std::unexpected(std::string("invalid hex"));
  return out;
}

std::string hex_width_error(size_t n) { return str_cat("expected ", n, " bytes (", 2 * n, " hex chars)"); }

std::string hex_field_length_error(size_t n) { return str_cat("expected ", 2 * n, "-char hex (", n, " bytes)"); }

}  // namespace vy
