// A node admitted by attestation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace vy {

struct EnrolledNode {
  uint64_t node_id = 0;
  // The key bound into the quote's report data; for a P-256 node, the SHA-256
  // of its compressed key.
  ByteArray<32> node_pubkey{};
  std::optional<ByteArray<33>> p256_verifying_key;
  ByteArray<8> td_attributes{};
  ByteArray<48> mrtd{};
  std::array<ByteArray<48>, 4> rtmrs{};
  ByteArray<6> fmspc{};
  std::string tcb_status;
  std::string tdx_module_status;
  std::string qe_identity_status;
  uint64_t enrolled_at_unix_secs = 0;

  bool operator==(const EnrolledNode&) const = default;
};

}  // namespace vy
