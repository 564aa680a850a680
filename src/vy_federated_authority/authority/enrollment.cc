// Enrollment challenges and attested enrollment of nodes.
#include "base/p256.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/authority.h"
#include "vy_federated_authority/authority/tdx_policy.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy {

using K = FederatedError::Kind;

FedResult<ByteArray<32>> FederatedEpochAuthority::issue_enrollment_challenge(uint64_t node_id) {
  if (!tdx_policy_) return std::unexpected(FederatedError::of(K::InvalidConfiguration));
  return locked([&](FederatedState& s) -> FedResult<ByteArray<32>> {
    uint64_t seq = s.next_challenge_seq;
    if (seq == UINT64_MAX)
      return std::unexpected(FederatedError::Accounting(accounting::Error::ArithmeticOverflow));
    ByteArray<32> challenge = challenge_mac(lease_key_.get(), epoch_seal_, node_id, seq, instance_nonce_);
    s.next_challenge_seq = seq + 1;
    s.pending_challenges.put(node_id, challenge);
    return challenge;
  });
}

FedResult<ByteArray<32>> FederatedEpochAuthority::stage_epoch_seal_challenge(uint64_t node_id) {
  if (!tdx_policy_) return std::unexpected(FederatedError::of(K::InvalidConfiguration));
  return locked([&](FederatedState& s) -> FedResult<ByteArray<32>> {
    s.pending_challenges.put(node_id, epoch_seal_);
    return epoch_seal_;
  });
}

// ---- enrollment ----


FedResult<EnrolledNode> FederatedEpochAuthority::enroll_attested_node(uint64_t node_id,
                                                                      const ByteArray<32>& node_pubkey,
                                                                      ByteView quote, uint64_t now_unix_secs) {
  return count_enrollment(enroll_inner(node_id, node_pubkey, std::nullopt, quote, now_unix_secs));
}

FedResult<EnrolledNode> FederatedEpochAuthority::count_enrollment(FedResult<EnrolledNode> result) const {
  if (!stats_) return result;
  if (result) {
    stats_->enrollments_accepted.fetch_add(1, std::memory_order_relaxed);
  } else {
    stats_->enrollments_refused[static_cast<size_t>(result.error().kind)].fetch_add(1, std::memory_order_relaxed);
  }
  return result;
}

FedResult<EnrolledNode> FederatedEpochAuthority::enroll_attested_node_p256(uint64_t node_id,
                                                                           const ByteArray<33>& p256_key,
                                                                           ByteView quote, uint64_t now_unix_secs,
                                                                           AuthorityReading* reading) {
  // The key is checked before anything else, so a bad key leaves the
  // pending challenge in place.
  if (!p256::PublicKey::from_compressed(p256_key))
    return count_enrollment(std::unexpected(FederatedError::of(K::InvalidNodePublicKey)));
  return count_enrollment(enroll_inner(node_id, p256_pubkey_commitment(p256_key), p256_key, quote, now_unix_secs, reading));
}

FedResult<EnrolledNode> FederatedEpochAuthority::enroll_inner(uint64_t node_id, const ByteArray<32>& node_pubkey,
                                                              const std::optional<ByteArray<33>>& p256_key,
                                                              ByteView quote, uint64_t now_unix_secs,
                                                              AuthorityReading* reading) {
  if (!tdx_policy_) return std::unexpected(FederatedError::of(K::InvalidConfiguration));
  // Consumed in memory only: an attempt that fails costs no journal space.
  auto challenge = locked([&](FederatedState& s) -> FedResult<ByteArray<32>> {
    auto c = s.pending_challenges.take(node_id);
    if (!c) return std::unexpected(FederatedError::of(K::NoPendingChallenge));
    return *c;
  });
  if (!challenge) return std::unexpected(std::move(challenge.error()));

  // From here the challenge is spent whatever happens: a node whose quote
  // fails needs a new one. Verification runs without the lock.
  ByteArray<64> report_data = build_report_data(*challenge, node_pubkey);
  auto verified = admit_tdx_quote(*tdx_policy_, quote, report_data, now_unix_secs);
  if (!verified) return std::unexpected(std::move(verified.error()));
  const VerifiedTdxQuote& q = verified->quote;

  EnrolledNode node;
  node.node_id = node_id;
  node.node_pubkey = node_pubkey;
  node.p256_verifying_key = p256_key;
  node.td_attributes = u64_le(q.td_attributes);  // the quote's 8 bytes, as stored there
  node.mrtd = q.mrtd;
  node.rtmrs = q.rtmr;
  node.fmspc = verified->fmspc;
  node.tcb_status = verified->tcb_status;
  node.tdx_module_status = verified->tdx_module_status;
  node.qe_identity_status = verified->qe_identity_status;
  node.enrolled_at_unix_secs = now_unix_secs;

  // The consumption is journaled with the enrollment it allowed, the two
  // records a successful enrollment has always left; replayed, it also
  // retires a challenge that a journal of an earlier version still holds.
  return locked([&](FederatedState& s) -> FedResult<EnrolledNode> {
    auto r = persist(s, wal::ChallengeConsumed{node_id});
    if (r) r = persist(s, wal::NodeEnrolled{to_wal_enrolled_node(node)});
    if (!r) return std::unexpected(std::move(r.error()));
    s.enrolled_nodes.insert_or_assign(node_id, node);
    return node;
  }, reading);
}

}  // namespace vy
