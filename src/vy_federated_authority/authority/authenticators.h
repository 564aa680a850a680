// MACs, key derivation and commitments that bind everything the authority
// hands out or accepts to its epoch. Every MAC'd input starts with a label
// that includes its terminating zero byte; integers are 8 bytes little-endian.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "vy_v2_accounting/ledger.h"

namespace vy {

// Labels with their zero byte (the sizes include it).
inline constexpr std::string_view kLeaseLabel{"vy-fed/lease/v1\0", 16};
inline constexpr std::string_view kReportLabel{"vy-fed/report/v1\0", 17};
inline constexpr std::string_view kNodeReportKeyLabel{"vy-fed/node-report-key/v1\0", 26};
inline constexpr std::string_view kChallengeLabel{"vy-fed/tdx-challenge/v1\0", 24};

// HMAC-SHA256(key, label || parts...).
ByteArray<32> compute_mac(const ByteArray<32>& key, std::string_view label, std::initializer_list<ByteView> parts);
// Recomputes the MAC and compares all 32 bytes in constant time.
bool verify_mac(const ByteArray<32>& key, std::string_view label, ByteView message, const ByteArray<32>& expected);

ByteArray<32> derive_node_report_key(const ByteArray<32>& lease_key, const ByteArray<32>& epoch_seal,
                                     uint64_t node_id);
ByteArray<32> p256_pubkey_commitment(const ByteArray<33>& compressed_key);
std::string encode_hex_32(const ByteArray<32>& bytes);

// The 64-byte lease message and 96-byte report message (after their labels).
ByteArray<64> lease_message(const ByteArray<32>& epoch_seal, uint64_t lease_id, uint64_t node_id, uint64_t lease_cap,
                            uint64_t expiry_ns);
ByteArray<96> report_message(const ByteArray<32>& epoch_seal, uint64_t lease_id, uint64_t node_id,
                             uint64_t lease_cap, const accounting::NodeBalances& b);
// The challenge's MAC input ends with the issuing authority's instance
// nonce: the sequence number restarts with the process, the nonce does not
// repeat.
ByteArray<32> challenge_mac(const ByteArray<32>& lease_key, const ByteArray<32>& epoch_seal, uint64_t node_id,
                            uint64_t seq, const ByteArray<32>& instance_nonce);

}  // namespace vy
