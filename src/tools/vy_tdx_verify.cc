// vy_tdx_verify: checks one TDX quote against a PCS collateral directory and
// a trusted root CA, exactly as the coordinator does at enrollment, and
// prints the result as one JSON line.
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"
#include "vy_verify_witness/tsm_attest/tsm_capture.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vy_tdx_verify --quote FILE --collateral DIR --root PEM [--at UNIX_SECS] [--report-data HEX]\n"
    "\n"
    "Verifies a TDX quote (version 4 or 5) against an Intel PCS collateral directory\n"
    "(the seven files the coordinator keeps) and a trusted root CA certificate (PEM),\n"
    "with the same checks and error texts as the coordinator's enrollment.\n"
    "\n"
    "  --quote FILE        the raw quote\n"
    "  --collateral DIR    the collateral directory\n"
    "  --root PEM          the trusted root CA certificate file (PEM)\n"
    "  --at UNIX_SECS      evaluation time in Unix seconds (default: now)\n"
    "  --report-data HEX   the 64-byte REPORTDATA the quote must carry, 128 hex digits.\n"
    "                      Default: the quote's own REPORTDATA, which makes that check\n"
    "                      pass trivially and so proves nothing about freshness or\n"
    "                      about which key or challenge the quote is bound to.\n"
    "  --help, --version   this text, or the version\n"
    "\n"
    "Prints one JSON line: {\"ok\":true,...} with the statuses and measurements (exit 0),\n"
    "or {\"error\":\"...\",\"ok\":false} (exit 1). Usage errors go to standard error (exit 2).\n";

// Also used for a quote or root file that cannot be read, so those exit with 2 and leave standard
// output without a JSON line.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "vy_tdx_verify: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// The success line and the failure line both pass through here, which keeps the output to one line
// either way.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// Works in stages: arguments, quote and root files, expected report data, collateral,
// verification, output. The stage that fails decides the exit code: 2 up to the report data, 1
// from the collateral on.
int main(int argc, char** argv) {
  std::optional<std::string> quote_path, collateral_dir, root_path, at_text, report_hex;
  std::span<char*> args(argv + 1, static_cast<size_t>(argc - 1));
  // Help and version are answered before flag parsing, so they work without the required flags.
  if (vy::cli_asks_help(args)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (vy::cli_asks_version(args)) {
    std::fputs(vy::cli_version_line("vy_tdx_verify").c_str(), stdout);
    return 0;
  }
  const vy::CliFlag flags[] = {{"--quote", &quote_path},
                               {"--collateral", &collateral_dir},
                               {"--root", &root_path},
                               {"--at", &at_text},
                               {"--report-data", &report_hex}};
  if (auto parsed = vy::parse_cli_flags(args, flags); !parsed) return usage_error(parsed.error());
  if (!quote_path || !collateral_dir || !root_path)
    return usage_error("--quote, --collateral and --root are required");

  // The default evaluation time; a given --at replaces it.
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  if (at_text) {
    // from_chars stops at the first character it cannot use, so the end pointer must be checked
    // too: "1700000000s" parses as a number but leaves the pointer at the "s" and is refused. A
    // minus sign or a value above 64 bits sets the error code.
    auto [p, ec] = std::from_chars(at_text->data(), at_text->data() + at_text->size(), now);
    if (ec != std::errc() || p != at_text->data() + at_text->size() || at_text->empty())
      return usage_error("--at must be unsigned Unix seconds");
  }
  // No TSM quote is longer than an outblob may be.
  auto quote_text = vy::read_file_up_to(*quote_path, vy::kTsmOutblobMaxLen);
  if (!quote_text)
    return usage_error(vy::str_cat("cannot read ", *quote_path, ": ", quote_text.error().to_string()));
  auto root_pem = vy::read_file_up_to(*root_path, vy::kMaxRootPemFileBytes);
  if (!root_pem) return usage_error(vy::str_cat("cannot read ", *root_path, ": ", root_pem.error().to_string()));
  // Only a view: the bytes belong to `quote_text`, which must stay alive and unchanged until
  // verification is done.
  const vy::ByteView quote = vy::as_bytes(*quote_text);

  // Filled from --report-data if given, otherwise from the quote itself. It stays zero when the
  // flag is absent and the quote does not parse.
  vy::ByteArray<64> report_data{};
  if (report_hex) {
    auto rd = vy::decode_hex_fixed<64>(*report_hex);
    if (!rd) return usage_error(vy::str_cat("--report-data: ", rd.error()));
    report_data = *rd;
  } else if (auto parsed = vy::parse_tdx_quote(quote)) {
    report_data = parsed->report_data;
  }  // else verification reports the layout error before it compares anything

  // Collateral and verification errors are results, not usage errors: they go to standard output
  // as JSON, with exit code 1.
  auto fail = [](const vy::PcsError& e) {
    print_line(vy::error_response(e.to_string()));
    return 1;
  };
  auto bundle = vy::PcsCollateralBundle::load_from_dir(*collateral_dir);
  if (!bundle) return fail(bundle.error());
  // The time is passed in, so with --at a stored quote can be evaluated for a chosen moment
  // instead of the present.
  auto r = vy::verify_tdx_quote_with_pcs_collateral_at(quote, report_data, *root_pem, *bundle, now);
  if (!r) return fail(r.error());

  // Members in ascending byte order of their names, as the coordinator answers.
  std::string line;
  // The writer builds its text in `line`, which is therefore declared first and printed only after
  // the object is closed.
  vy::json::Writer w(&line);
  w.begin_object();
  w.key("fmspc_hex").hex(r->fmspc);
  w.key("mrtd_hex").hex(r->quote.mrtd);
  // Constant, because each failure has already returned through `fail`.
  w.key("ok").boolean(true);
  w.key("pceid_hex").hex(r->pceid);
  w.key("qe_identity_status").string(r->qe_identity_status);
  w.key("quote_version").u64(r->quote.version);
  // The registers carry no names in the output, so a reader depends on their position: the order
  // is that of the parsed quote.
  w.key("rtmrs_hex").begin_array();
  for (const auto& rtmr : r->quote.rtmr) w.hex(rtmr);
  w.end_array();
  w.key("tcb_status").string(r->tcb_status);
  // The eight bytes as they stand in the quote (little-endian).
  w.key("td_attributes_hex").hex(vy::u64_le(r->quote.td_attributes));
  // Follows td_attributes_hex because in byte order the underscore (0x5F) sorts before "x" (0x78).
  w.key("tdx_module_status").string(r->tdx_module_status);
  w.end_object();
  print_line(line);
  // The status strings are reported, not judged here: whatever verification accepted exits with 0,
  // so a caller with stricter demands must read them.
  return 0;
}
