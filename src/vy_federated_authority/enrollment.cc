/*
 * Creates enrollment challenges, either a MAC over a fresh sequence number or the epoch seal
 * itself. Both paths work inside `locked`, journal the challenge first, and touch the counter or
 * the pending map only after that succeeded.
 */
#include "base/hex.h"
#include "vy_federated_authority/authenticators.h"
#include "vy_federated_authority/authority.h"

namespace vy {

using K = FederatedError::Kind;

FedResult<ByteArray<32>> FederatedEpochAuthority::issue_enrollment_challenge(uint64_t node_id) {
  if (!tdx_policy_) return std::unexpected(FederatedError::of(K::InvalidConfiguration));
  return locked([&](FederatedState& s) -> FedResult<ByteArray<32>> {
    uint64_t seq = s.next_challenge_seq;
    // At the maximum, seq + 1 would wrap to 0 and sequence numbers would repeat.
    if (seq == UINT64_MAX)
      return std::unexpected(FederatedError::Accounting(accounting::Error::ArithmeticOverflow));
    ByteArray<32> challenge = challenge_mac(lease_key_.get(), epoch_seal_, node_id, seq);
    // Records the next number, not the one used: a challenge made with 7 stores 8.
    auto r = persist(s, wal::ChallengeIssued{node_id, encode_hex_32(challenge), seq + 1});
    if (!r) return std::unexpected(std::move(r.error()));
    s.next_challenge_seq = seq + 1;
    s.pending_challenges.insert_or_assign(node_id, challenge);
    return challenge;
  });
}

FedResult<ByteArray<32>> FederatedEpochAuthority::stage_epoch_seal_challenge(uint64_t node_id) {
  if (!tdx_policy_) return std::unexpected(FederatedError::of(K::InvalidConfiguration));
  return locked([&](FederatedState& s) -> FedResult<ByteArray<32>> {
    // Staging uses up no sequence number, so the record carries the counter unchanged.
    auto r = persist(s, wal::ChallengeIssued{node_id, encode_hex_32(epoch_seal_), s.next_challenge_seq});
    if (!r) return std::unexpected(std::move(r.error()));
    s.pending_challenges.insert_or_assign(node_id, epoch_seal_);
    return epoch_seal_;
  });
}

}  // namespace vy
