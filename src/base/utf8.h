// UTF-8 per RFC 3629, the one validator and decoder in this tree: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF. Every
// function takes the end of its input and never reads past it, so each is
// safe on arbitrary bytes. Use valid_utf8() to check a whole text,
// utf8_sequence_length() inside a scanner that has already handled ASCII,
// decode_utf8() to walk code points, append_utf8() to encode one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vy {

// Length (2 to 4) of the well-formed multi-byte sequence at p, or 0 when the
// bytes from p (p < end) do not start one. An ASCII byte gives 0 too: callers
// handle bytes below 0x80 first, on their fast path.
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// Decodes the code point at p (p < end) into *cp and returns its length in
// bytes (1 to 4), or 0 when the bytes there are not well-formed UTF-8
// (including a sequence cut short by `end`).
inline size_t decode_utf8(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
  if (p[0] < 0x80) {
    *cp = p[0];
    return 1;
  }
  const size_t n = utf8_sequence_length(p, end);
  switch (n) {
    case 2:
      *cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      break;
    case 3:
      *cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      break;
    case 4:
      *cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      break;
    default:
      break;
  }
  return n;
}

// Appends the encoding of `cp` (a scalar value, at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);

}  // namespace vy
