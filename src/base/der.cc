/*
 * Decodes DER in layers: one element of any kind, then one with a required tag, then a bounded
 * integer. The element readers work on a copy of the cursor and assign it back only on success, so
 * after a failure the caller can try something else from the same place. BasicConstraints is
 * decoded on top of them, while encode_oid goes the other way and produces content bytes to
 * compare with.
 */
#include "base/der.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace vy::der {

bool read_tlv(ByteCursor& c, Tlv* out) {
  ByteCursor t = c;
  uint8_t tag;
  if (!t.read_u8(&tag)) return false;
  if ((tag & 0x1f) == 0x1f) return false;  // high-number tags never occur here
  uint8_t first;
  if (!t.read_u8(&first)) return false;
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7f;
    if (n == 0 || n > 4) return false;  // indefinite or absurd lengths
    // The length is big-endian: 82 01 00 means two length bytes and a length of 256. The form 81
    // 7f is refused below, as 127 fits the short form.
    for (size_t i = 0; i < n; ++i) {
      uint8_t b;
      if (!t.read_u8(&b)) return false;
      if (i == 0 && b == 0) return false;  // not minimal
      len = (len << 8) | b;
    }
    if (len < 0x80) return false;  // should have used the short form
  }
  ByteView content;
  if (!t.read(len, &content)) return false;
  out->tag = tag;
  out->content = content;
  c = t;
  return true;
}

bool read_expect(ByteCursor& c, uint8_t tag, ByteView* content) {
  ByteCursor t = c;
  Tlv tlv;
  if (!read_tlv(t, &tlv) || tlv.tag != tag) return false;
  *content = tlv.content;
  c = t;
  return true;
}

bool uint_from_content(ByteView content, uint64_t max, uint64_t* out) {
  if (content.empty()) return false;
  if (content[0] & 0x80) return false;  // negative
  // A leading zero is allowed only where it keeps the value from reading as negative: 00 80 is
  // 128, but 00 7f is refused.
  if (content.size() > 1 && content[0] == 0 && !(content[1] & 0x80)) return false;  // not minimal
  uint64_t v = 0;
  for (uint8_t b : content) {
    // Checked before the shift, which would otherwise push the top bits out and let a huge value
    // pass the `max` test.
    if (v > (UINT64_MAX >> 8)) return false;
    v = (v << 8) | b;
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool read_uint(ByteCursor& c, uint64_t max, uint64_t* out) {
  ByteCursor t = c;
  ByteView content;
  if (!read_expect(t, kInteger, &content)) return false;
  if (!uint_from_content(content, max, out)) return false;
  c = t;
  return true;
}

bool decode_basic_constraints(ByteView value, BasicConstraints* out) {
  ByteCursor outer(value);
  ByteView seq;
  if (!read_expect(outer, kSequence, &seq) || !outer.empty()) return false;
  ByteCursor c(seq);
  BasicConstraints bc;
  uint8_t tag;
  // Both fields are optional, so the next tag decides whether each is present; an absent one keeps
  // its default. An INTEGER ahead of the BOOLEAN is left unread and fails the final empty check.
  if (c.peek_u8(&tag) && tag == kBoolean) {
    ByteView b;
    if (!read_expect(c, kBoolean, &b) || b.size() != 1) return false;
    bc.ca = b[0] != 0;
  }
  if (c.peek_u8(&tag) && tag == kInteger) {
    ByteView content;
    if (!read_expect(c, kInteger, &content) || content.empty() || (content[0] & 0x80)) return false;
    // A path length beyond 64 bits is as good as unlimited.
    uint64_t v = 0;
    bool big = false;
    for (uint8_t byte : content) {
      // A nonzero top byte would be lost by the next shift. The mark stays set, and `v` is then
      // ignored.
      if (v >> 56) big = true;
      v = (v << 8) | byte;
    }
    bc.path_len = big ? UINT64_MAX : v;
  }
  if (!c.empty()) return false;
  *out = bc;
  return true;
}

Bytes encode_oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  // After the last arc `pos` becomes size + 1, which ends the loop. A part that does not parse as
  // a number counts as 0.
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) dot = dotted.size();
    uint64_t v = 0;
    std::from_chars(dotted.data() + pos, dotted.data() + dot, v);
    arcs.push_back(v);
    pos = dot + 1;
  }
  Bytes out;
  // Writes base 128, high group first, with the top bit set on all bytes but the last: 113549
  // splits into 0d, 77, 06 and is written as 86 f7 0d. Ten groups are enough for 64 bits.
  auto put = [&out](uint64_t v) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v);
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(tmp[i] | (i ? 0x80 : 0)));
  };
  if (arcs.size() >= 2) {
    // The first two arcs share one number: 1.2 becomes 42, the byte 2a.
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  }
  return out;
}

}  // namespace vy::der
