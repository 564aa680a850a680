/*
 * Computes the HMACs, derived keys and fixed byte layouts that tie leases, terminal reports and
 * challenges to one epoch. A message builder lays out the fields, then compute_mac or verify_mac
 * hashes the label followed by those bytes. Signer and verifier must use the same label, field
 * order and widths, or the MACs differ.
 */
#include "vy_federated_authority/authority/authenticators.h"

#include "base/byte_writer.h"
#include "base/hash.h"
#include "base/hex.h"
#include "base/secure.h"

namespace vy {

ByteArray<32> compute_mac(const ByteArray<32>& key, std::string_view label, std::initializer_list<ByteView> parts) {
  return hmac_sha256_labeled(key, label, parts);
}

bool verify_mac(const ByteArray<32>& key, std::string_view label, ByteView message, const ByteArray<32>& expected) {
  // The message comes as one view where compute_mac takes parts; the HMAC covers the concatenated
  // bytes, so both agree on equal content.
  ByteArray<32> actual = hmac_sha256(key, {as_bytes(label), message});
  return ct_equal(actual, expected);
}

ByteArray<32> derive_node_report_key(const ByteArray<32>& lease_key, const ByteArray<32>& epoch_seal,
                                     uint64_t node_id) {
  return hmac_sha256(lease_key, {as_bytes(kNodeReportKeyLabel), epoch_seal, u64_le(node_id)});
}

ByteArray<32> p256_pubkey_commitment(const ByteArray<33>& compressed_key) { return sha256(compressed_key); }

std::string encode_hex_32(const ByteArray<32>& bytes) { return encode_hex(bytes); }

ByteArray<64> lease_message(const ByteArray<32>& epoch_seal, uint64_t lease_id, uint64_t node_id, uint64_t lease_cap,
                            uint64_t expiry_ns) {
  ByteArray<64> m;
  // Fills the array exactly: 32 bytes of seal plus four 8-byte integers make 64.
  ByteWriter(m).array(epoch_seal).u64_le(lease_id).u64_le(node_id).u64_le(lease_cap).u64_le(expiry_ns);
  return m;
}

ByteArray<96> report_message(const ByteArray<32>& epoch_seal, uint64_t lease_id, uint64_t node_id,
                             uint64_t lease_cap, const accounting::NodeBalances& b) {
  ByteArray<96> m;
  // The seal and eight 8-byte integers, five of them balances, make 32 + 64 = 96 bytes.
  ByteWriter(m)
      .array(epoch_seal)
      .u64_le(lease_id)
      .u64_le(node_id)
      .u64_le(lease_cap)
      .u64_le(b.available)
      .u64_le(b.reserved)
      .u64_le(b.armed)
      .u64_le(b.spent)
      .u64_le(b.retained_indeterminate);
  return m;
}

ByteArray<32> challenge_mac(const ByteArray<32>& lease_key, const ByteArray<32>& epoch_seal, uint64_t node_id,
                            uint64_t seq, const ByteArray<32>& instance_nonce) {
  return hmac_sha256(lease_key,
                     {as_bytes(kChallengeLabel), epoch_seal, u64_le(node_id), u64_le(seq), instance_nonce});
}

}  // namespace vy
