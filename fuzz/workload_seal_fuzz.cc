// The workload seal file: reading never crashes, a seal that reads survives
// its own JSON form unchanged, and its fields go through the digest's
// trimming and lower-casing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vy_verify_witness/tsm_attest/workload_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vy;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto seal = parse_workload_seal(text);
  if (!seal) return 0;
  auto again = parse_workload_seal(workload_seal_json(*seal));
  if (!again || again->dm_verity_root_hash != seal->dm_verity_root_hash ||
      again->vy_federated_daemon_sha256 != seal->vy_federated_daemon_sha256 ||
      again->vy_tdx_worker_sha256 != seal->vy_tdx_worker_sha256 ||
      again->rtmr3_extend_digest_hex != seal->rtmr3_extend_digest_hex ||
      again->predicted_rtmr3_hex != seal->predicted_rtmr3_hex)
    std::abort();
  (void)predict_rtmr3(compute_workload_rtmr3_extend_digest(seal->dm_verity_root_hash, seal->vy_federated_daemon_sha256,
                                                           seal->vy_tdx_worker_sha256));
  return 0;
}
