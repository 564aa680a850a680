#include "vy_federated_authority/journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/hex.h"
#include "base/line_reader.h"
#include "base/json.h"
#include "base/os.h"
#include "base/str.h"

namespace vy {
namespace {

FederatedError io_error(int err) { return FederatedError::JournalIo(os_error_text(err)); }
FederatedError corrupted(const char* text) { return FederatedError::JournalCorrupted(text); }

// Journal lines are short: this read size keeps the buffer small while a
// 64 MiB journal takes a few hundred reads.
constexpr size_t kReadChunk = size_t{1} << 18;

// A valid record is at least this long (two MACs in hex, the member names
// and the shortest event), which bounds the number of events a file holds.
constexpr uint64_t kMinRecordBytes = 200;

// Constant-time equality of two 64-character MAC texts, a word at a time:
// the same guarantee as ct_equal (no early exit, no data-dependent branch)
// for the one comparison every record needs.
bool ct_equal_64(const char* a, const char* b) {
  uint64_t diff = 0;
  for (int i = 0; i < 64; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// Asks for huge pages under a large buffer about to be filled front to
// back; where the kernel backs them, a 64 MiB journal's event list takes a
// few page faults instead of thousands. Only a hint: nothing depends on it.
void advise_huge_pages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The configuration record 0 must match when a coordinator opens the file.
struct HeaderConfig {
  uint64_t global_cap;
  uint64_t expiry_ns;
};

// One verification pass over a journal file and what it found. A line's
// error is kept until the whole file has been read, because a missing final
// LF or an oversized file is reported before any line.
struct Scan {
  wal::Header header;            // record 0, once it verified
  std::vector<WalEvent> events;  // records 1.. that verified
  uint64_t records = 0;
  ByteArray<32> head_mac{};
  uint64_t verified_bytes = 0;  // of the records that verified, LFs included
  std::optional<FederatedError> line_error;
  int read_errno = 0;
  uint64_t total = 0;         // bytes read
  bool unterminated = false;  // the file ends without an LF

  // The error an open reports for this file, in its order; none when every
  // byte verified.
  std::optional<FederatedError> error() const {
    if (read_errno != 0) return io_error(read_errno);
    if (total > kMaxJournalBytes) return corrupted("WAL exceeds maximum size");
    if (total == 0 || unterminated) return corrupted("incomplete trailing WAL record (missing newline)");
    return line_error;
  }
};

// Reads the file from its current position to the end and verifies every
// record: each line is parsed in place, its event re-encoded into one reused
// string and MAC'd with the pads hashed once. Memory beyond the events
// returned stays at the read buffer's size. Without `config` only the
// header's version and seal are checked.
Scan scan_records(int fd, uint64_t length, const ByteArray<32>& wal_key, const ByteArray<32>& epoch_seal,
                  std::optional<HeaderConfig> config, std::vector<ByteArray<32>>* macs = nullptr) {
  Scan out;
  const EntryMacer macer(wal_key);
  std::vector<WalEvent>& events = out.events;
  events.reserve(static_cast<size_t>(std::min(length, kMaxJournalBytes) / kMinRecordBytes));
  advise_huge_pages(events.data(), events.capacity() * sizeof(WalEvent));
  std::string canonical;
  std::string prev_scratch, mac_scratch;
  uint64_t expected = 0;
  ByteArray<32> running{};
  char last_mac_hex[64] = {};

  // Checks one line and, only when every check passes, adds it to the state.
  auto verify_line = [&](std::string_view line, bool fast) -> std::expected<void, FederatedError> {
    if (line.empty()) return std::unexpected(corrupted("unexpected empty line in WAL"));

    // Lines as this journal writes them are recognised directly; any other
    // layout goes through the general reader.
    WalRecordView rec;
    WalEvent event;
    if (!fast || !read_canonical_record(line, &rec, &event, &canonical)) {
      std::string error;
      if (!read_wal_record(line, &rec, &event, &prev_scratch, &mac_scratch, &error))
        return std::unexpected(FederatedError::JournalCorrupted("WAL JSON parse: " + error));
      canonical.clear();
      encode_wal_event(event, canonical);
    }
    const uint64_t seq = rec.seq;
    const std::string_view prev_hex = rec.prev_mac_hex, mac_hex = rec.mac_hex;

    if (seq != expected) return std::unexpected(corrupted("WAL sequence gap or reorder"));
    // The usual chain link is the previous line's "mac_hex" text repeated,
    // which that line already proved equal to the running MAC.
    if (prev_hex.size() != 64 || std::memcmp(prev_hex.data(), last_mac_hex, 64) != 0 || expected == 0) {
      auto prev = wal_decode_hex<32>(prev_hex);
      if (!prev) return std::unexpected(std::move(prev.error()));
      if (!ct_equal(*prev, running)) return std::unexpected(corrupted("WAL prev_mac chain break"));
    }

    const ByteArray<32> mac = macer.mac(expected, running, canonical);
    // Usually the stored MAC is our own lower-case spelling of the computed
    // one; comparing the texts then decides without decoding.
    char mac_text[64];
    hex_encode_into(mac, mac_text);
    if (mac_hex.size() != 64 || !ct_equal_64(mac_hex.data(), mac_text)) {
      auto stored = wal_decode_hex<32>(mac_hex);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!ct_equal(*stored, mac)) return std::unexpected(corrupted("WAL HMAC integrity verification failed"));
    }

    if (expected == 0) {
      const auto* header = std::get_if<wal::Header>(&event);
      if (header == nullptr) return std::unexpected(corrupted("WAL missing initial header record"));
      auto seal = wal_decode_hex<32>(header->epoch_seal_hex);
      if (!seal) return std::unexpected(std::move(seal.error()));
      if (header->version != 1 || *seal != epoch_seal ||
          (config && (header->global_cap != config->global_cap || header->expiry_ns != config->expiry_ns)))
        return std::unexpected(corrupted("WAL header does not match coordinator configuration"));
    }
    if (expected == UINT64_MAX) return std::unexpected(corrupted("WAL sequence overflow"));

    if (expected != 0) {
      events.push_back(std::move(event));
    } else {
      out.header = std::move(std::get<wal::Header>(event));
    }
    running = mac;
    if (macs) macs->push_back(mac);
    std::memcpy(last_mac_hex, mac_hex.data(), 64);  // 64 digits: it decoded to 32 bytes
    ++expected;
    out.verified_bytes += line.size() + 1;
    return {};
  };

  // The read stops one byte past the size limit, so an oversized file is
  // known without reading all of it. An unterminated tail is never verified:
  // the missing final LF is reported instead. After a line fails, the rest is
  // read on unverified, for the size and the final byte.
  LineReader in(fd, kMaxJournalBytes + 1, kReadChunk);
  in.set_input_limit(kMaxJournalBytes + 1);
  in.set_wipe_consumed(false);  // records and MACs only, the same bytes as on disk
  std::string_view line;
  for (;;) {
    const LineReader::Status status = in.next(&line);
    if (status == LineReader::Status::kError) out.read_errno = in.error();
    if (status != LineReader::Status::kLine) break;  // the end (nothing else occurs on a regular file)
    if (in.line_unterminated()) {
      out.unterminated = true;
      break;
    }
    if (out.line_error) continue;
    auto ok = verify_line(line, true);
    // The fast path only accepts; what it refuses, the general reader judges.
    if (!ok) ok = verify_line(line, false);
    if (!ok) out.line_error = std::move(ok.error());
  }
  out.total = in.bytes_read();
  out.records = expected;
  out.head_mac = running;
  return out;
}

}  // namespace

std::expected<ByteArray<32>, FederatedError> CoordinatorJournal::head_mac_at(uint64_t wal_seq) const {
  if (wal_seq == 0) return ByteArray<32>{};
  if (wal_seq == next_seq_) return head_mac_;
  if (wal_seq > next_seq_) return std::unexpected(corrupted("WAL has no record at that sequence"));
  // The file was verified whole at open and has only grown since, under the
  // lock this journal holds; the record's own "mac_hex" is read back. pread
  // leaves the offset the appends write at untouched.
  const uint64_t wanted = wal_seq - 1;
  uint64_t line_no = 0;
  uint64_t offset = 0;
  std::string record;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size_t{1} << 16);
  for (;;) {
    const ssize_t r = ::pread(fd_.get(), buf.get(), size_t{1} << 16, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(io_error(errno));
    if (r == 0) return std::unexpected(corrupted("WAL has no record at that sequence"));
    offset += static_cast<uint64_t>(r);
    std::string_view chunk(buf.get(), static_cast<size_t>(r));
    for (size_t start = 0; start < chunk.size();) {
      const size_t lf = chunk.find('\n', start);
      const size_t end = lf == std::string_view::npos ? chunk.size() : lf;
      if (line_no == wanted) record.append(chunk.substr(start, end - start));
      if (lf == std::string_view::npos) break;
      if (line_no == wanted) {
        WalRecordView rec;
        WalEvent event;
        std::string prev_scratch, mac_scratch, error;
        if (!read_wal_record(record, &rec, &event, &prev_scratch, &mac_scratch, &error))
          return std::unexpected(FederatedError::JournalCorrupted("WAL JSON parse: " + error));
        if (rec.seq != wanted) return std::unexpected(corrupted("WAL sequence gap or reorder"));
        return wal_decode_hex<32>(rec.mac_hex);
      }
      ++line_no;
      start = lf + 1;
    }
  }
}

CoordinatorJournal::CoordinatorJournal(CoordinatorJournal&& o) noexcept
    : wal_key_(o.wal_key_),
      next_seq_(o.next_seq_),
      head_mac_(o.head_mac_),
      size_bytes_(o.size_bytes_),
      stats_(o.stats_),
      fd_(std::move(o.fd_)),
      file_(std::move(o.file_)),
      sync_(std::move(o.sync_)) {
  secure_wipe(o.wal_key_.mut().data(), 32);
}

CoordinatorJournal& CoordinatorJournal::operator=(CoordinatorJournal&& o) noexcept {
  if (this != &o) {
    wal_key_ = o.wal_key_;
    next_seq_ = o.next_seq_;
    head_mac_ = o.head_mac_;
    size_bytes_ = o.size_bytes_;
    stats_ = o.stats_;
    fd_ = std::move(o.fd_);
    file_ = std::move(o.file_);
    sync_ = std::move(o.sync_);
    secure_wipe(o.wal_key_.mut().data(), 32);
  }
  return *this;
}

CoordinatorJournal::~CoordinatorJournal() = default;  // closing the file releases the lock

std::expected<CoordinatorJournal::Opened, FederatedError> CoordinatorJournal::open_or_create(
    const std::string& path, const ByteArray<32>& epoch_seal, uint64_t global_cap, uint64_t expiry_ns,
    const ByteArray<32>& lease_key, FileEnv& env) {
  // Only a regular file can be a journal: a device or a pipe (say
  // /dev/stdout) would take the records somewhere they cannot be read back
  // from, or block the open. It is checked before opening, so nothing else
  // is ever opened, and again on what was opened, in case the path changed.
  const auto not_regular = [] { return FederatedError::JournalIo("journal path is not a regular file"); };
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) return std::unexpected(not_regular());

  UniqueFd guard;
  do {
    guard.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  } while (!guard && errno == EINTR);
  if (!guard) return std::unexpected(io_error(errno));
  if (::fstat(guard.get(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  // Regular files ignore O_NONBLOCK; it only kept a FIFO from blocking.
  (void)::fcntl(guard.get(), F_SETFL, ::fcntl(guard.get(), F_GETFL) & ~O_NONBLOCK);

  // The lock lives on this open file description for as long as the journal
  // keeps the descriptor; it is never dropped and retaken.
  int rc;
  do {
    rc = ::flock(guard.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(FederatedError::of(FederatedError::Kind::JournalBusy));

  CoordinatorJournal journal;
  {
    ByteArray<32> key = derive_wal_key(lease_key, epoch_seal);
    journal.wal_key_.mut() = key;
    secure_wipe(key.data(), key.size());
  }

  if (::fstat(guard.get(), &st) != 0) return std::unexpected(io_error(errno));
  const uint64_t length = static_cast<uint64_t>(st.st_size);

  if (length == 0) {
    journal.attach(std::move(guard), env);
    journal.next_seq_ = 0;
    journal.head_mac_.fill(0);
    wal::Header header{1, encode_hex(epoch_seal), global_cap, expiry_ns};
    if (auto r = journal.append(std::move(header)); !r) return std::unexpected(std::move(r.error()));
    if (!existed) {
      // The new file's entry must survive a power loss like its records.
      if (auto dir = sync_parent_directory(path); !dir) return std::unexpected(io_error(dir.error()));
    }
    return Opened{std::move(journal), {}};
  }

  if (length > kMaxJournalBytes) return std::unexpected(corrupted("WAL exceeds maximum size"));

  Scan scan = scan_records(guard.get(), length, journal.wal_key_.get(), epoch_seal, HeaderConfig{global_cap, expiry_ns});
  if (auto e = scan.error()) return std::unexpected(std::move(*e));

  if (::lseek(guard.get(), 0, SEEK_END) < 0) return std::unexpected(io_error(errno));
  journal.attach(std::move(guard), env);
  journal.next_seq_ = scan.records;
  journal.head_mac_ = scan.head_mac;
  journal.sync_->note_durable(scan.records);
  return Opened{std::move(journal), std::move(scan.events)};
}

void CoordinatorJournal::attach(UniqueFd fd, FileEnv& env) {
  fd_ = std::move(fd);
  file_ = env.writable(fd_.get());
  sync_ = std::make_unique<JournalSync>(*file_);
}

void CoordinatorJournal::set_stats(JournalStats* stats) {
  stats_ = stats;
  sync_->set_stats(stats);
  if (stats) {
    struct stat st;
    if (::fstat(fd_.get(), &st) == 0) size_bytes_ = static_cast<uint64_t>(st.st_size);
    stats->size_bytes.store(size_bytes_, std::memory_order_relaxed);
  }
}

std::expected<void, FederatedError> CoordinatorJournal::append(WalEvent event) {
  return write_record(std::move(event), true);
}

std::expected<void, FederatedError> CoordinatorJournal::append_unflushed(WalEvent event) {
  return write_record(std::move(event), false);
}

std::expected<void, FederatedError> CoordinatorJournal::write_record(WalEvent event, bool flush) {
  std::string canonical;
  encode_wal_event(event, canonical);
  const ByteArray<32> mac = compute_entry_mac(wal_key_.get(), next_seq_, head_mac_, canonical);

  std::string record;
  record.reserve(canonical.size() + 192);
  encode_wal_record(next_seq_, head_mac_, canonical, mac, record);

  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(io_error(errno));
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length > kMaxJournalBytes || record.size() > kMaxJournalBytes - length)
    return std::unexpected(FederatedError::JournalIo("WAL byte limit exceeded"));

  if (auto w = file_->append(record); !w) {
    if (w.error() == 0) return std::unexpected(FederatedError::JournalIo("failed to write whole buffer"));
    return std::unexpected(io_error(w.error()));
  }
  size_bytes_ = length + record.size();
  if (stats_) {
    stats_->appends.fetch_add(1, std::memory_order_relaxed);
    stats_->appended_bytes.fetch_add(record.size(), std::memory_order_relaxed);
    stats_->size_bytes.store(size_bytes_, std::memory_order_relaxed);
  }
  if (flush) {
    if (int e = sync_->flush_now(); e != 0) return std::unexpected(io_error(e));
    if (stats_) stats_->records_per_fsync.observe(1);
  }

  if (next_seq_ == UINT64_MAX) return std::unexpected(FederatedError::JournalIo("WAL sequence overflow"));
  head_mac_ = mac;
  ++next_seq_;
  if (flush) {
    sync_->note_durable(next_seq_);
  } else {
    sync_->note_written(next_seq_);
  }
  return {};
}

namespace {

// Opens an existing journal, a regular file, without locking it.
std::expected<UniqueFd, FederatedError> open_regular(const std::string& path, int flags) {
  UniqueFd guard;
  do {
    guard.reset(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK));
  } while (!guard && errno == EINTR);
  if (!guard) return std::unexpected(io_error(errno));
  struct stat st;
  if (::fstat(guard.get(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FederatedError::JournalIo("journal path is not a regular file"));
  (void)::fcntl(guard.get(), F_SETFL, ::fcntl(guard.get(), F_GETFL) & ~O_NONBLOCK);
  return guard;
}

// Opens an existing journal for the tools: a regular file, locked.
std::expected<int, FederatedError> open_locked(const std::string& path, int flags, int lock) {
  auto guard = open_regular(path, flags);
  if (!guard) return std::unexpected(std::move(guard.error()));
  int rc;
  do {
    rc = ::flock(guard->get(), lock | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(FederatedError::of(FederatedError::Kind::JournalBusy));
  return guard->release();
}

// Scans a journal from its start with the seal and key (and, for an open's
// checks, the configuration record 0 must match).
std::expected<Scan, FederatedError> scan_for_tool(int fd, const ByteArray<32>& epoch_seal,
                                                  const ByteArray<32>& lease_key,
                                                  std::optional<HeaderConfig> config = std::nullopt,
                                                  std::vector<ByteArray<32>>* macs = nullptr) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length > kMaxJournalBytes) return std::unexpected(corrupted("WAL exceeds maximum size"));
  Secret<32> wal_key;
  {
    ByteArray<32> key = derive_wal_key(lease_key, epoch_seal);
    wal_key.mut() = key;
    secure_wipe(key.data(), key.size());
  }
  return scan_records(fd, length, wal_key.get(), epoch_seal, config, macs);
}

VerifiedJournal verified(Scan&& scan) {
  return VerifiedJournal{std::move(scan.header), std::move(scan.events), scan.records, scan.head_mac};
}

// Copies the first `length` bytes of `fd` to a new file beside `path`
// (never replacing one) and flushes it. Returns the copy's path.
std::expected<std::string, FederatedError> write_backup(int fd, const std::string& path, uint64_t length) {
  UniqueFd out;
  std::string backup;
  for (int n = 0; n < 100 && !out; ++n) {
    backup = n == 0 ? path + ".torn-backup" : str_cat(path, ".torn-backup.", n);
    do {
      out.reset(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    } while (!out && errno == EINTR);
    if (!out && errno != EEXIST)
      return std::unexpected(FederatedError::JournalIo(str_cat("backup ", backup, ": ", os_error_text(errno))));
  }
  if (!out) return std::unexpected(FederatedError::JournalIo("backup: no free backup file name"));
  auto fail = [&](int err) {
    return std::unexpected(FederatedError::JournalIo(str_cat("backup ", backup, ": ", os_error_text(err))));
  };
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size_t{1} << 16);
  for (uint64_t at = 0; at < length;) {
    ssize_t r = ::pread(fd, buf.get(), static_cast<size_t>(std::min<uint64_t>(length - at, 1 << 16)),
                        static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno);
    if (r == 0) return fail(EIO);  // the file shrank under the lock: not ours to guess about
    if (auto w = write_fully(out.get(), std::string_view(buf.get(), static_cast<size_t>(r))); !w) return fail(w.error());
    at += static_cast<uint64_t>(r);
  }
  if (::fsync(out.get()) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  if (auto dir = sync_parent_directory(backup); !dir) return fail(dir.error());
  return backup;
}

}  // namespace

std::expected<VerifiedJournal, FederatedError> CoordinatorJournal::read_verified(const std::string& path,
                                                                                  const ByteArray<32>& epoch_seal,
                                                                                  const ByteArray<32>& lease_key) {
  auto fd = open_locked(path, O_RDONLY, LOCK_SH);
  if (!fd) return std::unexpected(std::move(fd.error()));
  UniqueFd guard(*fd);
  auto scan = scan_for_tool(guard.get(), epoch_seal, lease_key);
  if (!scan) return std::unexpected(std::move(scan.error()));
  if (auto e = scan->error()) return std::unexpected(std::move(*e));
  return verified(std::move(*scan));
}

std::expected<JournalInspection, FederatedError> CoordinatorJournal::inspect_read_only(
    const std::string& path, const ByteArray<32>& epoch_seal, uint64_t global_cap, uint64_t expiry_ns,
    const ByteArray<32>& lease_key) {
  JournalInspection out;
  // An open would write record 0 into a missing or empty file; its MAC is
  // known without writing it.
  auto as_created = [&] {
    out.created_by_open = true;
    wal::Header header{1, encode_hex(epoch_seal), global_cap, expiry_ns};
    Secret<32> wal_key;
    {
      ByteArray<32> key = derive_wal_key(lease_key, epoch_seal);
      wal_key.mut() = key;
      secure_wipe(key.data(), key.size());
    }
    const ByteArray<32> mac = compute_entry_mac(wal_key.get(), 0, ByteArray<32>{}, encode_wal_event(header));
    out.journal = VerifiedJournal{std::move(header), {}, 1, mac};
    out.head_macs = {mac};
    return out;
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    out.absent = true;
    return as_created();
  }
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error(errno));
  if (st.st_size == 0) return as_created();
  auto scan = scan_for_tool(fd->get(), epoch_seal, lease_key, HeaderConfig{global_cap, expiry_ns}, &out.head_macs);
  if (!scan) return std::unexpected(std::move(scan.error()));
  if (auto e = scan->error()) return std::unexpected(std::move(*e));
  out.journal = verified(std::move(*scan));
  return out;
}

std::expected<TornTailRepair, FederatedError> CoordinatorJournal::truncate_torn_tail(
    const std::string& path, const ByteArray<32>& epoch_seal, const ByteArray<32>& lease_key,
    const std::function<std::expected<void, FederatedError>(const VerifiedJournal&)>& accept) {
  auto fd = open_locked(path, O_RDWR, LOCK_EX);
  if (!fd) return std::unexpected(std::move(fd.error()));
  UniqueFd guard(*fd);
  auto scan = scan_for_tool(guard.get(), epoch_seal, lease_key);
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto damage = scan->error();
  // Only an unterminated last line is a torn record. Damage before it is
  // refused as an open reports it; so is a file with no whole record left.
  const bool torn = damage && scan->read_errno == 0 && scan->total <= kMaxJournalBytes && !scan->line_error &&
                    scan->records > 0;
  if (damage && !torn) return std::unexpected(std::move(scan->line_error ? *scan->line_error : *damage));
  const uint64_t length = scan->total;
  const uint64_t keep = scan->verified_bytes;
  TornTailRepair repair{verified(std::move(*scan)), length - keep, std::nullopt};
  if (auto ok = accept(repair.journal); !ok) return std::unexpected(std::move(ok.error()));
  if (!torn) return repair;

  auto backup = write_backup(guard.get(), path, length);
  if (!backup) return std::unexpected(std::move(backup.error()));
  repair.backup = std::move(*backup);
  int rc;
  do {
    rc = ::ftruncate(guard.get(), static_cast<off_t>(keep));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(io_error(errno));
  if (::fsync(guard.get()) != 0) return std::unexpected(io_error(errno));
  return repair;
}

}  // namespace vy
