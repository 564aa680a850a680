// vy_nemesis: see nemesis.h.
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/str.h"
#include "nemesis.h"

// Turns the command line into Options and returns what Nemesis::run returns; help exits with 0,
// and a bad flag or number with 2 before anything is started.
int main(int argc, char** argv) {
  using namespace vy;
  // --keep and --verbose take no value; the rest go to the flag parser.
  std::vector<char*> rest;
  bool keep = false, verbose = false;
  // The flags without a value are taken out first, because the table given to parse_cli_flags ties
  // each flag to a string it fills. The order of the others is kept.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--keep") keep = true;
    else if (a == "--verbose") verbose = true;
    else rest.push_back(argv[i]);
  }
  std::span<char*> args(rest);
  constexpr std::string_view kUsage =
      "usage: vy_nemesis [--seed S] [--seconds N | --minutes M] [--workers W] [--keep] [--verbose]\n"
      "Runs a local federation under faults drawn from the seed S (default 1) for N seconds\n"
      "(default 60), then checks every answer given; exit 0: no violation, 1: violations\n"
      "(the seed and the fault schedule are printed), 2: usage or set-up failure.\n"
      "--keep keeps the run's directory (logs, history, journal); --verbose prints the\n"
      "schedule as it happens. W is at least 8.\n";
  if (cli_asks_help(args)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  std::optional<std::string> seed, seconds, minutes, workers;
  const CliFlag flags[] = {{"--seed", &seed}, {"--seconds", &seconds}, {"--minutes", &minutes}, {"--workers", &workers}};
  if (auto parsed = parse_cli_flags(args, flags); !parsed) {
    std::fprintf(stderr, "vy_nemesis: %s\n%.*s", parsed.error().c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  nemesis::Options o;
  o.keep = keep;
  o.verbose = verbose;
  uint64_t v = 0;
  // An absent flag counts as valid, so its default stays; v is scratch here and is parsed again
  // below.
  auto number = [&](const std::optional<std::string>& text, const char* name) {
    if (!text) return true;
    if (parse_u64(*text, &v)) return true;
    std::fprintf(stderr, "vy_nemesis: %s: not a number: %s\n", name, text->c_str());
    return false;
  };
  if (!number(seed, "--seed") || !number(seconds, "--seconds") || !number(minutes, "--minutes") ||
      !number(workers, "--workers"))
    return 2;
  if (seed && parse_u64(*seed, &v)) o.seed = v;
  if (seconds && parse_u64(*seconds, &v)) o.seconds = static_cast<double>(v);
  // Assigned after --seconds, so --minutes wins when both are given: --seconds 90 --minutes 2 runs
  // for 120 seconds.
  if (minutes && parse_u64(*minutes, &v)) o.seconds = static_cast<double>(v) * 60;
  // A count below 8 is passed over without a message and the default stays.
  if (workers && parse_u64(*workers, &v) && v >= 8) o.workers = v;
  nemesis::Nemesis n(o);
  return n.run();
}
