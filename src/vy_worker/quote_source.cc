/*
 * Serves an enrollment quote from a bundle on disk, handing out the bundle's `outblob` only when
 * its report data equals what the caller asks for.
 */
#include "vy_worker/quote_source.h"

#include <algorithm>

#include "base/hex.h"
#include "base/os.h"

namespace vy::worker {

std::expected<Bytes, std::string> TsmBundleFileQuoteSource::capture_quote(const ByteArray<64>& report_data) const {
  // Read anew on each call, so a replaced file counts from the next capture.
  auto content = read_file_up_to(path_, kMaxTsmBundleFileBytes);
  if (!content) return std::unexpected("READ_TSM_BUNDLE: " + content.error().to_string());
  auto bundle = parse_tsm_report_bundle(*content);
  if (!bundle) return std::unexpected("PARSE_TSM_BUNDLE: " + bundle.error());
  if (!std::ranges::equal(bundle->report_data, report_data))
    return std::unexpected("TSM_BUNDLE_REPORT_DATA_MISMATCH: the bundle binds " + encode_hex(bundle->report_data) +
                           ", the enrollment needs " + encode_hex(report_data));
  return std::move(bundle->outblob);
}

}  // namespace vy::worker
