/*
 * Two maps hold the same entries, one keyed by node and one by age, so a change to one must be
 * matched in the other; the oldest entry is then simply the first of `by_age_`.
 */
#include "vy_federated_authority/authority/pending_challenges.h"

namespace vy {

void PendingChallenges::put(uint64_t node_id, const ByteArray<32>& challenge) {
  auto [it, inserted] = by_node_.try_emplace(node_id, Entry{challenge, next_age_});
  if (!inserted) {
    // Uses the old age, so it must run before the entry is overwritten.
    by_age_.erase(it->second.age);
    it->second = Entry{challenge, next_age_};
  }
  by_age_.emplace(next_age_++, node_id);
  if (by_node_.size() > kMaxPendingChallenges) {
    auto oldest = by_age_.begin();
    by_node_.erase(oldest->second);
    by_age_.erase(oldest);
  }
}

std::optional<ByteArray<32>> PendingChallenges::take(uint64_t node_id) {
  auto it = by_node_.find(node_id);
  if (it == by_node_.end()) return std::nullopt;
  const ByteArray<32> challenge = it->second.challenge;
  by_age_.erase(it->second.age);
  by_node_.erase(it);
  return challenge;
}

const ByteArray<32>* PendingChallenges::find(uint64_t node_id) const {
  auto it = by_node_.find(node_id);
  return it == by_node_.end() ? nullptr : &it->second.challenge;
}

}  // namespace vy
