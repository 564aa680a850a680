// Enrollment challenges issued and not yet consumed. Anyone may ask for a
// challenge, so they live in memory only and are bounded: one per node id,
// at most kMaxPendingChallenges in all, the oldest evicted first. Nothing of
// them reaches the journal, and a restart forgets them: the node asks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/bytes.h"

namespace vy {

inline constexpr size_t kMaxPendingChallenges = 65536;

class PendingChallenges {
 public:
  // The node's challenge becomes `challenge`, the newest of all, replacing
  // the node's earlier one; at the bound, the oldest other is evicted.
  void put(uint64_t node_id, const ByteArray<32>& challenge);
  // Removes the node's challenge and returns it.
  std::optional<ByteArray<32>> take(uint64_t node_id);
  const ByteArray<32>* find(uint64_t node_id) const;
  size_t size() const { return by_node_.size(); }

 private:
  struct Entry {
    ByteArray<32> challenge;
    uint64_t age;  // issue order, oldest lowest
  };
  std::unordered_map<uint64_t, Entry> by_node_;
  std::map<uint64_t, uint64_t> by_age_;  // issue order -> node id
  uint64_t next_age_ = 0;
};

}  // namespace vy
