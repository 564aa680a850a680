// ByteWriter builds fixed-layout binary messages, the writing twin of
// ByteCursor (base/cursor.h): MAC'd and signed inputs, authenticators,
// transcripts, handshake messages. Every hashed, MAC'd or signed input in
// this system begins with an ASCII label followed by one zero byte: write it
// with label("vy-fed/lease/v1"), which appends the zero itself. Integers are
// little-endian. A writer either fills a caller's fixed buffer (a ByteArray
// or any span: nothing is allocated, and a write that does not fit writes
// nothing and marks the writer failed) or appends to a Bytes it grows.
//
//   ByteArray<16 + 40> m;
//   ByteWriter w(m);
//   w.label("vy-fed/example/v1").array(seal).u64_le(id);
//   if (!w.full()) ...   // every byte of m written, nothing overflowed
//
// Writes chain; after a failure further writes are ignored, so checking
// ok() (or full()) once at the end suffices.
#pragma once

#include <cstring>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace vy {

class ByteWriter {
 public:
  // Fills `out` from its start; never writes past its end.
  explicit ByteWriter(std::span<uint8_t> out) : fixed_(out) {}
  // Appends to `*out`, which grows as needed.
  explicit ByteWriter(Bytes* out) : grow_(out) {}

  ByteWriter& u8(uint8_t v) { return raw(&v, 1); }
  ByteWriter& u16_le(uint16_t v) { return uint_le(v, 2); }
  ByteWriter& u32_le(uint32_t v) { return uint_le(v, 4); }
  ByteWriter& u64_le(uint64_t v) { return uint_le(v, 8); }
  template <size_t N>
  ByteWriter& array(const ByteArray<N>& a) {
    return raw(a.data(), N);
  }
  ByteWriter& bytes(ByteView b) { return raw(b.data(), b.size()); }
  // The ASCII text then one zero byte. The text must not contain a zero
  // byte itself (that would make two labels collide); one that does marks
  // the writer failed.
  ByteWriter& label(std::string_view ascii) {
    if (ascii.find('\0') != std::string_view::npos) {
      ok_ = false;
      return *this;
    }
    raw(reinterpret_cast<const uint8_t*>(ascii.data()), ascii.size());
    return u8(0);
  }

  // False once a write did not fit (fixed mode) or a label was invalid.
  bool ok() const { return ok_; }
  // Bytes written so far (in append mode: appended by this writer).
  size_t size() const { return written_; }
  // Fixed mode: every byte of the buffer written and nothing failed.
  // Append mode: nothing failed.
  bool full() const { return ok_ && (grow_ != nullptr || written_ == fixed_.size()); }

 private:
  ByteWriter& uint_le(uint64_t v, size_t n) {
    uint8_t b[8];
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return raw(b, n);
  }
  ByteWriter& raw(const uint8_t* p, size_t n) {
    if (!ok_) return *this;
    if (grow_ != nullptr) {
      const size_t at = grow_->size();
      grow_->resize(at + n);
      if (n != 0) std::memcpy(grow_->data() + at, p, n);
    } else {
      if (n > fixed_.size() - written_) {
        ok_ = false;
        return *this;
      }
      if (n != 0) std::memcpy(fixed_.data() + written_, p, n);
    }
    written_ += n;
    return *this;
  }

  std::span<uint8_t> fixed_;
  Bytes* grow_ = nullptr;
  size_t written_ = 0;
  bool ok_ = true;
};

}  // namespace vy
