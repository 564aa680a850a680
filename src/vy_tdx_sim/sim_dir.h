// A simulated TDX world kept in a directory, so separate processes share it:
// `init_sim_dir` writes the trusted root, the collateral and "world.json"
// (seed, creation time and MRTD); `load_sim_dir` rebuilds the identical world
// from "world.json" and makes quotes a coordinator trusting that root and
// collateral accepts. For demos and tests only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/bytes.h"
#include "vy_tdx_sim/tdx_world.h"

namespace vy::tdx_sim {

struct SimDirParams {
  std::string seed;
  uint64_t now_unix_secs = 0;  // the world is valid from about a year before to weeks after
  ByteArray<48> mrtd{};        // the MRTD every quote carries
};

struct SimDirFiles {
  std::string root_pem_path;
  std::string collateral_dir;
  std::string world_path;
};

class SimulatedTdx {
 public:
  SimulatedTdx(const SimDirParams& params);
  const SimDirParams& params() const { return params_; }
  const TdxWorld& world() const { return world_; }
  // A v4 quote over `report_data` with the world's MRTD.
  Bytes quote(const ByteArray<64>& report_data) const;

 private:
  SimDirParams params_;
  TdxWorld world_;
};

// Creates `dir` when missing and writes the world into it.
std::expected<SimDirFiles, std::string> init_sim_dir(const std::string& dir, const SimDirParams& params);
// Errors: "SIM_WORLD_READ: {path}: {os}", "SIM_WORLD_PARSE: {path}: {reader}".
std::expected<SimulatedTdx, std::string> load_sim_dir(const std::string& dir);

}  // namespace vy::tdx_sim
