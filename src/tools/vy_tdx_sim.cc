// vy_tdx_sim: the simulated TDX world for demos and tests. `init` writes a
// world (trusted root, PCS collateral, world.json) into a directory; `quote`
// prints a report bundle from that world for given report data, in the form
// `vy_tdx_worker --quote-bundle` reads; `bundle` prints a simulated node's
// proof bundle. The world's keys follow from public labels: nothing it signs
// proves anything outside a demo.
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/str.h"
#include "vy_tdx_sim/sim_dir.h"
#include "vy_tdx_sim/sim_workload.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vy_tdx_sim init --dir DIR [--seed S] [--now-unix-secs T] [--mrtd HEX]\n"
    "       vy_tdx_sim quote --dir DIR --report-data HEX\n"
    "       vy_tdx_sim bundle --epoch-seal HEX --batches N[,N...] [--offset K]\n"
    "\n"
    "A simulated Intel TDX world, for demos and tests only: its keys are derived\n"
    "from public labels, so its quotes prove nothing about real hardware.\n"
    "\n"
    "init   writes DIR/root_ca.pem (the trusted root), DIR/collateral/ (the PCS\n"
    "       collateral files) and DIR/world.json; prints one JSON line naming them\n"
    "       and the MRTD the world's quotes carry\n"
    "  --seed S           selects the world's keys (default: empty)\n"
    "  --now-unix-secs T  the world is valid around T (default: now)\n"
    "  --mrtd HEX         the MRTD of every quote (96 hex digits, default zeros)\n"
    "quote  prints a report bundle (JSON) whose quote binds the 64 bytes of\n"
    "       report data (128 hex digits)\n"
    "bundle prints the proof bundle (JSON) of a simulated node's chain for the\n"
    "       epoch seal (64 hex digits): one batch per N, of N mint leaves (0: one\n"
    "       held leaf); leaves and turns are numbered from K (default 0), so nodes\n"
    "       given disjoint ranges never share a capability\n"
    "\n"
    "Exit codes: 0 done, 1 failure (message on standard error), 2 usage.\n";

// The returned 2 is the exit code, so callers can report and leave with one return statement. The
// message is printed with an explicit length because a string_view need not end in a zero byte.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "vy_tdx_sim: %.*s\n(see vy_tdx_sim --help)\n", static_cast<int>(message.size()),
               message.data());
  return 2;
}

// For work that failed after the arguments were accepted: exit code 1, and no pointer to the help
// text.
int failure(std::string_view message) {
  std::fprintf(stderr, "vy_tdx_sim: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// Takes the line by value so the newline can be added to its own copy. The flush result becomes
// the exit code, so buffered output that cannot be written at that point gives 1 instead of 0.
int print_line(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// A clock set before 1970 gives a negative count; it becomes 0 here, since the cast to unsigned
// would turn it into a huge time.
uint64_t wall_clock_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

// Checks all three arguments before building anything: a malformed one exits with 2, a chain that
// cannot be built with 1.
int bundle(const std::optional<std::string>& epoch_seal, const std::optional<std::string>& batches,
           const std::optional<std::string>& offset) {
  if (!epoch_seal || !batches) return usage_error("--epoch-seal HEX and --batches N[,N...] are required");
  auto seal = vy::decode_hex_fixed<32>(*epoch_seal);
  if (!seal) return usage_error("--epoch-seal: " + seal.error());
  std::vector<size_t> shape;
  // A view into `batches`, consumed from the front. For "3,0" the first pass finds the comma at 1,
  // stores 3 and leaves "0"; the second finds no comma, stores 0 and stops, so the shape is {3,
  // 0}.
  std::string_view rest = *batches;
  // A few batches of at most 64 leaves each: the bundle format's own limits.
  while (true) {
    const size_t comma = rest.find(',');
    uint64_t n = 0;
    // The size is tested before the push, so 1024 batches are accepted and an item after them is
    // refused.
    if (!vy::parse_u64(rest.substr(0, comma), &n) || n > 64 || shape.size() >= 1024)
      return usage_error("--batches: numbers 0 to 64, comma-separated: " + *batches);
    shape.push_back(static_cast<size_t>(n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Without --offset numbering starts at 0. The upper limit leaves ample room: 1024 batches of 64
  // leaves add only 65,536 to 2^48, far below the end of the 64-bit range.
  uint64_t first = 0;
  if (offset && (!vy::parse_u64(*offset, &first) || first > (uint64_t{1} << 48)))
    return usage_error("--offset: 0 to 2^48: " + *offset);
  // The one offset is passed twice because it starts both the leaf and the turn numbering.
  auto chain = vy::tdx_sim::build_sim_chain(*seal, shape, first, first);
  if (!chain) return failure(chain.error());
  return print_line(vy::proof_bundle_json(chain->bundle));
}

}  // namespace

int main(int argc, char** argv) {
  if (vy::cli_asks_help(std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)))) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  // Must come before argv[1] is read: with no arguments it is a null pointer, from which a
  // string_view cannot be built.
  if (argc < 2) return usage_error("a command is required");
  const std::string_view command = argv[1];
  // Later code relies on this check: whatever is neither init nor quote is handled as bundle.
  if (command != "init" && command != "quote" && command != "bundle")
    return usage_error(vy::str_cat("unknown command ", command));
  // Shared by the three commands. A value whose flag is not in the chosen command's table stays
  // empty.
  std::optional<std::string> dir, seed, now, mrtd, report_data, epoch_seal, batches, offset;
  std::span<char*> args(argv + 2, static_cast<size_t>(argc - 2));
  const vy::CliFlag init_flags[] = {{"--dir", &dir}, {"--seed", &seed}, {"--now-unix-secs", &now}, {"--mrtd", &mrtd}};
  const vy::CliFlag quote_flags[] = {{"--dir", &dir}, {"--report-data", &report_data}};
  const vy::CliFlag bundle_flags[] = {{"--epoch-seal", &epoch_seal}, {"--batches", &batches}, {"--offset", &offset}};
  // The three arrays differ in length and so in type, hence the explicit span in each branch. The
  // span only points at them, so they must stay in scope while it is used.
  std::span<const vy::CliFlag> flags = command == "init" ? std::span<const vy::CliFlag>(init_flags)
                                       : command == "quote" ? std::span<const vy::CliFlag>(quote_flags)
                                                            : std::span<const vy::CliFlag>(bundle_flags);
  if (auto parsed = vy::parse_cli_flags(args, flags); !parsed) return usage_error(parsed.error());
  // Dispatched before the --dir check, because bundle works from its arguments alone and uses no
  // directory.
  if (command == "bundle") return bundle(epoch_seal, batches, offset);
  if (!dir) return usage_error("--dir DIR is required");

  if (command == "init") {
    vy::tdx_sim::SimDirParams params;
    params.seed = seed.value_or("");
    // The clock is only the default; --now-unix-secs overwrites it just below.
    params.now_unix_secs = wall_clock_secs();
    if (now && !vy::parse_u64(*now, &params.now_unix_secs))
      return usage_error("--now-unix-secs: not an unsigned integer: " + *now);
    if (mrtd) {
      auto m = vy::decode_hex_fixed<48>(*mrtd);
      if (!m) return usage_error("--mrtd: " + m.error());
      params.mrtd = *m;
    }
    auto files = vy::tdx_sim::init_sim_dir(*dir, params);
    if (!files) return failure(files.error());
    // Keys are written in ascending order. The MRTD and time come from `params`, so the caller
    // also sees the values used when the flags were absent.
    vy::json::Writer w;
    w.begin_object().key("collateral_dir").string(files->collateral_dir).key("mrtd_hex").hex(params.mrtd);
    w.key("now_unix_secs").u64(params.now_unix_secs).key("ok").boolean(true);
    w.key("root_pem_path").string(files->root_pem_path).key("world_path").string(files->world_path).end_object();
    return print_line(w.take());
  }

  if (!report_data) return usage_error("--report-data HEX is required");
  // 128 hex digits make the 64 bytes. Decoding comes before the directory is loaded, so a
  // malformed value exits with 2 whatever state the directory is in.
  auto rd = vy::decode_hex_fixed<64>(*report_data);
  if (!rd) return usage_error("--report-data: " + rd.error());
  auto sim = vy::tdx_sim::load_sim_dir(*dir);
  if (!sim) return failure(sim.error());
  // From here on this local name hides the function `bundle` above.
  vy::TsmReportBundle bundle;
  bundle.provider = "vy_tdx_sim";
  // The same bytes go into the bundle's field and into the quote, so the two agree.
  bundle.report_data.assign(rd->begin(), rd->end());
  bundle.outblob = sim->quote(*rd);
  return print_line(vy::tsm_report_bundle_json(bundle));
}
