// The witness's durable record: the state file (read, encoded, written
// durably) and the one lock under which tip requests see and change it. The
// rules that decide what may change live in witness_rules.cc.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vy::quorum {

// The tip record.
struct WitnessInner {
  std::string state_path;
  uint64_t highest_wal_seq = 0;
  ByteArray<32> head_mac{};
  // Absent until the first accepted advance binds the witness to an epoch.
  std::optional<ByteArray<32>> epoch_seal;
  // The coordinator key pinned on first use, when no keys were configured;
  // absent until then (and always, with configured keys).
  std::optional<ByteArray<33>> coordinator_pubkey;
};

// Reads the state file, or gives a fresh record when there is none. Errors:
// "read witness state: {}", "parse witness state: {}", and the hex texts.
std::expected<WitnessInner, std::string> load_or_new(const std::string& state_path);

// The state file's text read back (no path set). A file without the fourth
// member "coordinator_pubkey_hex" has no pin. Errors: "parse witness state:
// {}", and the hex texts.
std::expected<WitnessInner, std::string> parse_witness_state(std::string_view text);

// The state file's bytes: two-space indented, no trailing newline; the pin,
// when there is one, as a fourth member.
std::string encode_witness_state(const ByteArray<32>& epoch_seal, uint64_t highest_wal_seq,
                                 const ByteArray<32>& head_mac,
                                 const std::optional<ByteArray<33>>& coordinator_pubkey = std::nullopt);

// The temporary file persist_atomic writes before renaming: the state path
// with its extension replaced by "tmp", or, when that is the state path
// itself, the state path with ".tmp" appended.
std::string witness_temp_path(const std::string& state_path);

// Writes the record durably (write_file_durably): temporary file, fsync,
// rename over the state path, fsync of the directory. Errors: "open tmp
// witness state: {}", "write tmp: {}", "fsync tmp: {}", "rename witness
// state: {}", "fsync witness state dir: {}".
std::expected<void, std::string> persist_atomic(const WitnessInner& inner, const ByteArray<32>& epoch_seal);

// The record behind its lock. Memory follows the disk: a record replaces the
// held one only once it is stored, so nothing is ever acknowledged on the
// strength of a write that failed.
class WitnessStore {
 public:
  explicit WitnessStore(WitnessInner record) : record_(std::move(record)) {}

  // The record held for one request: the lock is kept until this goes away.
  class Locked {
   public:
    const WitnessInner& record() const { return store_->record_; }
    // Stores `next` (which must be bound) durably, then holds it; on a
    // failed write the held record is unchanged and the error is
    // persist_atomic's.
    std::expected<void, std::string> replace(WitnessInner next);

   private:
    friend class WitnessStore;
    explicit Locked(WitnessStore* store) : store_(store), lock_(store->mu_) {}
    WitnessStore* store_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(this); }
  // A copy taken under the lock.
  WitnessInner snapshot() {
    std::lock_guard lock(mu_);
    return record_;
  }

 private:
  std::mutex mu_;
  WitnessInner record_;
};

}  // namespace vy::quorum
