// Scraping a /metrics endpoint on loopback and reading the Prometheus text
// format back, for tests of the monitoring endpoints.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace vy::testing {

// GET /metrics from 127.0.0.1:port; the body of a 200 answer, or what went
// wrong. Bounded: 5 s per read, 4 MiB of answer.
std::expected<std::string, std::string> scrape_metrics(uint16_t port);

// Every sample of a text-format document, keyed by its series as written
// ("name" or "name{label=\"value\",...}"). Checks the format strictly: each
// sample's family has a TYPE line before it, each line is a comment or
// "series value", values parse as numbers, no series appears twice. The
// error names the offending line.
std::expected<std::map<std::string, double>, std::string> parse_metrics_text(std::string_view text);

// Samples after minus samples before, for series present in `after` (absent
// before counts as 0).
std::map<std::string, double> metrics_delta(const std::map<std::string, double>& before,
                                            const std::map<std::string, double>& after);

}  // namespace vy::testing
