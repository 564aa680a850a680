// An emulation of the kernel's configfs-tsm report directory, mounted as a
// small FUSE file system on a fresh temporary directory, for tests of report
// capture.
//
// Like the kernel: `mkdir` of an entry makes its attribute files ("inblob",
// "outblob", "auxblob", "generation", "provider") exist at once; "inblob"
// takes at most 64 bytes and commits them when the file is closed, bumping
// the entry's "generation"; reading "outblob" makes a quote over the
// committed bytes; `rmdir` drops the entry with its attributes. Knobs inject
// faults a real provider or a concurrent writer could cause.
//
// Needs /dev/fuse and the right to mount: `start` reports why it could not,
// and callers skip with that text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include "base/bytes.h"

struct fuse;

namespace vy::testing {

// A FUSE file system mounted on a fresh temporary directory, its loop on a
// thread; unmounted and removed on destruction.
struct FuseMount {
  FuseMount() = default;
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  std::string dir;
  struct fuse* fuse = nullptr;
  std::thread loop;
};

using QuoteFn = std::function<Bytes(const ByteArray<64>& report_data)>;

struct FakeConfigfsOptions {
  // Makes the outblob for the entry's committed inblob (64 bytes). Default:
  // "FAKE-TDX-QUOTE" followed by the report data.
  QuoteFn quote;
  std::string provider = "tdx_guest\n";
  // Contents of every entry's "auxblob"; nullopt: entries have no such file
  // (what the TDX provider does).
  std::optional<Bytes> auxblob = Bytes{'a', 'u', 'x'};
  // An entry's generation counter before its first inblob write.
  uint64_t initial_generation = 0;
  // Right after an outblob is produced, another writer commits different
  // bytes to the same entry's inblob.
  bool concurrent_writer = false;
  // Texts served by an entry's first reads of "generation", in order, in
  // place of the counter; later reads show the counter again.
  std::vector<std::string> generation_texts;
  // Outblob cut or zero-padded to exactly this length.
  std::optional<size_t> outblob_length;
  // Errors (errno values) for entry creation and for reading "outblob".
  int mkdir_errno = 0;
  int outblob_errno = 0;
};

class FakeConfigfs {
 public:
  static std::expected<std::unique_ptr<FakeConfigfs>, std::string> start(FakeConfigfsOptions options = {});
  ~FakeConfigfs();
  FakeConfigfs(const FakeConfigfs&) = delete;
  FakeConfigfs& operator=(const FakeConfigfs&) = delete;

  // The mount point: the report directory to capture against.
  const std::string& report_dir() const;
  // Knobs may change between captures.
  void set_options(FakeConfigfsOptions options);

  // Names of the entries that exist now, sorted.
  std::vector<std::string> live_entries() const;
  // Every entry ever created, in creation order.
  std::vector<std::string> created_entries() const;
  // Committed inblob writes over all entries (the concurrent writer's included).
  uint64_t inblob_commits() const;

  struct Impl;

 private:
  explicit FakeConfigfs(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An emulation of a TDX RTMR file, the kernel's measurement-register
// interface: reading gives the register's 48 bytes; each write of exactly 48
// bytes at offset 0 extends it, R = SHA-384(R || X). Mounted like
// FakeConfigfs; `path()` is the register file.
class FakeRtmr {
 public:
  static std::expected<std::unique_ptr<FakeRtmr>, std::string> start(const ByteArray<48>& initial);
  ~FakeRtmr();
  FakeRtmr(const FakeRtmr&) = delete;
  FakeRtmr& operator=(const FakeRtmr&) = delete;

  std::string path() const;
  ByteArray<48> value() const;
  // Every write, in order (refused ones included).
  std::vector<Bytes> writes() const;

  struct Impl;

 private:
  explicit FakeRtmr(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The default quote: "FAKE-TDX-QUOTE" followed by the report data.
Bytes fake_quote(const ByteArray<64>& report_data);

}  // namespace vy::testing
