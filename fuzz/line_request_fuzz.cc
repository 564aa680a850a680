// Fuzzes the line protocol: JSON reading, request decoding and handling
// against a live authority. Any input must yield one well-formed response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "vy_federated_daemon/line_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vy::daemon::AuthoritySlot slot = [] {
    vy::daemon::AuthoritySlot s;
    vy::daemon::respond_to_line(s, R"({"op":"init","epoch_seal_hex":")" + std::string(64, '1') +
                                       R"(","global_cap":1000000,"expiry_ns":1000,"lease_key_hex":")" +
                                       std::string(64, '2') + R"("})");
    return s;
  }();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos || !vy::valid_utf8(line)) return 0;
  std::string response = vy::daemon::respond_to_line(slot, line);
  if (response.empty()) return 0;
  if (!vy::json::validate(response)) std::abort();
  return 0;
}
