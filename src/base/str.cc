/*
 * Trims, compares, lower-cases and parses text independently of the locale. Trimming walks code
 * points through the UTF-8 decoder and returns a view into the caller's buffer, so the result is
 * valid only as long as that buffer.
 */
#include "base/str.h"

#include "base/utf8.h"

namespace vy {

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

// Length of the code point at p (1 for a byte that starts no valid sequence)
// and whether it is white space.
size_t next_code_point(const unsigned char* p, const unsigned char* end, bool* space) {
  uint32_t cp = 0;
  const size_t n = decode_utf8(p, end, &cp);
  *space = n != 0 && is_unicode_white_space(cp);
  // Stepping one byte past malformed input keeps the caller's walk moving forward.
  return n != 0 ? n : 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  // `first` equal to the size means no text seen yet; `last` is one past the latest non-space code
  // point.
  size_t first = s.size(), last = 0;
  for (const unsigned char* p = begin; p < end;) {
    bool space;
    size_t n = next_code_point(p, end, &space);
    if (!space) {
      if (first == s.size()) first = static_cast<size_t>(p - begin);
      last = static_cast<size_t>(p - begin) + n;
    }
    p += n;
  }
  if (first == s.size()) return s.substr(s.size());
  return s.substr(first, last - first);
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool parse_u64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, since the product could wrap. With v at 1844674407370955161, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace vy
