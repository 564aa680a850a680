// vy_roughtime_testserver: a Roughtime server on loopback UDP for demos and
// tests. It answers with the local clock under keys derived from --seed, so
// a coordinator can be pointed at it with require_roughtime; it proves
// nothing about the time.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/json.h"
#include "base/str.h"
#include "vy_roughtime_sim/roughtime_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vy_roughtime_testserver [--port P] [--seed S]\n"
    "\n"
    "FOR DEMOS AND TESTS ONLY: serves Roughtime on 127.0.0.1:P over UDP (P = 0 or\n"
    "absent: a free port) with the local clock as the time. Both keys are\n"
    "derived from the seed S (default: empty), so the same seed gives the same\n"
    "root key.\n"
    "\n"
    "Once serving it prints one JSON line, a Roughtime server entry for the\n"
    "coordinator's \"roughtime_servers\": {\"address\":\"127.0.0.1:P\",\n"
    "\"name\":\"vy_roughtime_testserver\",\"root_pubkey_hex\":HEX}, the root public key\n"
    "as 64 hex digits. It serves until SIGTERM or SIGINT, then exits 0.\n"
    "Exit codes: 1 the port cannot be bound, 2 usage.\n";

int usage_error(std::string_view message) {
  std::fprintf(stderr, "vy_roughtime_testserver: %.*s\n(see vy_roughtime_testserver --help)\n",
               static_cast<int>(message.size()), message.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> port_text, seed;
  std::span<char*> args(argv + 1, static_cast<size_t>(argc - 1));
  if (vy::cli_asks_help(args)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  const vy::CliFlag flags[] = {{"--port", &port_text}, {"--seed", &seed}};
  if (auto parsed = vy::parse_cli_flags(args, flags); !parsed) return usage_error(parsed.error());
  uint64_t port = 0;
  if (port_text && (!vy::parse_u64(*port_text, &port) || port > 65535))
    return usage_error("--port: 0 to 65535: " + *port_text);

  // The signals are blocked before the serving thread starts, so it inherits
  // the mask and only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto fd = vy::roughtime_sim::bind_loopback_udp(static_cast<uint16_t>(port));
  if (!fd) {
    std::fprintf(stderr, "vy_roughtime_testserver: %s\n", fd.error().c_str());
    return 1;
  }
  vy::roughtime_sim::RoughtimeTestServer server(std::move(*fd),
                                                vy::roughtime_sim::RoughtimeResponder::from_text_seed(seed.value_or("")));
  vy::json::Writer w;
  w.begin_object().key("address").string(server.address()).key("name").string("vy_roughtime_testserver");
  w.key("root_pubkey_hex").string(server.responder().root_public_key_hex()).end_object();
  std::printf("%s\n", w.str().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
