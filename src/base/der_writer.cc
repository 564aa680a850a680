/*
 * Builds DER from the inside out: each public function returns a complete element, which callers
 * pass on as the content of an enclosing one, and all of them end in tlv for the header. Times are
 * converted by integer calendar arithmetic, with no dependence on the host's time zone.
 */
#include "base/der_writer.h"

#include <string>

#include "base/der.h"
#include "base/str.h"

namespace vy::derw {

Bytes tlv(uint8_t tag, ByteView content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // Long form, lowest byte taken first and each next one put in front: 300 gives 2c, then 01 2c,
    // so the header ends in 82 01 2c.
    Bytes len;
    while (n) {
      len.insert(len.begin(), static_cast<uint8_t>(n & 0xff));
      n >>= 8;
    }
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    append(out, len);
  }
  append(out, content);
  return out;
}

Bytes seq_of(const std::vector<Bytes>& items) {
  Bytes body;
  for (const auto& i : items) append(body, i);
  return tlv(0x30, body);
}
Bytes seq(std::initializer_list<Bytes> items) { return seq_of(std::vector<Bytes>(items)); }
// Members are written in the order given; where DER requires sorted members, the caller sorts
// them.
Bytes set(std::initializer_list<Bytes> items) {
  Bytes body;
  for (const auto& i : items) append(body, i);
  return tlv(0x31, body);
}
Bytes oid(std::string_view dotted) { return tlv(0x06, der::encode_oid(dotted)); }
Bytes integer_bytes(ByteView magnitude) {
  Bytes m(magnitude.begin(), magnitude.end());
  while (m.size() > 1 && m[0] == 0) m.erase(m.begin());
  if (m.empty()) m.push_back(0);
  // INTEGER is signed, so a set top bit would read as negative: 200 is written as 00 c8.
  if (m[0] & 0x80) m.insert(m.begin(), 0);
  return tlv(0x02, m);
}
Bytes integer(uint64_t v) {
  ByteArray<8> be;
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return integer_bytes(be);
}
Bytes octet_string(ByteView b) { return tlv(0x04, b); }
Bytes bit_string(ByteView b) {
  // The leading byte counts the unused bits at the end, here none.
  Bytes c{0};
  append(c, b);
  return tlv(0x03, c);
}
Bytes boolean(bool v) {
  uint8_t b = v ? 0xff : 0x00;
  return tlv(0x01, ByteView(&b, 1));
}
Bytes utf8(std::string_view s) { return tlv(0x0c, as_bytes(s)); }
Bytes printable(std::string_view s) { return tlv(0x13, as_bytes(s)); }
// `n` must be below 31 to fit the low-number tag form; 3 gives a3.
Bytes explicit_tag(unsigned n, ByteView content) { return tlv(static_cast<uint8_t>(0xa0 | n), content); }

namespace {
struct Civil {
  int64_t y;
  unsigned m, d, hh, mm, ss;
};
Civil civil_from_unix(int64_t t) {
  // Rounds down before 1970 as well, so the seconds stay in 0..86399: t = -1 is day -1, second
  // 86399.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each five from there span 153 days: day 31 gives month 1,
  // which is 1 April.
  int64_t mp = (5 * doy + 2) / 153;
  unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began in March, so they belong to the next calendar
  // year.
  return {y + (m <= 2), m, d, static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60)};
}
std::string two(unsigned v) { return str_cat(static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)); }
}  // namespace

Bytes time(int64_t t) {
  Civil c = civil_from_unix(t);
  std::string tail = str_cat(two(c.m), two(c.d), two(c.hh), two(c.mm), two(c.ss), "Z");
  // Two-digit years cover only 1950 to 2049: t = 0 gives 700101000000Z.
  if (c.y >= 1950 && c.y < 2050) return tlv(0x17, as_bytes(two(static_cast<unsigned>(c.y % 100)) + tail));
  std::string y = std::to_string(c.y);
  while (y.size() < 4) y = "0" + y;
  return tlv(0x18, as_bytes(y + tail));
}


}  // namespace vy::derw
