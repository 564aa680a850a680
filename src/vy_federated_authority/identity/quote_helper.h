// Quotes from a helper program instead of configfs-tsm, for hosts where
// another component produces them (and for demos, with `vy_tdx_sim quote`).
// The program is run as `PROGRAM REPORT_DATA_HEX` (128 lower-case hex
// digits) with no input; it prints one TSM report bundle (the JSON of
// `tsm_report_bundle_json`) and exits 0. The bundle must bind exactly the
// report data asked for.
#pragma once

#include <chrono>
#include <string>

#include "vy_federated_authority/identity/coordinator_identity.h"

namespace vy {

class QuoteHelperProvider final : public CoordinatorQuoteProvider {
 public:
  explicit QuoteHelperProvider(std::string program,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
      : program_(std::move(program)), timeout_(timeout) {}

  // Errors: "TSM_QUOTE_FAILED: quote helper {program}: {detail}", the detail
  // one of: the spawn error, "timed out after N ms", "exit status N",
  // "killed by signal N", "output larger than N bytes", the bundle reader's
  // message, "the bundle binds other report data".
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>& report_data) const override;

 private:
  std::string program_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vy
