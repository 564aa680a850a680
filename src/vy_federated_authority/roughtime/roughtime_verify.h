// Verification of one Roughtime answer: root key -> delegation -> signed
// response -> Merkle path to our nonce. Pure: no clock, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "vy_federated_authority/roughtime/roughtime_message.h"

namespace vy {

// Signature contexts, each followed by one zero byte in the signed input.
inline constexpr std::string_view kRoughtimeDelegationContext = "RoughTime v1 delegation signature--";
inline constexpr std::string_view kRoughtimeResponseContext = "RoughTime v1 response signature";

struct RoughtimeVerified {
  uint64_t midp_us = 0;  // microseconds since the Unix epoch
  uint32_t radi_us = 0;  // microseconds
};

// Merkle hashing with full 64-byte SHA-512 outputs.
ByteArray<64> roughtime_leaf_hash(ByteView nonce);
ByteArray<64> roughtime_node_hash(ByteView left, ByteView right);

// The exact byte strings the two signatures cover.
Bytes roughtime_delegation_signed_input(ByteView dele);
Bytes roughtime_response_signed_input(ByteView srep);

// Checks every link in a fixed order; the first failure's text is returned
// (texts of parse_rt_message pass through unchanged).
std::expected<RoughtimeVerified, std::string> verify_roughtime_response(ByteView response,
                                                                        const ByteArray<kRoughtimeNonceLen>& nonce,
                                                                        const ByteArray<32>& root_pubkey);

}  // namespace vy
