// vy_federated_daemon: witness mode, listen mode, or (by default) line mode.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "vy_federated_daemon/line_mode.h"

namespace {

bool is_witness_mode(const std::vector<std::string_view>& args) {
  return args.size() >= 5 && args[1] == "--witness" && args[3] == "--state";
}

bool is_listen_mode(const std::vector<std::string_view>& args) {
  return args.size() == 5 && args[1] == "--listen" && args[3] == "--config";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  if (is_witness_mode(args)) {
    std::fputs("vy-federated-daemon witness error: witness mode is not available in this build\n", stderr);
    return 2;
  }
  if (is_listen_mode(args)) {
    std::fputs("vy-federated-daemon error: listen mode is not available in this build\n", stderr);
    return 2;
  }
  return vy::daemon::run_line_mode(STDIN_FILENO, STDOUT_FILENO);
}
