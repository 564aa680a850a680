// vy_workload_seal: writes the workload seal for a guest image and the two
// executables allowed to run in it, including the RTMR3 value the
// coordinator will find after extending it with the seal.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/hex.h"
#include "base/str.h"
#include "vy_verify_witness/tsm_attest/workload_seal.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vy_workload_seal --dm-verity-root-hash HEX --daemon FILE --worker FILE\n"
    "\n"
    "Prints the workload seal JSON for a guest image: the image's dm-verity root hash,\n"
    "the SHA-256 of the coordinator and worker executables, the RTMR3 extend digest and\n"
    "the RTMR3 value predicted after the one extension the coordinator makes at start-up.\n"
    "\n"
    "  --dm-verity-root-hash HEX  the image's dm-verity root hash (hex digits)\n"
    "  --daemon FILE              the vy_federated_daemon executable\n"
    "  --worker FILE              the worker executable\n"
    "  --help, --version          this text, or the version\n"
    "\n"
    "Prints one JSON line (exit 0); errors go to standard error (exit 2).\n";

// For wrong arguments: the message is followed by the whole usage text.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "vy_workload_seal: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// For files that cannot be read. It returns 2 like usage_error but leaves out the usage text, so
// the exit code does not tell the two apart.
int error(std::string_view message) {
  std::fprintf(stderr, "vy_workload_seal: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

// Accepts lower case only, so the caller must convert first: "a1" passes, while "A1", "0xa1" and
// empty text do not. Length is not looked at beyond that.
bool is_hex_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// The seal is printed only after the root hash has been checked and both files hashed, so an error
// on the way leaves standard output empty.
int main(int argc, char** argv) {
  std::optional<std::string> root_hash, daemon_path, worker_path;
  std::span<char*> args(argv + 1, static_cast<size_t>(argc - 1));
  if (vy::cli_asks_help(args)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (vy::cli_asks_version(args)) {
    std::fputs(vy::cli_version_line("vy_workload_seal").c_str(), stdout);
    return 0;
  }
  const vy::CliFlag flags[] = {
      {"--dm-verity-root-hash", &root_hash}, {"--daemon", &daemon_path}, {"--worker", &worker_path}};
  if (auto parsed = vy::parse_cli_flags(args, flags); !parsed) return usage_error(parsed.error());
  if (!root_hash || !daemon_path || !worker_path)
    return usage_error("--dm-verity-root-hash, --daemon and --worker are required");

  // The seal holds the hash as it enters the digest: trimmed, lower case.
  const std::string root = vy::ascii_lowercase(vy::trim_white_space(*root_hash));
  // Tests the normalized text, so " AB12 " is accepted as "ab12". It comes before the hashing so
  // that a mistyped hash is reported without reading two executables.
  if (!is_hex_text(root)) return usage_error("--dm-verity-root-hash must be hex digits");
  // The daemon is hashed first; if neither file can be read, the message names the daemon.
  auto daemon_hash = vy::sha256_of_file(*daemon_path);
  if (!daemon_hash) return error(vy::str_cat("cannot read ", *daemon_path, ": ", daemon_hash.error()));
  auto worker_hash = vy::sha256_of_file(*worker_path);
  if (!worker_hash) return error(vy::str_cat("cannot read ", *worker_path, ": ", worker_hash.error()));

  // Both digests are handed over as hex text in the order daemon, worker. Swapping them would
  // still compile but would seal each executable in the other's role.
  std::string line = vy::workload_seal_json(
      vy::make_workload_seal(root, vy::encode_hex(*daemon_hash), vy::encode_hex(*worker_hash)));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  // A failed flush also gives 2, the one code this tool uses for errors.
  return std::fflush(stdout) == 0 ? 0 : 2;
}
