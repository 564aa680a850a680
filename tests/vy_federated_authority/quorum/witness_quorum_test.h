// The fixture of the quorum client's tests: three witness processes on
// loopback and clients over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/filled.h"
#include "support/witness_process.h"
#include "vy_federated_authority/quorum/quorum_client.h"

namespace vy::quorum {

inline const ByteArray<32> kSeal = testing::filled(0x5e);

class WitnessQuorumTest : public ::testing::Test {
 protected:
  // A client over the first `count` witnesses.
  std::shared_ptr<QuorumClient> client(size_t required, size_t count = 3) {
    auto c = QuorumClient::create(witnesses_.addrs(count), required, testing::test_coordinator_key());
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  testing::WitnessGroup witnesses_{3};
};

}  // namespace vy::quorum
