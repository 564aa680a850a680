/*
 * Keeps a simulated world in a directory as its parameters rather than its keys. init_sim_dir
 * builds the world, writes the root and collateral, then saves the seed, time and MRTD as one JSON
 * object. load_sim_dir reads only that JSON and builds the world again through the same
 * constructor, so both sides must derive everything from those three values.
 */
#include "vy_tdx_sim/sim_dir.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"

namespace vy::tdx_sim {
namespace {

constexpr const char* kWorldFile = "world.json";
// The order is shared with the switch in load_sim_dir, which picks the target by index: 0 is the
// seed, 1 the time, 2 the MRTD. Change both together.
constexpr std::array<std::string_view, 3> kWorldFields = {"seed", "now_unix_secs", "mrtd_hex"};

std::string world_path(const std::string& dir) { return (std::filesystem::path(dir) / kWorldFile).string(); }

std::string encode_world(const SimDirParams& p) {
  json::Writer w;
  w.begin_object().key("seed").string(p.seed).key("now_unix_secs").u64(p.now_unix_secs).key("mrtd_hex").hex(p.mrtd);
  w.end_object();
  return w.take() + "\n";
}

}  // namespace

// Only the time and the seed shape the world itself; the MRTD stays in params_ and enters when a
// quote is made.
SimulatedTdx::SimulatedTdx(const SimDirParams& params)
    : params_(params), world_([&] {
        TdxWorldConfig c = TdxWorldConfig::defaults(params.now_unix_secs);
        c.seed = params.seed;
        return c;
      }()) {}

Bytes SimulatedTdx::quote(const ByteArray<64>& report_data) const {
  QuoteSpec spec;
  spec.report_data = report_data;
  spec.mrtd = params_.mrtd;
  return world_.quote(spec);
}

std::expected<SimDirFiles, std::string> init_sim_dir(const std::string& dir, const SimDirParams& params) {
  SimulatedTdx sim(params);
  auto written = sim.world().write_to(dir);
  if (!written) return std::unexpected(written.error());
  SimDirFiles files{written->root_pem_path, written->collateral_dir, world_path(dir)};
  // Written last, so a failure while writing the root or collateral returns before world.json is
  // touched.
  if (auto w = write_file_atomic(files.world_path, encode_world(params)); !w)
    return std::unexpected("cannot write " + files.world_path + ": " + w.error());
  return files;
}

std::expected<SimulatedTdx, std::string> load_sim_dir(const std::string& dir) {
  const std::string path = world_path(dir);
  auto text = read_file_up_to(path, kMaxConfigFileBytes);
  if (!text) return std::unexpected("SIM_WORLD_READ: " + path + ": " + text.error().to_string());
  SimDirParams p;
  std::string mrtd_hex;
  json::Reader r(*text);
  bool good = json::read_object(r, kWorldFields, 0x7, true, [&](size_t i) {
    switch (i) {
      case 0: return r.read_string(&p.seed);
      case 1: return r.read_u64(&p.now_unix_secs);
      default: return r.read_string(&mrtd_hex);
    }
  });
  if (!good || !r.finish()) return std::unexpected("SIM_WORLD_PARSE: " + path + ": " + r.error());
  // The MRTD must decode to exactly 48 bytes, that is 96 hex digits.
  auto mrtd = decode_hex_fixed<48>(mrtd_hex);
  if (!mrtd) return std::unexpected("SIM_WORLD_PARSE: " + path + ": mrtd_hex: " + mrtd.error());
  p.mrtd = *mrtd;
  return SimulatedTdx(p);
}

}  // namespace vy::tdx_sim
