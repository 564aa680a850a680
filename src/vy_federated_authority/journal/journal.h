// The journal file: one MAC-chained record per line, verified whole on open,
// appended to durably (write + fsync), locked against other processes for as
// long as it is open. Records are written one per call; the flush is either
// done by each call or shared between concurrent writers (JournalSync).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/secure.h"
#include "base/writable_file.h"
#include "vy_federated_authority/types/federated_error.h"
#include "vy_federated_authority/journal/journal_sync.h"
#include "vy_federated_authority/journal/wal_event.h"

namespace vy {

inline constexpr uint64_t kMaxJournalBytes = 64ull * 1024 * 1024;

// A journal file read and verified without being changed.
struct VerifiedJournal {
  wal::Header header;           // record 0
  std::vector<WalEvent> events;  // records 1..n-1, in file order
  uint64_t next_seq = 0;         // n, the number of records
  ByteArray<32> head_mac{};      // MAC of record n-1
};

// The outcome of removing a torn last record.
struct TornTailRepair {
  VerifiedJournal journal;           // what the file holds afterwards
  uint64_t removed_bytes = 0;        // 0 when there was nothing to remove
  std::optional<std::string> backup;  // the copy of the file as it was, when something was removed
};

// A journal as an open would leave it, read without changing or locking it.
struct JournalInspection {
  bool absent = false;           // no file: an open creates one
  bool created_by_open = false;  // missing or empty: an open writes record 0, described here
  VerifiedJournal journal;
  std::vector<ByteArray<32>> head_macs;  // head_macs[i]: the MAC of record i
};

class CoordinatorJournal {
 public:
  struct Opened;

  // For the operator's tools. Both read the file under a lock (JournalBusy
  // while a coordinator holds it) and check it exactly as an open does, in
  // the same order and with the same errors, except that the header's cap
  // and expiry are taken from the header instead of being compared with a
  // configuration. Neither creates a missing file.
  static std::expected<VerifiedJournal, FederatedError> read_verified(const std::string& path,
                                                                      const ByteArray<32>& epoch_seal,
                                                                      const ByteArray<32>& lease_key);
  // For a configuration check: the journal verified with exactly an open's
  // checks and errors (record 0 compared with the configuration), but opened
  // read-only and without the lock, so it runs beside a coordinator that
  // holds the file; a record that coordinator is appending at that moment
  // can then be seen unterminated. A missing or empty file is neither
  // created nor written: the result is the header record an open would
  // write into it.
  static std::expected<JournalInspection, FederatedError> inspect_read_only(const std::string& path,
                                                                            const ByteArray<32>& epoch_seal,
                                                                            uint64_t global_cap, uint64_t expiry_ns,
                                                                            const ByteArray<32>& lease_key);
  // Removes an unterminated last line (a record whose append never
  // completed) when every record before it verifies and `accept` agrees with
  // what would remain; the whole file is first copied to a new file beside
  // it. Any other damage is refused with the error an open reports for it; a
  // journal without damage is left as it is.
  static std::expected<TornTailRepair, FederatedError> truncate_torn_tail(
      const std::string& path, const ByteArray<32>& epoch_seal, const ByteArray<32>& lease_key,
      const std::function<std::expected<void, FederatedError>(const VerifiedJournal&)>& accept);

  // Opens (creating when absent) and verifies the journal; returns it with the
  // events of records 1..n-1 in file order. Records are written and flushed
  // through a file from `env`, which outlives the journal.
  static std::expected<Opened, FederatedError> open_or_create(const std::string& path,
                                                              const ByteArray<32>& epoch_seal, uint64_t global_cap,
                                                              uint64_t expiry_ns, const ByteArray<32>& lease_key,
                                                              FileEnv& env = FileEnv::standard());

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

  // Appends and flushes are reported there from now on (null: nowhere);
  // `stats` outlives the journal.
  void set_stats(JournalStats* stats);

  uint64_t next_seq() const { return next_seq_; }
  const ByteArray<32>& head_mac() const { return head_mac_; }
  // The head MAC the journal had when it held `wal_seq` records: the MAC of
  // record wal_seq - 1, read back from the file (zeros for 0). For start-up
  // checks against a witness's older tip; the file is read from the start.
  // Errors: JournalCorrupted when there is no such record, JournalIo.
  std::expected<ByteArray<32>, FederatedError> head_mac_at(uint64_t wal_seq) const;

 private:
  CoordinatorJournal() = default;
  // Takes the open, locked file and writes through `env` from now on.
  void attach(UniqueFd fd, FileEnv& env);
  std::expected<void, FederatedError> write_record(WalEvent event, bool flush);

  Secret<32> wal_key_;
  uint64_t next_seq_ = 0;
  ByteArray<32> head_mac_{};
  uint64_t size_bytes_ = 0;  // the file's length after the last append
  JournalStats* stats_ = nullptr;
  UniqueFd fd_;
  // Both on the heap: their addresses outlive moves of the journal.
  std::unique_ptr<WritableFile> file_;  // writes and flushes fd_
  std::unique_ptr<JournalSync> sync_;
};

struct CoordinatorJournal::Opened {
  CoordinatorJournal journal;
  std::vector<WalEvent> events;
};

}  // namespace vy
