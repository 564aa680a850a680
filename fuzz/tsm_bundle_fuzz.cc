// Fuzzes the reader of captured-report bundle files: anything it accepts must
// survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bundle = vy::parse_tsm_report_bundle(text);
  if (!bundle) return 0;
  auto again = vy::parse_tsm_report_bundle(vy::tsm_report_bundle_json(*bundle));
  if (!again || !(*again == *bundle)) std::abort();
  return 0;
}
