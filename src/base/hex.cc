/*
 * Converts between bytes and hex digits, two digits per byte with the high nibble first. The
 * encoders end in one routine that writes to a buffer already sized by its caller, and the
 * decoders in one table-driven loop that relies on a length checked beforehand. The
 * string-returning functions add the sizing, the length check and the error texts.
 */
#include "base/hex.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The lower-case digit of a nibble, by arithmetic: no table indexed by the
// byte, since keys and MACs are encoded here too.
inline char hex_digit(unsigned nibble) { return static_cast<char>(nibble + '0' + (((9u - nibble) >> 8) & 39u)); }

}  // namespace

void hex_encode_into(ByteView bytes, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the journal encodes a MAC for every record it
  // verifies.
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_digit = _mm_set1_epi8('0');
  // The gap is 39: nibble 12 gives 12 + 48 + 39 = 99, which is 'c', while nibble 9 gets no gap and
  // gives 57, which is '9'.
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  auto to_digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero_digit), letters);
  };
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    // The shift works on 16-bit lanes, so bits of the neighbouring byte land in the upper nibble
    // and the mask must clear them.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
    const __m128i lo = _mm_and_si128(v, low_nibble);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), to_digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), to_digits(_mm_unpackhi_epi8(hi, lo)));
  }
#endif
  for (; i < bytes.size(); ++i) {
    out[2 * i] = hex_digit(bytes[i] >> 4);
    out[2 * i + 1] = hex_digit(bytes[i] & 15u);
  }
}

void append_hex(std::string& out, ByteView bytes) {
  // The old length is taken before the resize and data() after it, since resizing may move the
  // buffer.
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
  // Digit values stay below 16, so a set upper bit can come only from the table's 0xFF. By then
  // out has been written, bad digits included.
  return (bad & 0xF0) == 0;
}

std::expected<Bytes, std::string> decode_hex_vec(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string(kOddHexLength));
  Bytes out(text.size() / 2);
  if (!hex_decode_into(text, out)) return std::unexpected(std::string(kInvalidHex));
  return out;
}

std::string hex_width_error(size_t n) { return str_cat("expected ", n, " bytes (", 2 * n, " hex chars)"); }

std::string hex_field_length_error(size_t n) { return str_cat("expected ", 2 * n, "-char hex (", n, " bytes)"); }

}  // namespace vy
