// Where a worker's enrollment quote comes from. Any `CoordinatorQuoteProvider`
// serves: the live configfs-tsm capture (`LiveTsmQuoteProvider`), a captured
// report bundle on disk, or whatever a caller plugs in (tests and demos).
#pragma once

#include <string>

#include "vy_federated_authority/identity/coordinator_identity.h"

namespace vy::worker {

using QuoteSource = CoordinatorQuoteProvider;

// A report bundle captured earlier (the JSON form of `TsmReportBundle`); it
// serves only the report data it was captured with. Errors:
// "READ_TSM_BUNDLE: {}", "PARSE_TSM_BUNDLE: {}",
// "TSM_BUNDLE_REPORT_DATA_MISMATCH: the bundle binds {hex}, the enrollment
// needs {hex}".
class TsmBundleFileQuoteSource final : public QuoteSource {
 public:
  explicit TsmBundleFileQuoteSource(std::string path) : path_(std::move(path)) {}
  std::expected<Bytes, std::string> capture_quote(const ByteArray<64>& report_data) const override;

 private:
  std::string path_;
};

}  // namespace vy::worker
