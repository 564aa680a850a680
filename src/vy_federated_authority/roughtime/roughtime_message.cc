/*
 * Converts between tag/value entries and the flat byte layout of a Roughtime message, and builds
 * the padded request on top of the encoder. Encoder and parser keep the same rules: tags strictly
 * ascending by number, value lengths in multiples of 4, and no stored offset for the first value,
 * which starts at 0. The parser checks the whole layout before it copies a value out, so its
 * callers get either a complete map or an error text.
 */
#include "vy_federated_authority/roughtime/roughtime_message.h"

#include <algorithm>

#include "base/byte_writer.h"
#include "base/cursor.h"
#include "base/str.h"

namespace vy {

std::expected<Bytes, std::string> encode_rt_message(std::vector<RtEntry> entries) {
  if (entries.empty()) return std::unexpected(std::string("empty Roughtime message"));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RtEntry& a, const RtEntry& b) { return a.first < b.first; });
  // Sorting has put equal tags side by side, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].first == entries[i].first) return std::unexpected(std::string("duplicate Roughtime tag"));
  }
  std::vector<uint32_t> offsets;
  offsets.reserve(entries.size());
  size_t values_len = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Bytes& value = entries[i].second;
    if (value.size() % 4 != 0) return std::unexpected(std::string("Roughtime value length must be a multiple of 4"));
    if (i > 0) offsets.push_back(static_cast<uint32_t>(values_len));
    values_len += value.size();
  }
  Bytes out;
  // The header takes 8 bytes per entry: 4 for the count, 4(N-1) for the offsets and 4N for the
  // tags.
  out.reserve(8 * entries.size() + values_len);
  ByteWriter w(&out);
  w.u32_le(static_cast<uint32_t>(entries.size()));
  for (uint32_t off : offsets) w.u32_le(off);
  for (const RtEntry& e : entries) w.u32_le(e.first);
  for (const RtEntry& e : entries) w.bytes(e.second);
  return out;
}

std::expected<RtMessage, std::string> parse_rt_message(ByteView bytes) {
  if (bytes.size() < 8 || bytes.size() % 4 != 0)
    return std::unexpected(std::string("invalid Roughtime message length"));
  ByteCursor cur(bytes);
  uint32_t count = 0;
  if (!cur.read_u32_le(&count)) return std::unexpected(std::string("invalid Roughtime message length"));
  // Bounds the count before it sizes the vectors below, so a short datagram cannot ask for a large
  // allocation.
  if (count == 0 || count > kRoughtimeMaxTags) return std::unexpected(str_cat("invalid Roughtime tag count: ", count));
  const size_t header_len = 8 * static_cast<size_t>(count);
  if (bytes.size() < header_len) return std::unexpected(std::string("truncated Roughtime header"));

  // offsets[i] is where value i starts; offsets[count] is the end of the area.
  std::vector<uint32_t> offsets(count + 1, 0);
  for (uint32_t i = 1; i < count; ++i) {
    uint32_t off = 0;
    if (!cur.read_u32_le(&off)) return std::unexpected(std::string("truncated Roughtime header"));
    // Equal offsets are allowed and mean an empty value.
    if (off % 4 != 0 || off < offsets[i - 1])
      return std::unexpected(std::string("non-monotonic or unaligned Roughtime offset"));
    offsets[i] = off;
  }
  std::vector<uint32_t> tags(count, 0);
  for (uint32_t i = 0; i < count; ++i)
    if (!cur.read_u32_le(&tags[i])) return std::unexpected(std::string("truncated Roughtime header"));
  const ByteView area = cur.rest();
  const size_t area_len = area.size();

  auto value_end = [&](uint32_t i) -> size_t { return i + 1 < count ? offsets[i + 1] : area_len; };
  const auto oob = [] { return std::unexpected(std::string("out-of-bounds Roughtime value slice")); };

  // Value 0 is checked on its own because the loop starts at 1, where there is a previous tag to
  // compare with.
  if (value_end(0) > area_len) return oob();
  for (uint32_t i = 1; i < count; ++i) {
    if (tags[i] <= tags[i - 1]) return std::unexpected(std::string("unsorted Roughtime tags"));
    if (value_end(i) > area_len) return oob();
  }

  RtMessage msg;
  for (uint32_t i = 0; i < count; ++i) {
    // Bounds were checked above; the cursor re-checks them anyway.
    ByteCursor values(area);
    ByteView v;
    // The subtraction cannot wrap: offsets do not decrease, and the last one was checked against
    // area_len as the end of the value before it.
    if (!values.skip(offsets[i]) || !values.read(value_end(i) - offsets[i], &v)) return oob();
    // Tags are strictly ascending by now, so end() is the right hint and no entry is dropped as a
    // duplicate.
    msg.emplace_hint(msg.end(), tags[i], Bytes(v.begin(), v.end()));
  }
  return msg;
}

Bytes build_roughtime_request(const ByteArray<kRoughtimeNonceLen>& nonce) {
  // The 16 is the header of a two-entry message, 8 * 2, which leaves 1024 - 16 - 64 = 944 bytes of
  // padding.
  constexpr size_t kPadLen = kRoughtimeRequestLen - 16 - kRoughtimeNonceLen;
  std::vector<RtEntry> entries;
  entries.emplace_back(kRtTagNONC, Bytes(nonce.begin(), nonce.end()));
  entries.emplace_back(kRtTagPAD, Bytes(kPadLen, 0));
  // Both values have lengths that are multiples of 4 and distinct tags.
  return *encode_rt_message(std::move(entries));
}

}  // namespace vy
