// Capture of this process's own TD quote through the Linux configfs-tsm
// report interface: create an entry, write 64 bytes of report data to its
// "inblob", read back "provider", "generation", "outblob" and "auxblob", and
// remove the entry again.
//
// Plain file-system code: any directory that behaves like configfs-tsm's
// report directory works, which is how tests exercise it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"
#include "vy_verify_witness/tsm_attest/tsm_error.h"

namespace vy {

inline constexpr std::string_view kTsmReportDir = "/sys/kernel/config/tsm/report";
inline constexpr size_t kTsmOutblobMaxLen = 65536;

// capture_tsm_report_at(kTsmReportDir, report_data).
std::expected<TsmReportBundle, TsmError> capture_tsm_report(const ByteArray<64>& report_data);

// Entry "vy_report_<pid>_<seq>" under `base_dir`, where seq comes from one
// process-wide counter, so concurrent captures never share an entry. The
// entry is removed when the capture ends, whatever the outcome.
std::expected<TsmReportBundle, TsmError> capture_tsm_report_at(const std::string& base_dir,
                                                               const ByteArray<64>& report_data);

}  // namespace vy
