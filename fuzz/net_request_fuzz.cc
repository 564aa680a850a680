// Worker request lines as the transport reads them: decoding never crashes,
// a decoded request names one of the known operations, and the body of a
// signed frame goes on to the privileged decoder as the server would send it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vy_federated_authority/net_transport/net_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vy::transport;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = decode_net_request(text);
  if (!request) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  if (static_cast<size_t>(request->op) >= kNetOpTags.size()) std::abort();
  if (request->op == NetOp::SignedFrame) (void)decode_privileged_request(request->body_json);
  return 0;
}
