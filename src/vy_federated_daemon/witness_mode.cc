#include "vy_federated_daemon/witness_mode.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "vy_federated_authority/identity/coordinator_identity.h"
#include "vy_federated_authority/quorum/witness_server.h"

namespace vy::daemon {
namespace {

int fail(std::string_view prefix, const std::string& text) {
  std::string line = std::string(prefix) + text + "\n";
  std::fputs(line.c_str(), stderr);
  return 2;
}

}  // namespace

bool is_witness_mode(const std::vector<std::string_view>& args) {
  return args.size() >= 5 && args[1] == "--witness" && args[3] == "--state";
}

int run_witness_mode(const std::vector<std::string_view>& args) {
  std::shared_ptr<const CoordinatorIdentity> identity;
  if (std::find(args.begin(), args.end(), "--tdx-attest") != args.end()) {
    auto generated = CoordinatorIdentity::generate_with_provider(std::make_shared<LiveTsmQuoteProvider>());
    if (!generated) return fail("vy-federated-daemon witness TDX init error: ", generated.error());
    identity = std::move(*generated);
  }
  const std::string addr(args[2]);
  auto served = quorum::serve_witness_blocking(addr, "witness-" + addr, std::string(args[4]), std::move(identity));
  if (!served) return fail("vy-federated-daemon witness error: ", served.error());
  return 0;
}

}  // namespace vy::daemon
