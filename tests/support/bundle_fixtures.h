// Proof-bundle fixtures: the simulated workload's chains (src/vy_tdx_sim),
// numbered from zero, failing loudly.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "support/commitment_fixtures.h"

namespace vy::testing {

using FixtureChain = tdx_sim::SimChain;

inline FixtureChain build_fixture_chain(const Digest32& epoch_seal, const std::vector<size_t>& shape) {
  auto chain = tdx_sim::build_sim_chain(epoch_seal, shape);
  if (!chain) throw std::logic_error("fixture chain rejected: " + chain.error());
  return std::move(*chain);
}

}  // namespace vy::testing
