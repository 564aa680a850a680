// Tests name the simulated workload's commitments (src/vy_tdx_sim) through
// vy::testing.
#pragma once

#include "vy_tdx_sim/sim_workload.h"

namespace vy::testing {

using tdx_sim::fixture_digest;
using tdx_sim::fixture_epoch_seal;
using tdx_sim::fixture_turn;
using tdx_sim::held_leaf;
using tdx_sim::mint_leaf;
using tdx_sim::mint_leaves;

}  // namespace vy::testing
