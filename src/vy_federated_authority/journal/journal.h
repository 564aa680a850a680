// The journal file: one MAC-chained record per line, verified whole on open,
// appended to durably (write + fsync), locked against other processes for as
// long as it is open. Records are written one per call; the flush is either
// done by each call or shared between concurrent writers (JournalSync).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/secure.h"
#include "vy_federated_authority/types/federated_error.h"
#include "vy_federated_authority/journal/journal_sync.h"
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
  // Appends one record without flushing it: the tip moves on once the record
  // is written, and `sync().wait_durable(next_seq())` makes it durable. The
  // bytes written are exactly those of `append`. On failure the tip is
  // unchanged.
  std::expected<void, FederatedError> append_unflushed(WalEvent event);

  // The shared flush of this journal's file; safe to use from any thread
  // while the journal lives, without the lock that guards the appends.
  JournalSync& sync() const { return *sync_; }

  uint64_t next_seq() const { return next_seq_; }
  const ByteArray<32>& head_mac() const { return head_mac_; }

 private:
  CoordinatorJournal() = default;
  std::expected<void, FederatedError> write_record(WalEvent event, bool flush);

  Secret<32> wal_key_;
  uint64_t next_seq_ = 0;
  ByteArray<32> head_mac_{};
  int fd_ = -1;
  std::unique_ptr<JournalSync> sync_;  // on the heap: its address outlives moves of the journal
};

struct CoordinatorJournal::Opened {
  CoordinatorJournal journal;
  std::vector<WalEvent> events;
};

}  // namespace vy
