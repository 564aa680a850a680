// Secret wiping and constant-time comparison.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/bytes.h"

namespace vy {

// Overwrites memory with zeros in a way the compiler may not elide.
void secure_wipe(void* p, size_t n);

// Compares all bytes without an early exit; false when the lengths differ.
bool ct_equal(ByteView a, ByteView b);

// A fixed-size secret that is wiped when it goes away.
template <size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const ByteArray<N>& b) : bytes_(b) {}
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { secure_wipe(bytes_.data(), N); }
  const ByteArray<N>& get() const { return bytes_; }
  ByteArray<N>& mut() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return bytes_; }

 private:
  ByteArray<N> bytes_;
};

// Text that carries a secret (a key in hex): its bytes, the unused capacity
// included, are wiped before the text is dropped or replaced. Moving hands
// the buffer on without a copy.
class WipedString {
 public:
  WipedString() = default;
  // Takes the text's buffer over without a copy.
  explicit WipedString(std::string s) noexcept : s_(std::move(s)) {}
  WipedString(const WipedString&) = default;
  WipedString(WipedString&&) noexcept = default;
  WipedString& operator=(const WipedString& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
    }
    return *this;
  }
  WipedString& operator=(WipedString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WipedString() { wipe(); }

  const std::string& str() const { return s_; }
  // For readers that fill the text in place.
  std::string& mut() { return s_; }
  // Wipes and empties the text, keeping its buffer.
  void wipe() {
    secure_wipe(s_.data(), s_.capacity());
    s_.clear();
  }

 private:
  std::string s_;
};

// Wipes a buffer when the guard goes out of scope.
class WipeGuard {
 public:
  WipeGuard(void* p, size_t n) : p_(p), n_(n) {}
  ~WipeGuard() { secure_wipe(p_, n_); }
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;

 private:
  void* p_;
  size_t n_;
};

}  // namespace vy
