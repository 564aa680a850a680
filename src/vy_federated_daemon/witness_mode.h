// Witness mode: `--witness ADDR --state FILE`, with "--tdx-attest" anywhere
// to run with an attested identity and "--metrics ADDR" after the state file
// to serve GET /metrics.
#pragma once

#include <string_view>
#include <vector>

namespace vy::daemon {

// At least 5 arguments, argument 1 "--witness" and argument 3 "--state".
bool is_witness_mode(const std::vector<std::string_view>& args);

// Serves until the process ends. Returns the exit code: 2 after one line on
// standard error.
int run_witness_mode(const std::vector<std::string_view>& args);

}  // namespace vy::daemon
