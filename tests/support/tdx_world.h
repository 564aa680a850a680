// Tests name the simulated TDX world (src/vy_tdx_sim) through vy::testing.
#pragma once

#include "support/paths.h"  // tests of the world write it to a TempDir
#include "vy_tdx_sim/tdx_world.h"

namespace vy::testing {
using namespace vy::tdx_sim;
}  // namespace vy::testing
