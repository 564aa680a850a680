// Byte strings and fixed-width little-endian integer encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vy {

using Bytes = std::vector<uint8_t>;
template <size_t N>
using ByteArray = std::array<uint8_t, N>;
using ByteView = std::span<const uint8_t>;

// Views the text's own storage without copying it, so the result must not outlive that storage.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Needs room for eight bytes at `out`. Shifting rather than copying memory gives the same order on
// any host: 0x0102 becomes 02 01, then six zero bytes.
inline void put_u64_le(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline ByteArray<8> u64_le(uint64_t v) {
  ByteArray<8> b;
  put_u64_le(b.data(), v);
  return b;
}
// `b` must not view `out` itself, since a vector cannot insert a range of its own elements.
inline void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
inline void append_u64_le(Bytes& out, uint64_t v) { append(out, u64_le(v)); }

template <size_t N>
bool is_all_zero(const ByteArray<N>& a) {
  uint8_t acc = 0;
  for (uint8_t b : a) acc |= b;
  return acc == 0;
}

}  // namespace vy
