// The alert rules in deploy/prometheus name only what the daemon exports: a
// coordinator with every monitored part configured (journal, witnesses,
// Roughtime) and one of its witnesses are scraped, and every vy_ metric the
// rules use must be in one of the scrapes. Renaming a metric without its
// rules, or a rule's typo, fails here; promtool's own tests cannot see it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/hex.h"
#include "base/str.h"
#include "support/filled.h"
#include "support/metrics_scrape.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/roughtime_server.h"
#include "support/witness_process.h"

namespace vy::daemon {
namespace {

using namespace std::chrono_literals;
using Samples = std::map<std::string, double>;

// The vy_ metric names a rules file uses.
std::set<std::string> metric_names_in(const std::string& rules) {
  std::set<std::string> names;
  static const std::regex kName("vy_[a-z0-9_]+");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), kName); it != std::sregex_iterator(); ++it)
    names.insert(it->str());
  return names;
}

// Each `vy_name{label=~"a|b"}` (or `label="a"`) selector of a rules file, as
// (name, label, value) for every listed value.
struct LabelUse {
  std::string name, label, value;
};
std::vector<LabelUse> label_values_in(const std::string& rules) {
  std::vector<LabelUse> uses;
  static const std::regex kSelector(R"re((vy_[a-z0-9_]+)\{([a-z_]+)=~?"([^"]*)"\})re");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), kSelector); it != std::sregex_iterator(); ++it) {
    const std::string values = (*it)[3];
    size_t start = 0;
    for (size_t bar = values.find('|');; bar = values.find('|', start)) {
      uses.push_back({(*it)[1], (*it)[2], values.substr(start, bar == std::string::npos ? bar : bar - start)});
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  return uses;
}

// The metric name of a series key ("name" or "name{...}").
std::string name_of(const std::string& series) { return series.substr(0, series.find('{')); }

// Scrapes until every name is there (start-up adds the ledger, journal and
// quorum families once serving starts), at most ~10 s.
Samples scrape_with(uint16_t port, const std::set<std::string>& wanted) {
  Samples s;
  for (int i = 0; i < 400; ++i) {
    auto text = testing::scrape_metrics(port);
    if (text) {
      auto parsed = testing::parse_metrics_text(*text);
      EXPECT_TRUE(parsed) << parsed.error();
      if (parsed) s = std::move(*parsed);
    }
    std::set<std::string> have;
    for (const auto& [series, value] : s) have.insert(name_of(series));
    bool all = true;
    for (const std::string& n : wanted) all = all && have.contains(n);
    if (all) break;
    // Serving metrics appear once start-up ends, which nothing announces to
    // the scrape: it is repeated, briefly apart, until the deadline.
    std::this_thread::sleep_for(25ms);
  }
  return s;
}

TEST(AlertRules, NameOnlyMetricsTheDaemonExports) {
  auto rules = testing::read_test_file(testing::source_dir() + "/deploy/prometheus/rules.yml");
  ASSERT_TRUE(rules) << rules.error();
  const std::set<std::string> used = metric_names_in(*rules);
  // The rules watch the quorum, the witnesses, the journal, the clock, the
  // authority and the connections: a reader that found few names is broken.
  ASSERT_GE(used.size(), 10u) << *rules;

  testing::TempDir dir;
  const uint16_t witness_metrics = testing::free_loopback_port();
  testing::WitnessProcess witness(dir.path() + "/w0.json",
                                  {"--metrics", str_cat("127.0.0.1:", witness_metrics)});
  testing::RoughtimeTestServer roughtime;
  const RoughtimeServerSpec spec = roughtime.spec("local");
  const uint16_t port = testing::free_loopback_port();
  const uint16_t metrics_port = testing::free_loopback_port();
  const std::string config = dir.path() + "/listen.json";
  std::ofstream(config) << str_cat(
      R"({"epoch_seal_hex":")", encode_hex(testing::filled(0xaa)), R"(","global_cap":500,)",
      R"("expiry_ns":18446744073709551615,"lease_key_hex":")", encode_hex(testing::filled(0x3c)), R"(",)",
      R"("journal_path":")", dir.path(), R"(/ledger.wal","quorum_witnesses":[")", witness.addr(),
      R"("],"quorum_required_acks":1,"require_roughtime":true,"roughtime_servers":[{"name":")", spec.name,
      R"(","address":")", spec.address, R"(","root_pubkey_hex":")", spec.root_pubkey_hex, R"("}],)",
      R"("metrics_listen":"127.0.0.1:)", metrics_port, R"("})");
  testing::ChildProcess daemon(testing::daemon_path(), {"--listen", str_cat("127.0.0.1:", port), "--config", config});
  ASSERT_TRUE(testing::wait_for_port(port)) << daemon.read_stderr();

  Samples scraped = scrape_with(metrics_port, {"vy_journal_wal_seq", "vy_quorum_witness_acked_wal_seq",
                                               "vy_trusted_clock_offset_seconds"});
  for (const auto& [series, value] : scrape_with(witness_metrics, {"vy_witness_refusals_total"}))
    scraped[series] = value;
  std::set<std::string> exported;
  for (const auto& [series, value] : scraped) exported.insert(name_of(series));
  for (const std::string& name : used) EXPECT_TRUE(exported.contains(name)) << name << " is in no scrape";

  // The label values a selector lists are values the daemon writes.
  const std::vector<LabelUse> uses = label_values_in(*rules);
  EXPECT_FALSE(uses.empty());
  for (const LabelUse& u : uses) {
    const std::string wanted = str_cat(u.label, "=\"", u.value, "\"");
    bool found = false;
    for (const auto& [series, value] : scraped)
      found = found || (name_of(series) == u.name && (series.find("{" + wanted) != std::string::npos ||
                                                       series.find("," + wanted) != std::string::npos));
    EXPECT_TRUE(found) << u.name << "{" << wanted << "} is in no scrape";
  }
  daemon.kill(SIGKILL);
  daemon.wait();
}

}  // namespace
}  // namespace vy::daemon
