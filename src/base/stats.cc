/*
 * Counts events with atomics so that writers never wait for each other. Histogram buckets hold
 * separate counts, which a snapshot sums into running totals. In the code table a slot's key is
 * written once, between claiming and publishing the slot, and afterwards only its count changes.
 * error_code_of() cuts an error text down to a code short enough to serve as such a key.
 */
#include "base/stats.h"

#include <algorithm>
#include <map>
#include <utility>

namespace vy {

AtomicHistogram::AtomicHistogram(std::initializer_list<uint64_t> upper_bounds)
    : bounds_(upper_bounds), buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void AtomicHistogram::observe(uint64_t value) {
  // Finds the first bound not below the value, so the bounds must ascend. With bounds 10 and 20, a
  // value of 10 goes to bucket 0, 11 to bucket 1 and 21 to the extra bucket 2.
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

AtomicHistogram::Snapshot AtomicHistogram::snapshot() const {
  Snapshot s;
  s.upper_bounds = bounds_;
  s.cumulative.reserve(bounds_.size());
  uint64_t running = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Built from the bucket loads rather than a counter of its own, so it cannot fall below the last
  // cumulative value.
  s.count = running + buckets_[bounds_.size()].load(std::memory_order_relaxed);
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

namespace {

uint64_t key_hash(uint32_t group, std::string_view code) {
  uint64_t h = 1469598103934665603ull ^ group;
  for (char c : code) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

CodeCounters::CodeCounters(uint32_t groups, size_t capacity)
    : groups_(std::max<uint32_t>(groups, 1)),
      capacity_(std::max<size_t>(capacity, 1)),
      slots_(std::make_unique<Slot[]>(capacity_)),
      overflow_(std::make_unique<std::atomic<uint64_t>[]>(groups_)) {}

void CodeCounters::add(uint32_t group, std::string_view code, uint64_t n) {
  // The constructor forces at least one group and one slot, so this subtraction cannot wrap and
  // the modulo below never divides by zero.
  group = std::min(group, groups_ - 1);
  code = code.substr(0, kMaxCodeBytes);
  const uint64_t h = key_hash(group, code);
  // Slots are never freed, so the first free slot on the probe path proves that the key is not
  // stored further along it.
  for (size_t probe = 0; probe < capacity_; ++probe) {
    Slot& slot = slots_[(h + probe) % capacity_];
    uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == 0) {
      if (slot.state.compare_exchange_strong(state, 1, std::memory_order_acquire)) {
        slot.group = group;
        slot.hash = h;
        slot.length = static_cast<uint8_t>(code.size());
        std::copy(code.begin(), code.end(), slot.code);
        slot.count.store(n, std::memory_order_relaxed);
        // Publishes the key fields: a thread that reads 2 with acquire sees them complete and can
        // compare them without a lock.
        slot.state.store(2, std::memory_order_release);
        return;
      }
      // Lost the race for this slot; `state` now holds what the winner set.
    }
    // A slot still being filled is passed over: its key may be this one, in
    // which case the key gets a second slot, merged again by snapshot().
    if (state == 2 && slot.hash == h && slot.group == group &&
        std::string_view(slot.code, slot.length) == code) {
      slot.count.fetch_add(n, std::memory_order_relaxed);
      return;
    }
  }
  overflow_[group].fetch_add(n, std::memory_order_relaxed);
}

std::vector<CodeCounters::Entry> CodeCounters::snapshot() const {
  std::map<std::pair<uint32_t, std::string>, uint64_t> merged;
  for (size_t i = 0; i < capacity_; ++i) {
    const Slot& slot = slots_[i];
    if (slot.state.load(std::memory_order_acquire) != 2) continue;
    merged[{slot.group, std::string(slot.code, slot.length)}] += slot.count.load(std::memory_order_relaxed);
  }
  for (uint32_t g = 0; g < groups_; ++g) {
    // A real code named "other" in the same group is added into this entry.
    if (uint64_t n = overflow_[g].load(std::memory_order_relaxed)) merged[{g, "other"}] += n;
  }
  std::vector<Entry> out;
  out.reserve(merged.size());
  for (auto& [key, count] : merged) out.push_back(Entry{key.first, key.second, count});
  return out;
}

namespace {

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string error_code_of(std::string_view text) {
  std::string code;
  // Spaces join words only when the text starts in lower case: "bad key: x" gives "bad_key", while
  // "BAD key" stops at the space and gives "BAD".
  const bool phrase = !text.empty() && text[0] >= 'a' && text[0] <= 'z';
  for (char c : text) {
    if (code.size() == CodeCounters::kMaxCodeBytes) break;
    if (is_code_char(c)) {
      code.push_back(c);
    } else if (phrase && c == ' ' && !code.empty() && code.back() != '_') {
      code.push_back('_');
    } else {
      break;
    }
  }
  while (!code.empty() && code.back() == '_') code.pop_back();
  if (code.empty()) return "unknown";
  return code;
}

}  // namespace vy
