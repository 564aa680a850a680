/*
 * Runs the process as a quorum witness, configured from its command line. Separate passes over the
 * arguments after the state path build the optional attested identity, the metrics endpoint, the
 * connection limits and the accepted coordinator keys, and the results go to one blocking serve
 * call. A setting that is refused ends the run before serving starts, with one line on standard
 * error and exit code 2. The positions of the address and state path are fixed by is_witness_mode,
 * which has to hold before run_witness_mode indexes the arguments.
 */
#include "vy_federated_daemon/witness_mode.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/str.h"

#include "base/hex.h"
#include "base/p256.h"
#include "vy_federated_authority/identity/coordinator_identity.h"
#include "vy_federated_authority/identity/quote_helper.h"
#include "vy_federated_authority/quorum/witness_server.h"
#include "vy_federated_daemon/metrics/metrics.h"

namespace vy::daemon {
namespace {

// Builds the whole line first so it goes out in one write, and returns the exit code so that
// callers can return the call itself.
int fail(std::string_view prefix, const std::string& text) {
  std::string line = std::string(prefix) + text + "\n";
  std::fputs(line.c_str(), stderr);
  return 2;
}

}  // namespace

bool is_witness_mode(const std::vector<std::string_view>& args) {
  // The size test comes first and guards the indexing; it also ensures that args[4], the state
  // path, exists.
  return args.size() >= 5 && args[1] == "--witness" && args[3] == "--state";
}

int run_witness_mode(const std::vector<std::string_view>& args) {
  std::shared_ptr<const CoordinatorIdentity> identity;
  // "--tdx-quote-helper PROGRAM" after the state path: quotes from PROGRAM
  // instead of configfs-tsm, which implies an attested identity.
  std::shared_ptr<const CoordinatorQuoteProvider> provider;
  // Stopping one short of the end keeps args[i + 1] in range. A repeated flag replaces the earlier
  // provider, so the last one counts.
  for (size_t i = 5; i + 1 < args.size(); ++i)
    if (args[i] == "--tdx-quote-helper") provider = std::make_shared<QuoteHelperProvider>(std::string(args[i + 1]));
  // Consulted only when no helper was named, so a helper takes precedence over the live provider.
  if (!provider && std::find(args.begin(), args.end(), "--tdx-attest") != args.end())
    provider = std::make_shared<LiveTsmQuoteProvider>();
  // Without a provider identity stays null and is handed to the server that way.
  if (provider) {
    auto generated = CoordinatorIdentity::generate_with_provider(std::move(provider));
    if (!generated) return fail("vy-federated-daemon witness TDX init error: ", generated.error());
    identity = std::move(*generated);
  }
  // "--metrics ADDR" among the further arguments serves GET /metrics.
  quorum::WitnessServeOptions options;
  // Declared at function scope so the endpoint outlives the blocking serve call below.
  std::unique_ptr<metrics::MetricsEndpoint> metrics_endpoint;
  for (size_t i = 5; i < args.size(); ++i) {
    if (args[i] != "--metrics") continue;
    if (i + 1 == args.size()) return fail("vy-federated-daemon witness error: ", "METRICS_BIND: no address after --metrics");
    auto started = metrics::MetricsEndpoint::start(args[i + 1]);
    if (!started) return fail("vy-federated-daemon witness error: ", started.error());
    metrics_endpoint = std::move(*started);
    // One stats object is shared by the server, through options, and by the endpoint that reports
    // it.
    options.stats = std::make_shared<quorum::WitnessStats>();
    metrics_endpoint->add_witness(options.stats);
    // Only the first --metrics takes effect.
    break;
  }
  // "--max-connections N" and "--max-connections-per-address N": positive
  // whole numbers.
  for (size_t i = 5; i < args.size(); ++i) {
    // Points at the option to fill, so both flags share one parse and one error text; null means
    // some other argument.
    size_t* limit = args[i] == "--max-connections"               ? &options.max_connections
                    : args[i] == "--max-connections-per-address" ? &options.max_connections_per_address
                                                                  : nullptr;
    if (!limit) continue;
    uint64_t n = 0;
    // The end test must come first, as it keeps args[i + 1] in range for the parse. Zero is
    // refused along with text that is no number.
    if (i + 1 == args.size() || !parse_u64(args[i + 1], &n) || n == 0)
      return fail("vy-federated-daemon witness error: ", str_cat(args[i], " takes a positive whole number"));
    *limit = static_cast<size_t>(n);
  }
  // "--coordinator-key HEX", once per accepted key (more than one while a
  // key is rotated). Without it the witness pins the first coordinator
  // whose signed advance it accepts, and says so once it serves.
  std::vector<ByteArray<33>> coordinator_keys;
  for (size_t i = 5; i < args.size(); ++i) {
    if (args[i] != "--coordinator-key") continue;
    if (i + 1 == args.size())
      return fail("vy-federated-daemon witness error: ", "INVALID_COORDINATOR_KEY: no key after --coordinator-key");
    // Advancing i steps over the value, so the key text is not itself examined as a flag.
    auto key = decode_hex_fixed<33>(args[++i]);
    if (!key) return fail("vy-federated-daemon witness error: ", "INVALID_COORDINATOR_KEY: " + key.error());
    // 33 well-formed bytes need not encode a curve point, so this is tested here, before serving
    // starts.
    if (!p256::PublicKey::from_compressed(*key))
      return fail("vy-federated-daemon witness error: ", "INVALID_COORDINATOR_KEY: not a P-256 point");
    coordinator_keys.push_back(*key);
  }
  const std::string addr(args[2]);
  // Blocks while the witness serves; the name it is given is "witness-" followed by the listen
  // address.
  auto served = quorum::serve_witness_blocking(addr, "witness-" + addr, std::string(args[4]), std::move(identity),
                                               std::move(coordinator_keys), options);
  if (!served) return fail("vy-federated-daemon witness error: ", served.error());
  return 0;
}

}  // namespace vy::daemon
