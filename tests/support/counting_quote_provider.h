// A quote provider that counts its captures (each a few fixed bytes), for
// tests of what an attested server does per hello.
#pragma once

#include <atomic>

#include "vy_federated_authority/identity/coordinator_identity.h"

namespace vy::testing {

class CountingQuoteProvider : public CoordinatorQuoteProvider {
 public:
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>&) const override {
    captured.fetch_add(1);
    return Bytes(64, 0x51);
  }
  mutable std::atomic<int> captured{0};
};

}  // namespace vy::testing
