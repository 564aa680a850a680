// The listen configuration with its TDX policy object: reading never
// crashes and every refusal carries the reader's message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vy_federated_daemon/listen_mode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vy::daemon::decode_listen_config(text);
  if (!config && config.error().empty()) std::abort();
  return 0;
}
