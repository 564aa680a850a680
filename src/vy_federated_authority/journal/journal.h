// The journal file: one MAC-chained record per line, verified whole on open,
// appended to durably (write + fsync) one record per call, locked against
// other processes for as long as it is open.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secure.h"
#include "vy_federated_authority/types/federated_error.h"
#include "vy_federated_authority/journal/wal_event.h"

namespace vy {

inline constexpr uint64_t kMaxJournalBytes = 64ull * 1024 * 1024;

class CoordinatorJournal {
 public:
  struct Opened;

  // Opens (creating when absent) and verifies the journal; returns it with the
  // events of records 1..n-1 in file order.
  static std::expected<Opened, FederatedError> open_or_create(const std::string& path,
                                                              const ByteArray<32>& epoch_seal, uint64_t global_cap,
                                                              uint64_t expiry_ns, const ByteArray<32>& lease_key);

  CoordinatorJournal(CoordinatorJournal&& o) noexcept;
  CoordinatorJournal& operator=(CoordinatorJournal&& o) noexcept;
  CoordinatorJournal(const CoordinatorJournal&) = delete;
  CoordinatorJournal& operator=(const CoordinatorJournal&) = delete;
  ~CoordinatorJournal();  // closes the file (releasing the lock); the key is wiped

  // Appends one record and flushes it to stable storage. On failure the tip
  // is unchanged.
  std::expected<void, FederatedError> append(WalEvent event);

  uint64_t next_seq() const { return next_seq_; }
  const ByteArray<32>& head_mac() const { return head_mac_; }

 private:
  CoordinatorJournal() = default;

  Secret<32> wal_key_;
  uint64_t next_seq_ = 0;
  ByteArray<32> head_mac_{};
  int fd_ = -1;
};

struct CoordinatorJournal::Opened {
  CoordinatorJournal journal;
  std::vector<WalEvent> events;
};

}  // namespace vy
