#include "base/hex.h"

#include <array>
#include <cstring>

#include "base/str.h"

namespace vy {
namespace {

// Digit values, 0xFF for a non-digit.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

// Lower-case digit pairs, one entry per byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = kHexDigitsLower[i >> 4];
    t[2 * i + 1] = kHexDigitsLower[i & 15];
  }
  return t;
}();

}  // namespace

void hex_encode_into(ByteView bytes, char* out) {
  for (size_t i = 0; i < bytes.size(); ++i) std::memcpy(out + 2 * i, &kHexPairs[2 * bytes[i]], 2);
}

void append_hex(std::string& out, ByteView bytes) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  hex_encode_into(bytes, out.data() + at);
}

std::string encode_hex(ByteView bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

bool hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kHexValue[static_cast<uint8_t>(text[2 * i])];
    const uint8_t lo = kHexValue[static_cast<uint8_t>(text[2 * i + 1])];
    bad |= static_cast<uint8_t>(hi | lo);
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
  }
  return (bad & 0xF0) == 0;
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
