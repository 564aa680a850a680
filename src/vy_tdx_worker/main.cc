// vy_tdx_worker: the command-line worker for operators and demos. Each run
// opens one connection to the coordinator, sets up the encrypted tunnel,
// authenticates the node where the command needs it, does one thing and
// prints one JSON object on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/clock.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "base/str.h"
#include "vy_federated_authority/authority/record_json.h"
#include "vy_tdx_sim/sim_dir.h"
#include "vy_worker/client.h"
#include "vy_worker/key_file.h"
#include "vy_worker/quote_source.h"
#include "vy_worker/report.h"

namespace vy::worker {
namespace {

// Plain text, not built from the code: option names, defaults such as 10000 and the exit codes are
// repeated here by hand, so a change in parse_args, Args or Exit needs the same change in this
// text. main prints it to standard output for --help.
constexpr const char* kUsageText = R"(usage: vy_tdx_worker --coordinator HOST:PORT --node-id N --key FILE [options] COMMAND [ARGS]

Commands:
  enroll               get a challenge, capture a TDX quote binding it and the
                       node's key, and enroll the node
  mint AMOUNT          mint a lease of AMOUNT units for the node
  verify LEASE.json    have the coordinator verify a lease (a lease object, or
                       the output of mint)
  report LEASE.json    close a lease with a signed report; the spent units are
                       the mints of the proof bundle
      --bundle FILE      the node's proof bundle (default: no batches, nothing spent)
      --reserved N --armed N --retained N   units declared besides the spent
                       ones (default 0); the rest is returned as available
  forfeit-expired      forfeit every open lease once the epoch has expired
  snapshot             show the ledger

Options:
  --key FILE           the node's P-256 key: 32 raw bytes, the secret scalar;
                       created (mode 0600) when missing
  --timeout-ms MS      connect, read and write time-out (default 10000)
  --plain              no encrypted tunnel (only where the coordinator allows it)
  --now-unix-secs S    the time sent with requests and used to judge the
                       coordinator's quote (default: the wall clock)
  --tsm-dir DIR        configfs-tsm report directory for the enrollment quote
                       (default /sys/kernel/config/tsm/report)
  --quote-bundle FILE  a captured report bundle as the enrollment quote
  --simulated-tdx DIR  FOR DEMOS AND TESTS ONLY: quotes from the simulated TDX
                       world in DIR (made by `vy_tdx_sim init`); its keys are
                       public, so only a coordinator trusting that world's
                       root accepts them
  --coordinator-key HEX          require this coordinator identity key
  --coordinator-root FILE        require an attested coordinator: trusted root,
  --coordinator-collateral DIR   PCS collateral directory,
  --coordinator-mrtd HEX         allowed MRTD (repeatable, at least one),
  --coordinator-rtmr I=HEX       required RTMR I (repeatable)
  --help               this text
  --version            the version

Output: one JSON object with "ok". Exit codes: 0 done; 1 refused by the
coordinator; 2 usage; 3 connection failed; 4 protocol violation by the
coordinator; 5 coordinator not trusted; 6 local failure (key, quote, files).
)";

// These values become the process exit status, so scripts can depend on the numbers. Append new
// ones instead of renumbering, and keep the list at the end of the usage text in step.
enum Exit { kDone = 0, kRefused = 1, kUsage = 2, kConnection = 3, kProtocol = 4, kUntrusted = 5, kLocal = 6 };

// The switch has no default, which lets a compiler warn when a new error kind is left out. A value
// outside the enumeration falls through to kLocal.
int exit_code(WorkerError::Kind k) {
  switch (k) {
    case WorkerError::Kind::Refused: return kRefused;
    case WorkerError::Kind::Connection: return kConnection;
    case WorkerError::Kind::Protocol: return kProtocol;
    case WorkerError::Kind::CoordinatorUntrusted: return kUntrusted;
    case WorkerError::Kind::Local: return kLocal;
  }
  return kLocal;
}

// Optional members keep "not given" apart from a given value: node id 0 is a valid id, and a
// missing one is an error. parse_args fills this in and checks how the options combine; run and
// client_options dereference on the strength of those checks.
struct Args {
  std::string coordinator;
  std::optional<uint64_t> node_id;
  std::string key_path;
  uint64_t timeout_ms = 10000;
  bool plain = false;
  std::optional<uint64_t> now_unix_secs;
  std::string tsm_dir{kTsmReportDir};
  std::optional<std::string> quote_bundle;
  std::optional<std::string> simulated_tdx;
  std::optional<std::string> coordinator_key_hex;
  std::optional<std::string> coordinator_root, coordinator_collateral;
  std::vector<std::string> coordinator_mrtds;
  std::array<std::optional<std::string>, 4> coordinator_rtmrs;
  std::optional<std::string> bundle;
  UnspentCounts unspent;
  std::string command;
  std::vector<std::string> positional;
  bool help = false;
  bool version = false;
};

// Walks the arguments once, so options may stand before or after the command. The first word that
// is not an option is the command, later ones are its arguments. Rules that involve several
// options are checked after the loop, since their order on the command line is free.
std::expected<Args, std::string> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances i past the word it takes, so the loop does not see an option's value again as a
    // command or argument. The next word is taken as it is, even when it starts with "--".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](uint64_t* out) -> std::expected<void, std::string> {
      auto v = value();
      if (!v) return std::unexpected(str_cat(arg, " needs a value"));
      if (!parse_u64(*v, out)) return std::unexpected(str_cat(arg, ": not an unsigned integer: ", *v));
      return {};
    };
    auto text = [&](std::string* out) -> std::expected<void, std::string> {
      auto v = value();
      if (!v) return std::unexpected(str_cat(arg, " needs a value"));
      *out = std::move(*v);
      return {};
    };
    // Assigns only on success, so an option that lacks its value leaves the optional empty.
    auto opt_text = [&](std::optional<std::string>* out) -> std::expected<void, std::string> {
      std::string v;
      auto r = text(&v);
      if (r) *out = std::move(v);
      return r;
    };
    std::expected<void, std::string> r;
    if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--version") {
      a.version = true;
    } else if (arg == "--coordinator") {
      r = text(&a.coordinator);
    } else if (arg == "--node-id") {
      uint64_t id = 0;
      r = number(&id);
      // Set even when number failed, but the check at the end of the loop body then returns the
      // error and drops the whole Args.
      a.node_id = id;
    } else if (arg == "--key") {
      r = text(&a.key_path);
    } else if (arg == "--timeout-ms") {
      r = number(&a.timeout_ms);
      // Testing r first keeps the earlier message when the value was missing or not a number; the
      // range is checked only for a number that parsed. The upper limit is one hour.
      if (r && (a.timeout_ms == 0 || a.timeout_ms > 3'600'000)) r = std::unexpected(std::string("--timeout-ms: 1 to 3600000"));
    } else if (arg == "--plain") {
      a.plain = true;
    } else if (arg == "--now-unix-secs") {
      uint64_t s = 0;
      r = number(&s);
      a.now_unix_secs = s;
    } else if (arg == "--tsm-dir") {
      r = text(&a.tsm_dir);
    } else if (arg == "--quote-bundle") {
      r = opt_text(&a.quote_bundle);
    } else if (arg == "--simulated-tdx") {
      r = opt_text(&a.simulated_tdx);
    } else if (arg == "--coordinator-key") {
      r = opt_text(&a.coordinator_key_hex);
    } else if (arg == "--coordinator-root") {
      r = opt_text(&a.coordinator_root);
    } else if (arg == "--coordinator-collateral") {
      r = opt_text(&a.coordinator_collateral);
    } else if (arg == "--coordinator-mrtd") {
      // Adds an empty entry and lets text fill it in place, which makes the option repeatable.
      r = text(&a.coordinator_mrtds.emplace_back());
    } else if (arg == "--coordinator-rtmr") {
      std::string v;
      r = text(&v);
      if (r) {
        size_t eq = v.find('=');
        // Starts out of range, and the bound check below matters because idx selects one of four
        // array elements. "2=ab" gives eq 1, idx 2 and the value "ab"; "4=ab" parses but fails idx
        // > 3. The npos test has to come first, or substr would take the whole text as the number.
        uint64_t idx = 4;
        if (eq == std::string::npos || !parse_u64(std::string_view(v).substr(0, eq), &idx) || idx > 3)
          r = std::unexpected("--coordinator-rtmr: expected I=HEX with I in 0..3: " + v);
        else
          a.coordinator_rtmrs[idx] = v.substr(eq + 1);
      }
    } else if (arg == "--bundle") {
      r = opt_text(&a.bundle);
    } else if (arg == "--reserved") {
      r = number(&a.unspent.reserved);
    } else if (arg == "--armed") {
      r = number(&a.unspent.armed);
    } else if (arg == "--retained") {
      r = number(&a.unspent.retained_indeterminate);
    } else if (arg.starts_with("--")) {
      // Has to stay behind the known options and ahead of the bare words, so that a mistyped
      // option is reported and not taken for the command.
      r = std::unexpected(str_cat("unknown option ", arg));
    } else if (a.command.empty()) {
      a.command = std::string(arg);
    } else {
      a.positional.emplace_back(arg);
    }
    if (!r) return std::unexpected(r.error());
  }
  // Returns ahead of the required-option checks so that --help works alone. Such an Args may have
  // no node id; main therefore handles both flags before it calls run.
  if (a.help || a.version) return a;
  if (a.coordinator.empty()) return std::unexpected(std::string("--coordinator HOST:PORT is required"));
  if (!a.node_id) return std::unexpected(std::string("--node-id N is required"));
  if (a.key_path.empty()) return std::unexpected(std::string("--key FILE is required"));
  if (a.command.empty()) return std::unexpected(std::string("a command is required"));
  // Stays 0 for the commands without an argument. The same chain rejects unknown names, so a new
  // command must be added here as well as in run.
  size_t want = 0;
  if (a.command == "mint" || a.command == "verify" || a.command == "report") want = 1;
  else if (a.command != "enroll" && a.command != "snapshot" && a.command != "forfeit-expired")
    return std::unexpected("unknown command " + a.command);
  if (a.positional.size() != want)
    return std::unexpected(str_cat(a.command, " takes ", want, want == 1 ? " argument" : " arguments"));
  // Giving one of the three demands the other two. client_options relies on this: it tests only
  // coordinator_root and then dereferences coordinator_collateral.
  const bool any_policy = a.coordinator_root || a.coordinator_collateral || !a.coordinator_mrtds.empty();
  if (any_policy && !(a.coordinator_root && a.coordinator_collateral && !a.coordinator_mrtds.empty()))
    return std::unexpected(
        std::string("--coordinator-root, --coordinator-collateral and --coordinator-mrtd go together"));
  if (a.quote_bundle && a.simulated_tdx)
    return std::unexpected(std::string("--quote-bundle and --simulated-tdx exclude each other"));
  // run opens no tunnel with --plain, so a request to check the coordinator is refused here and
  // not silently ignored.
  if (a.plain && (any_policy || a.coordinator_key_hex))
    return std::unexpected(std::string("--plain cannot check the coordinator's identity"));
  return a;
}

// Quotes of the simulated world: the same world in every process that loads
// the directory.
class SimulatedQuoteSource final : public QuoteSource {
 public:
  explicit SimulatedQuoteSource(tdx_sim::SimulatedTdx sim) : sim_(std::move(sim)) {}
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>& report_data) const override {
    return sim_.quote(report_data);
  }

 private:
  tdx_sim::SimulatedTdx sim_;
};

// The configfs directory comes last because tsm_dir has a default and so cannot show whether it
// was asked for. parse_args has already excluded giving both other sources. The caller owns the
// result and must keep it alive while enroll uses it.
std::expected<std::unique_ptr<QuoteSource>, WorkerError> quote_source(const Args& a) {
  if (a.quote_bundle) return std::make_unique<TsmBundleFileQuoteSource>(*a.quote_bundle);
  if (a.simulated_tdx) {
    auto sim = tdx_sim::load_sim_dir(*a.simulated_tdx);
    if (!sim) return std::unexpected(WorkerError::local(sim.error()));
    return std::make_unique<SimulatedQuoteSource>(std::move(*sim));
  }
  return std::make_unique<LiveTsmQuoteProvider>(a.tsm_dir);
}

// Returns the exit code so that callers can print and leave in one statement. It uses a writer of
// its own: when a step in run fails, the object begun there is dropped unprinted, and standard
// output still gets a single JSON object.
int print_error(const WorkerError& e) {
  json::Writer w;
  w.begin_object().key("error").string(e.text).key("error_kind").string(worker_error_kind_name(e.kind));
  w.key("ok").boolean(false).end_object();
  std::printf("%s\n", w.str().c_str());
  return exit_code(e.kind);
}

// Members are written in ascending name order, "ok" among them.
int print_ok(json::Writer& w) {
  // Closes the object that run opened, so a caller must have ended its inner arrays and objects
  // first.
  w.end_object();
  std::printf("%s\n", w.str().c_str());
  return kDone;
}

// A lease file: a NetLease object, or an answer holding one (mint's output).
std::expected<RemoteLease, WorkerError> read_lease_file(const std::string& path) {
  // The size limit keeps a wrong path, such as a huge file, from being read whole into memory.
  auto text = read_file_up_to(path, kMaxConfigFileBytes);
  if (!text) return std::unexpected(WorkerError::local("READ_LEASE: " + path + ": " + text.error().to_string()));
  auto bare = decode_lease(*text);
  if (bare) return *bare;
  // Tried only after the bare form failed. This is what lets the output of mint, which holds the
  // lease under "lease", be passed on unedited.
  auto wrapped = parse_response(*text);
  if (wrapped && wrapped->lease) {
    auto lease = decode_lease(*wrapped->lease);
    if (lease) return *lease;
  }
  // Reports why the bare form failed, also when the file was a wrapped answer whose inner lease
  // did not decode.
  return std::unexpected(WorkerError::local("PARSE_LEASE: " + path + ": " + bare.error().text));
}

std::expected<ProofBundle, WorkerError> read_bundle_file(const std::string& path) {
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB.
  auto text = read_file_up_to(path, size_t{256} << 20);
  if (!text) return std::unexpected(WorkerError::local("READ_BUNDLE: " + path + ": " + text.error().to_string()));
  auto bundle = parse_proof_bundle(*text);
  if (!bundle) return std::unexpected(WorkerError::local("PARSE_BUNDLE: " + path + ": " + bundle.error()));
  // The move is needed to avoid a copy: *bundle is an lvalue inside the expected, so a plain
  // return would copy a possibly large bundle.
  return std::move(*bundle);
}

// Decodes the key and loads the policy files before any connection exists, so a bad option ends as
// a local failure. With neither a key nor a root given, o.trust keeps its defaults.
std::expected<ClientOptions, WorkerError> client_options(const Args& a) {
  ClientOptions o;
  o.coordinator = a.coordinator;
  o.timeout = std::chrono::milliseconds(a.timeout_ms);
  o.attestation_unix_secs = a.now_unix_secs;
  if (a.coordinator_key_hex) {
    // Exactly 33 bytes, so 66 hex digits; another length is an error.
    auto k = decode_hex_fixed<33>(*a.coordinator_key_hex);
    if (!k) return std::unexpected(WorkerError::local("--coordinator-key: " + k.error()));
    o.trust.pinned_key = *k;
  }
  if (a.coordinator_root) {
    auto policy =
        load_tdx_admission_policy(*a.coordinator_root, *a.coordinator_collateral, a.coordinator_mrtds, a.coordinator_rtmrs);
    if (!policy) return std::unexpected(WorkerError::local(policy.error()));
    o.trust.policy = *policy;
  }
  return o;
}

// Expects an Args that passed the checks in parse_args. The order is: key, time, files,
// connection, tunnel, then the command; each failure ends the run with its own exit code.
int run(const Args& a) {
  // Comes first, so a run that fails later, even on a bad mint amount, may already have created
  // the key file.
  auto key = load_or_create_worker_key(a.key_path);
  if (!key) return print_error(WorkerError::local(key.error()));
  const uint64_t node = *a.node_id;
  const uint64_t now_secs = a.now_unix_secs ? *a.now_unix_secs : wall_clock_unix_secs(*system_clock_source());
  // Nanoseconds from the wall clock unless a fixed time was asked for.
  uint64_t now_ns = now_secs * 1'000'000'000ull;
  if (!a.now_unix_secs) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    now_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  }

  // Local inputs are read before the coordinator is contacted.
  std::optional<RemoteLease> lease;
  // Set in both branches below for report, which is why it can be dereferenced when the report is
  // built and again when it is sent.
  std::optional<ProofBundle> bundle;
  if (a.command == "verify" || a.command == "report") {
    auto l = read_lease_file(a.positional[0]);
    if (!l) return print_error(l.error());
    lease = *l;
  }
  std::optional<AttestedReport> report;
  if (a.command == "report") {
    if (a.bundle) {
      auto b = read_bundle_file(*a.bundle);
      if (!b) return print_error(b.error());
      bundle = std::move(*b);
    } else {
      // An empty bundle stands for no batches, so the report declares nothing as spent.
      bundle.emplace();
    }
    // Built and signed locally from the same bundle that is sent along with it later; the two must
    // stay a pair.
    auto r = build_attested_report(key->key, *lease, *bundle, a.unspent);
    if (!r) return print_error(WorkerError::local(r.error()));
    report = std::move(*r);
  }
  uint64_t amount = 0;
  // Answered like the errors of parse_args, with text on standard error and the usage code, not
  // with a JSON object.
  if (a.command == "mint" && !parse_u64(a.positional[0], &amount)) {
    std::fprintf(stderr, "vy_tdx_worker: mint: not an unsigned integer: %s\n", a.positional[0].c_str());
    return kUsage;
  }

  auto options = client_options(a);
  if (!options) return print_error(options.error());
  auto client = WorkerClient::connect(*options);
  if (!client) return print_error(client.error());
  WorkerClient& c = **client;
  // Has to happen before enroll or authenticate, so that their messages already travel through the
  // tunnel.
  if (!a.plain) {
    auto t = c.open_tunnel();
    if (!t) return print_error(t.error());
  }

  json::Writer out;
  out.begin_object();
  // Handled before authenticate and returns by itself, because a node that is only now enrolling
  // is not yet known to the coordinator.
  if (a.command == "enroll") {
    auto source = quote_source(a);
    if (!source) return print_error(source.error());
    auto enrolled = c.enroll(node, key->key, **source, now_secs);
    if (!enrolled) return print_error(enrolled.error());
    out.key("enrolled");
    write_enrolled(out, *enrolled);
    // Names must ascend across these statements: enrolled, key_created, node_id, ok,
    // p256_pubkey_hex. A new member goes at its sorted place.
    out.key("key_created").boolean(key->created).key("node_id").u64(node).key("ok").boolean(true);
    out.key("p256_pubkey_hex").hex(key->key.public_key().compressed());
    return print_ok(out);
  }

  // The commands below all run on the authenticated connection; a refusal ends the run before any
  // of them is sent.
  if (auto auth = c.authenticate(node, key->key); !auth) return print_error(auth.error());
  if (a.command == "mint") {
    auto minted = c.mint_lease(amount, now_ns);
    if (!minted) return print_error(minted.error());
    out.key("lease");
    write_lease_record(out, minted->lease);
    out.key("ok").boolean(true).key("snapshot");
    write_snapshot(out, minted->snapshot);
  } else if (a.command == "verify") {
    auto v = c.verify_lease(*lease, now_ns);
    if (!v) return print_error(v.error());
    // Reached only when verify_lease succeeded, so "valid" is a constant; a failed check leaves
    // through print_error with "ok" false.
    out.key("lease_id").u64(lease->lease_id).key("ok").boolean(true).key("valid").boolean(true);
  } else if (a.command == "report") {
    auto settled = c.reconcile_attested_report(*report, *bundle);
    if (!settled) return print_error(settled.error());
    out.key("balances");
    // These balances come from the report signed here, while the settlement and the snapshot come
    // from the coordinator's answer.
    write_balances_record(out, report->balances);
    out.key("lease_id").u64(lease->lease_id).key("ok").boolean(true).key("settlement");
    write_settlement_record(out, settled->settlement);
    out.key("snapshot");
    write_snapshot(out, settled->snapshot);
  } else if (a.command == "forfeit-expired") {
    auto f = c.forfeit_expired_leases(now_ns);
    if (!f) return print_error(f.error());
    out.key("forfeited_lease_ids").begin_array();
    // With nothing forfeited the array is written empty, and the run still counts as done.
    for (uint64_t id : f->forfeited_lease_ids) out.u64(id);
    out.end_array().key("ok").boolean(true).key("snapshot");
    write_snapshot(out, f->snapshot);
  } else {
    // Can only be snapshot, since parse_args rejected other names. A new command needs its own
    // branch above, or it would end up here.
    auto s = c.snapshot();
    if (!s) return print_error(s.error());
    out.key("ok").boolean(true).key("snapshot");
    write_snapshot(out, *s);
  }
  return print_ok(out);
}

}  // namespace
}  // namespace vy::worker

int main(int argc, char** argv) {
  // The node's key must not end up in a core file.
  (void)vy::disable_core_dumps_unless_allowed();
  auto args = vy::worker::parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr, "vy_tdx_worker: %s\n(see vy_tdx_worker --help)\n", args.error().c_str());
    // Standard output stays empty in this case, so a script should look at the exit code before it
    // parses JSON.
    return vy::worker::kUsage;
  }
  if (args->help) {
    std::fputs(vy::worker::kUsageText, stdout);
    return 0;
  }
  if (args->version) {
    std::fputs(vy::cli_version_line("vy_tdx_worker").c_str(), stdout);
    return 0;
  }
  return vy::worker::run(*args);
}
