// A bounds-checked reader over a byte string. Every binary format (quotes,
// DER, Roughtime) is read through this: each read either succeeds with all
// requested bytes or fails and leaves the cursor where it was.
#pragma once

#include <cstring>
#include <optional>

#include "base/bytes.h"

namespace vy {

class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(ByteView data) : data_(data) {}

  size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  ByteView rest() const { return data_; }
  const uint8_t* position() const { return data_.data(); }

  [[nodiscard]] bool skip(size_t n) {
    if (n > data_.size()) return false;
    data_ = data_.subspan(n);
    return true;
  }
  [[nodiscard]] bool read(size_t n, ByteView* out) {
    if (n > data_.size()) return false;
    *out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // Reads into a sub-cursor of n bytes.
  [[nodiscard]] bool read_cursor(size_t n, ByteCursor* out) {
    ByteView v;
    if (!read(n, &v)) return false;
    *out = ByteCursor(v);
    return true;
  }
  template <size_t N>
  [[nodiscard]] bool read_array(ByteArray<N>* out) {
    if (N > data_.size()) return false;
    std::memcpy(out->data(), data_.data(), N);
    data_ = data_.subspan(N);
    return true;
  }
  [[nodiscard]] bool read_u8(uint8_t* out) { return read_uint(1, false, out); }
  [[nodiscard]] bool read_u16_le(uint16_t* out) { return read_uint(2, false, out); }
  [[nodiscard]] bool read_u32_le(uint32_t* out) { return read_uint(4, false, out); }
  [[nodiscard]] bool read_u64_le(uint64_t* out) { return read_uint(8, false, out); }
  [[nodiscard]] bool read_u16_be(uint16_t* out) { return read_uint(2, true, out); }
  [[nodiscard]] bool read_u32_be(uint32_t* out) { return read_uint(4, true, out); }
  [[nodiscard]] bool peek_u8(uint8_t* out) const {
    if (data_.empty()) return false;
    *out = data_[0];
    return true;
  }

 private:
  template <typename T>
  bool read_uint(size_t n, bool big_endian, T* out) {
    if (n > data_.size()) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      size_t idx = big_endian ? i : n - 1 - i;
      v = (v << 8) | data_[idx];
    }
    *out = static_cast<T>(v);
    data_ = data_.subspan(n);
    return true;
  }

  ByteView data_;
};

}  // namespace vy
