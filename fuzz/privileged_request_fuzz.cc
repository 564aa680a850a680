// Privileged request bodies (the JSON text a signed frame carries): decoding
// never crashes, a decoded request names a known operation, and a lease it
// carries goes through the same conversion the server applies.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vy_federated_authority/net_transport/net_request.h"
#include "vy_federated_authority/net_transport/net_views.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vy::transport;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = decode_privileged_request(text);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  if (static_cast<size_t>(request->op) >= kPrivilegedOpTags.size()) std::abort();
  if (request->op == PrivilegedOp::VerifyLease) {
    // A lease that converts must come back as the same record, hex in lower case.
    if (auto lease = lease_from_record(request->lease, vy::HexTexts::kWidth)) {
      NetLease again = lease_record(*lease);
      auto twice = lease_from_record(again, vy::HexTexts::kWidth);
      if (!twice || lease_record(*twice).authority_hmac_hex != again.authority_hmac_hex) std::abort();
    }
  }
  return 0;
}
