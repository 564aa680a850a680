// Byte arrays of one repeated value, for keys and seals in tests.
#pragma once

#include "base/bytes.h"

namespace vy::testing {

template <size_t N = 32>
ByteArray<N> filled(uint8_t v) {
  ByteArray<N> a;
  a.fill(v);
  return a;
}

}  // namespace vy::testing
