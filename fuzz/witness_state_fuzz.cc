// The witness state file: reading never crashes, and a record that reads
// survives being written and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vy_federated_authority/quorum/witness_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vy::quorum;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto inner = parse_witness_state(text);
  if (!inner) return 0;
  if (!inner->epoch_seal) std::abort();
  auto again = parse_witness_state(
      encode_witness_state(*inner->epoch_seal, inner->highest_wal_seq, inner->head_mac, inner->coordinator_pubkey));
  if (!again || again->epoch_seal != inner->epoch_seal || again->highest_wal_seq != inner->highest_wal_seq ||
      again->head_mac != inner->head_mac || again->coordinator_pubkey != inner->coordinator_pubkey)
    std::abort();
  return 0;
}
