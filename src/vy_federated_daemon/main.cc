// vy_federated_daemon: witness mode, listen mode, or (by default) line mode.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/os.h"
#include "vy_federated_daemon/check_config.h"
#include "vy_federated_daemon/line_mode.h"
#include "vy_federated_daemon/listen_mode.h"
#include "vy_federated_daemon/witness_mode.h"

namespace {

// The count includes the program name, so five means one address and one file in exactly this
// order. `--config FILE --listen ADDRESS` does not match here.
bool is_listen_mode(const std::vector<std::string_view>& args) {
  return args.size() == 5 && args[1] == "--listen" && args[3] == "--config";
}

constexpr std::string_view kUsage =
    "usage: vy_federated_daemon\n"
    "           line mode: one JSON request per line on standard input, one JSON\n"
    "           response per line on standard output\n"
    "       vy_federated_daemon --listen ADDRESS --config FILE\n"
    "           listen mode: the coordinator, serving workers over TCP\n"
    "       vy_federated_daemon --check-config FILE\n"
    "           checks a listen configuration without starting: one line per\n"
    "           start-up step (configuration, key file, collateral on disk,\n"
    "           journal read-only, Roughtime, witness tips); exit 0, or 2 with\n"
    "           the error start-up would give; writes nothing, binds nothing\n"
    "       vy_federated_daemon --coordinator-witness-key --config FILE\n"
    "           prints the coordinator's witness key for that configuration\n"
    "       vy_federated_daemon --witness ADDRESS --state FILE [--tdx-attest]\n"
    "                           [--tdx-quote-helper PROGRAM] [--metrics ADDRESS]\n"
    "                           [--coordinator-key HEX]...\n"
    "           witness mode: one witness of a coordinator's quorum; attested with\n"
    "           quotes from configfs-tsm, or from PROGRAM REPORT_DATA_HEX, which\n"
    "           prints a TSM report bundle (JSON); --metrics serves GET /metrics;\n"
    "           advances only from the coordinator keys given (none: the first\n"
    "           one seen is pinned)\n"
    "       vy_federated_daemon --help | --version\n";

// "--coordinator-witness-key --config FILE": prints the key witnesses are
// to accept, before the coordinator's first start.
bool is_witness_key_command(const std::vector<std::string_view>& args) {
  // The size test comes first because the subscripts after it are unchecked. A match also
  // guarantees args[3], the file name main() reads.
  return args.size() == 4 && args[1] == "--coordinator-witness-key" && args[2] == "--config";
}

// Exactly one argument, so no service-mode pattern can be meant.
bool print_help_or_version(const std::vector<std::string_view>& args) {
  // Two means the program name plus one argument. With `--help extra` the size is 3 and nothing is
  // printed.
  if (args.size() != 2) return false;
  std::string_view text;
  // Both texts are string literals with static storage, so the view can point at either without a
  // copy.
  if (args[1] == "--help") text = kUsage;
  else if (args[1] == "--version") text = "vy_federated_daemon " VY_VERSION "\n";
  else return false;
  // A string_view need not end in a null byte, so its length is passed explicitly.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return true;
}

}  // namespace

// Tries each command shape in turn, and arguments that fit none of them end in line mode. Listen
// mode and the key command report an error on standard error and return 2, while the witness,
// check and line modes choose their own exit code.
int main(int argc, char** argv) {
  // Views are enough because argv lives as long as the process. A std::string is built only where
  // a callee is handed one.
  std::vector<std::string_view> args(argv, argv + argc);
  // The witness's signing key and the coordinator's lease key must not end
  // up in a core file.
  if (vy::daemon::is_witness_mode(args) || is_listen_mode(args)) (void)vy::disable_core_dumps_unless_allowed();
  if (vy::daemon::is_witness_mode(args)) return vy::daemon::run_witness_mode(args);
  if (is_listen_mode(args)) {
    auto served = vy::daemon::run_tcp_listener(args[2], std::string(args[4]));
    if (!served) {
      std::string line = "vy-federated-daemon error: " + served.error() + "\n";
      std::fputs(line.c_str(), stderr);
      return 2;
    }
    return 0;
  }
  if (is_witness_key_command(args)) {
    auto line = vy::daemon::print_coordinator_witness_key(std::string(args[3]));
    // The same test selects the text, the stream and the exit code, so they cannot disagree.
    // Standard output carries the key alone, which lets a script capture it, and an error goes to
    // standard error with code 2.
    std::string out = line ? *line + "\n" : "vy-federated-daemon error: " + line.error() + "\n";
    std::fputs(out.c_str(), line ? stdout : stderr);
    return line ? 0 : 2;
  }
  if (args.size() == 3 && args[1] == "--check-config") return vy::daemon::run_check_config(std::string(args[2]));
  if (print_help_or_version(args)) return 0;
  // Reached with no arguments, and also with arguments that matched nothing above.
  return vy::daemon::run_line_mode(STDIN_FILENO, STDOUT_FILENO);
}
