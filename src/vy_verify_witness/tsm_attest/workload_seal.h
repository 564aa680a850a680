// The workload seal: a JSON file naming the guest image's dm-verity root
// hash and the SHA-256 of the two executables allowed to run, with the RTMR3
// value they produce. At start-up the coordinator checks the seal against
// itself and its own executable, then extends RTMR3 with the seal's digest
// exactly once, so that its quotes prove the workload.
//
// Seal JSON: five required string members, "dm_verity_root_hash",
// "vy_federated_daemon_sha256", "vy_tdx_worker_sha256",
// "rtmr3_extend_digest_hex", "predicted_rtmr3_hex"; others are ignored. Hex
// in the seal may be in either case and carry surrounding white space.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vy {

struct WorkloadSeal {
  std::string dm_verity_root_hash;
  std::string vy_federated_daemon_sha256;
  std::string vy_tdx_worker_sha256;
  std::string rtmr3_extend_digest_hex;  // read, never compared
  std::string predicted_rtmr3_hex;
};

// The error is the JSON reader's message with its position.
std::expected<WorkloadSeal, std::string> parse_workload_seal(std::string_view text);
// Compact JSON, members in ascending name order.
std::string workload_seal_json(const WorkloadSeal& seal);

// SHA-384 of "vy-tdx-workload/rtmr3/v1\0" ‖ root hash ‖ 0 ‖ daemon hash ‖ 0 ‖
// worker hash, each field trimmed and ASCII-lowercased and hashed as text.
ByteArray<48> compute_workload_rtmr3_extend_digest(std::string_view dm_verity_root_hash,
                                                   std::string_view daemon_sha256,
                                                   std::string_view worker_sha256);
// RTMR3 after one extension of an all-zero register with `extend_digest`.
ByteArray<48> predict_rtmr3(const ByteArray<48>& extend_digest);

// A seal for the given values, with the extend digest and prediction filled in.
WorkloadSeal make_workload_seal(std::string_view dm_verity_root_hash, std::string_view daemon_sha256,
                                std::string_view worker_sha256);

// SHA-256 of a file's contents, read in bounded pieces; the error is the
// operating system's text.
std::expected<ByteArray<32>, std::string> sha256_of_file(const std::string& path);

// Where the kernel's interfaces are found. The defaults are the real ones;
// tests point them at files of their own.
struct Rtmr3Interfaces {
  // RTMR3 files, probed in order; the first that exists is used. Reading one
  // yields the 48-byte register, writing 48 bytes extends it.
  std::vector<std::string> rtmr3_paths = {
      "/sys/devices/virtual/misc/tdx_guest/measurements/rtmr3:sha384",
      "/sys/class/misc/tdx_guest/measurements/rtmr3:sha384",
      "/sys/kernel/config/tsm/rtmr/rtmr3/digest",
  };
  // The running executable.
  std::string self_exe = "/proc/self/exe";
};

// The first RTMR3 path that exists, or none.
std::optional<std::string> probe_rtmr3_abi(const Rtmr3Interfaces& where = {});

// Checks the seal at `seal_path` against itself and the running executable,
// extends RTMR3 with its digest unless RTMR3 already holds the predicted
// value, verifies the result and returns it. Errors are the fixed texts
// ("READ_WORKLOAD_SEAL (...)", "WORKLOAD_SEAL_RTMR3_MISMATCH: ...",
// "SELF_BINARY_HASH_MISMATCH: ...", "RTMR3_KERNEL_ABI_UNAVAILABLE", ...).
std::expected<ByteArray<48>, std::string> extend_tdx_rtmr3_from_seal(const std::string& seal_path,
                                                                     const Rtmr3Interfaces& where = {});

}  // namespace vy
