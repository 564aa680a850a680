/*
 * Serves two in-memory file systems through FUSE: a configfs-like report directory, where 64 bytes
 * written to an entry come back as a quote, and a single 48-byte register file that each accepted
 * write extends with SHA-384. Each start() fills an Impl, mounts it on a temporary directory and
 * runs the FUSE loop on its own thread; callbacks get the Impl back as private_data. A report goes
 * mkdir, write inblob, close, read outblob, with generation moving on each commit. Callbacks and
 * test accessors share the changing state under Impl's mutex. Without libfuse3, start() returns an
 * error.
 */
#include "support/fake_configfs.h"

#include <sys/mount.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/str.h"

#ifdef VY_HAVE_FUSE3
// Must precede fuse.h, which selects its API by this value.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#endif

namespace vy::testing {

// The 14-byte tag comes first and the report data starts at offset 14, giving 78 bytes; the tag's
// terminating NUL is not copied.
Bytes fake_quote(const ByteArray<64>& report_data) {
  static constexpr std::string_view kTag = "FAKE-TDX-QUOTE";
  Bytes out(kTag.size() + report_data.size());
  std::memcpy(out.data(), kTag.data(), kTag.size());
  std::memcpy(out.data() + kTag.size(), report_data.data(), report_data.size());
  return out;
}

namespace {

enum class Attr { Inblob, Outblob, Auxblob, Generation, Provider };

// `mode` is just what fs_getattr reports. fs_open enforces access by `attr`, so a change to a mode
// needs a matching change there.
struct AttrName {
  std::string_view name;
  Attr attr;
  mode_t mode;
};
constexpr AttrName kAttrs[] = {
    {"inblob", Attr::Inblob, 0200},         {"outblob", Attr::Outblob, 0444},
    {"auxblob", Attr::Auxblob, 0444},       {"generation", Attr::Generation, 0444},
    {"provider", Attr::Provider, 0444},
};
// Upper bound for a write in fs_write, and the exact size an inblob needs before outblob can be
// read.
constexpr size_t kInblobMax = 64;

}  // namespace

struct FakeConfigfs::Impl {
  struct Entry {
    uint64_t generation = 0;
    Bytes inblob;
    // Index into opts.generation_texts. Counted per entry and once per open file, because fill
    // runs once per handle.
    size_t generation_reads = 0;
  };
  // One open file. It names its entry instead of pointing to it, so an rmdir while the file is
  // open leaves no dangling pointer: a first read then gives ENODEV and a pending write is
  // dropped.
  struct Handle {
    std::string entry;
    Attr attr = Attr::Provider;
    // For a reader, the content captured at the first read; for a writer, bytes staged until
    // close.
    Bytes buf;
    bool filled = false;
    bool dirty = false;
    int err = 0;
  };

  mutable std::mutex mu;
  FakeConfigfsOptions opts;
  std::map<std::string, Entry> entries;
  // Names in order of creation; rmdir does not remove them, and a recreated entry appears twice.
  std::vector<std::string> created;
  // Total over all entries, including commits made by opts.concurrent_writer.
  uint64_t commits = 0;
  std::map<uint64_t, Handle> handles;
  uint64_t next_fh = 1;

  // Last member: unmounting first stops the loop that uses the rest.
  FuseMount mount;

  // Path forms: "/" (depth 0), "/entry" (1), "/entry/attr" (2); -1 otherwise.
  static int split(const char* path, std::string* entry, std::string* attr) {
    std::string_view p(path);
    if (p == "/") return 0;
    if (p.empty() || p.front() != '/') return -1;
    p.remove_prefix(1);
    size_t slash = p.find('/');
    if (slash == std::string_view::npos) {
      *entry = std::string(p);
      return 1;
    }
    *entry = std::string(p.substr(0, slash));
    *attr = std::string(p.substr(slash + 1));
    // "/a/b/c" leaves "b/c" in attr and yields -1, so the outputs mean something only for the
    // depth returned. "/a/" yields 2 with an empty attr, which find_attr then rejects.
    return attr->find('/') == std::string::npos ? 2 : -1;
  }

  // The attribute of a live entry, if it exists there.
  const AttrName* find_attr(const std::string& entry, const std::string& attr) const {
    if (!entries.contains(entry)) return nullptr;
    for (const AttrName& a : kAttrs) {
      if (a.name != attr) continue;
      if (a.attr == Attr::Auxblob && !opts.auxblob) return nullptr;
      return &a;
    }
    return nullptr;
  }

  // Rewriting identical data still moves the generation: from 5, two equal commits lead to 7.
  void commit(Entry& e, Bytes data) {
    e.inblob = std::move(data);
    ++e.generation;
    ++commits;
  }

  // What a read of the attribute shows now; fills h.buf or h.err.
  void fill(Handle& h) {
    // Set before the outcome is known, so an error sticks to the handle as content does, and later
    // reads of the same open file agree with the first.
    h.filled = true;
    auto it = entries.find(h.entry);
    if (it == entries.end()) {
      h.err = ENODEV;
      return;
    }
    Entry& e = it->second;
    switch (h.attr) {
      case Attr::Inblob:
        h.err = EINVAL;
        return;
      case Attr::Provider:
        h.buf.assign(opts.provider.begin(), opts.provider.end());
        return;
      case Attr::Auxblob:
        // set_options may have dropped auxblob since the open; the read then sees an empty file.
        h.buf = opts.auxblob ? *opts.auxblob : Bytes{};
        return;
      case Attr::Generation: {
        // Scripted texts go first, then the real counter. With two texts, the third open file to
        // read generation on this entry is the first to show e.generation.
        std::string text = e.generation_reads < opts.generation_texts.size()
                               ? opts.generation_texts[e.generation_reads]
                               : str_cat(e.generation, "\n");
        ++e.generation_reads;
        h.buf.assign(text.begin(), text.end());
        return;
      }
      case Attr::Outblob: {
        // A forced error wins over the size check, so it shows even when no inblob was committed.
        if (opts.outblob_errno) {
          h.err = opts.outblob_errno;
          return;
        }
        // The provider needs exactly 64 bytes of report data.
        if (e.inblob.size() != kInblobMax) {
          h.err = EINVAL;
          return;
        }
        ByteArray<64> rd{};
        std::copy(e.inblob.begin(), e.inblob.end(), rd.begin());
        h.buf = opts.quote ? opts.quote(rd) : fake_quote(rd);
        // Cuts or zero-pads: the 78-byte default quote with length 100 gains 22 zero bytes, with
        // length 10 keeps part of the tag.
        if (opts.outblob_length) h.buf.resize(*opts.outblob_length, 0);
        // The quote above already holds the old report data, so the reader gets its own quote
        // while generation moves on, say from 1 to 2. Committing earlier would put the inverted
        // bytes into the quote.
        if (opts.concurrent_writer) {
          Bytes other(e.inblob);
          for (uint8_t& b : other) b = static_cast<uint8_t>(~b);
          commit(e, std::move(other));
        }
        return;
      }
    }
  }
};

#ifdef VY_HAVE_FUSE3
namespace {

using Impl = FakeConfigfs::Impl;

Impl* self() { return static_cast<Impl*>(fuse_get_context()->private_data); }

// What init returns becomes private_data for later callbacks, so the same pointer must be handed
// back. It is never cast here, which lets FakeRtmr use this function too.
void* fs_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // No caching anywhere: entries come and go and attributes change on every read.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  std::string entry, attr;
  std::memset(st, 0, sizeof *st);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  switch (Impl::split(path, &entry, &attr)) {
    case 0:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    case 1:
      if (!s->entries.contains(entry)) return -ENOENT;
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    case 2: {
      const AttrName* a = s->find_attr(entry, attr);
      if (!a) return -ENOENT;
      st->st_mode = S_IFREG | a->mode;
      st->st_nlink = 1;
      // A nominal size. Reads use direct_io and end when fs_read returns 0, so content may be
      // shorter or longer than this.
      st->st_size = 4096;
      return 0;
    }
    default:
      return -ENOENT;
  }
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  std::string entry, attr;
  int depth = Impl::split(path, &entry, &attr);
  std::vector<std::string> names;
  if (depth == 0) {
    for (const auto& [name, e] : s->entries) names.push_back(name);
  } else if (depth == 1 && s->entries.contains(entry)) {
    for (const AttrName& a : kAttrs) {
      // Going through find_attr keeps the listing in step with lookups: auxblob is absent from
      // both when the option is unset.
      if (s->find_attr(entry, std::string(a.name))) names.emplace_back(a.name);
    }
  } else {
    return -ENOTDIR;
  }
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& n : names) filler(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int fs_mkdir(const char* path, mode_t) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  std::string entry, attr;
  if (Impl::split(path, &entry, &attr) != 1) return -EPERM;
  // Options hold positive errno values, while FUSE callbacks return them negated.
  if (s->opts.mkdir_errno) return -s->opts.mkdir_errno;
  if (s->entries.contains(entry)) return -EEXIST;
  // The first commit therefore shows initial_generation + 1.
  s->entries[entry].generation = s->opts.initial_generation;
  s->created.push_back(entry);
  return 0;
}

int fs_rmdir(const char* path) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  std::string entry, attr;
  int depth = Impl::split(path, &entry, &attr);
  // Attributes cannot be removed singly; they vanish with their entry, so rmdir on an entry
  // succeeds without emptying it.
  if (depth == 2) return s->find_attr(entry, attr) ? -ENOTDIR : -ENOENT;
  if (depth != 1) return -EBUSY;
  return s->entries.erase(entry) ? 0 : -ENOENT;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  std::string entry, attr;
  if (Impl::split(path, &entry, &attr) != 2) return -EISDIR;
  const AttrName* a = s->find_attr(entry, attr);
  if (!a) return -ENOENT;
  // O_RDWR sets both flags and so fails on every attribute: inblob refuses the reading half, the
  // others the writing half.
  bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
  bool reading = (fi->flags & O_ACCMODE) != O_WRONLY;
  if (writing && a->attr != Attr::Inblob) return -EACCES;
  if (reading && a->attr == Attr::Inblob) return -EACCES;
  uint64_t fh = s->next_fh++;
  Impl::Handle& h = s->handles[fh];
  h.entry = entry;
  h.attr = a->attr;
  fi->fh = fh;
  fi->direct_io = 1;
  return 0;
}

int fs_truncate(const char* path, off_t, struct fuse_file_info*) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  std::string entry, attr;
  if (Impl::split(path, &entry, &attr) != 2 || !s->find_attr(entry, attr)) return -ENOENT;
  return 0;  // attribute sizes are not real; configfs accepts and ignores it
}

int fs_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  auto it = s->handles.find(fi->fh);
  if (it == s->handles.end()) return -EBADF;
  Impl::Handle& h = it->second;
  if (!h.filled) s->fill(h);
  if (h.err) return -h.err;
  if (off < 0 || static_cast<size_t>(off) >= h.buf.size()) return 0;
  // A 78-byte buffer read at offset 64 returns 14 bytes; the next read, at 78, returns 0 and ends
  // the file.
  size_t n = std::min(size, h.buf.size() - static_cast<size_t>(off));
  std::memcpy(buf, h.buf.data() + off, n);
  return static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  auto it = s->handles.find(fi->fh);
  if (it == s->handles.end()) return -EBADF;
  Impl::Handle& h = it->second;
  if (h.attr != Attr::Inblob) return -EACCES;
  // Checked on the end offset, so 8 bytes at offset 60 fail although each number alone is below
  // 64.
  if (off < 0 || static_cast<size_t>(off) + size > kInblobMax) return -EFBIG;
  size_t end = static_cast<size_t>(off) + size;
  // Grows but never shrinks, so pieces may arrive in separate writes; a skipped gap reads as
  // zeros.
  if (h.buf.size() < end) h.buf.resize(end, 0);
  std::memcpy(h.buf.data() + off, buf, size);
  h.dirty = true;
  return static_cast<int>(size);
}

// configfs commits a binary attribute's buffer when the file is closed.
void commit_if_dirty(Impl* s, Impl::Handle& h) {
  if (!h.dirty) return;
  // Cleared before the commit so that the flush and the release of one close count once. The
  // buffer stays, so a later write on the same handle commits the whole buffer again.
  h.dirty = false;
  auto e = s->entries.find(h.entry);
  if (e != s->entries.end()) s->commit(e->second, h.buf);
}

// close() waits for flush but not for release, so committing here makes the new inblob visible by
// the time the writer's close returns.
int fs_flush(const char*, struct fuse_file_info* fi) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  auto it = s->handles.find(fi->fh);
  if (it != s->handles.end()) commit_if_dirty(s, it->second);
  return 0;
}

int fs_release(const char*, struct fuse_file_info* fi) {
  Impl* s = self();
  std::lock_guard lock(s->mu);
  auto it = s->handles.find(fi->fh);
  if (it == s->handles.end()) return 0;
  // Catches bytes written after the last flush, before the handle is erased.
  commit_if_dirty(s, it->second);
  s->handles.erase(it);
  return 0;
}

struct fuse_operations make_ops() {
  struct fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.mkdir = fs_mkdir;
  ops.rmdir = fs_rmdir;
  ops.open = fs_open;
  ops.truncate = fs_truncate;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.flush = fs_flush;
  ops.release = fs_release;
  return ops;
}

}  // namespace
#endif  // VY_HAVE_FUSE3

FakeConfigfs::FakeConfigfs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

#ifdef VY_HAVE_FUSE3
namespace {

// Mounts `ops` with `data` on a fresh temporary directory and runs the loop
// on its own thread.
std::expected<void, std::string> mount_fuse(const struct fuse_operations& ops, void* data, FuseMount& m) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::unexpected(str_cat("/dev/fuse not usable: ", std::strerror(errno)));
  }
  std::string tmpl = "/tmp/vy_fake_configfs_XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::unexpected(str_cat("mkdtemp: ", std::strerror(errno)));
  m.dir = tmpl;
  char arg0[] = "vy_fake_configfs";
  char* argv[] = {arg0, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(1, argv);
  m.fuse = fuse_new(&args, &ops, sizeof ops, data);
  fuse_opt_free_args(&args);  // fuse_new may have copied and extended them
  if (!m.fuse) {
    ::rmdir(m.dir.c_str());
    return std::unexpected("fuse_new failed");
  }
  if (fuse_mount(m.fuse, m.dir.c_str()) != 0) {
    fuse_destroy(m.fuse);
    // A null handle tells ~FuseMount that there is nothing to unmount.
    m.fuse = nullptr;
    ::rmdir(m.dir.c_str());
    return std::unexpected(str_cat("FUSE mount on ", m.dir, " failed"));
  }
  struct fuse* f = m.fuse;
  // Captures the raw handle instead of `m`, whose loop member is being assigned while the thread
  // starts.
  m.loop = std::thread([f] { fuse_loop(f); });
  return {};
}

}  // namespace
#endif

FuseMount::~FuseMount() {
#ifdef VY_HAVE_FUSE3
  if (!fuse) return;
  // Unmounting ends the loop's wait on the device. Detached from the kernel
  // side first (where that is allowed), the loop ends before the library
  // closes the descriptor it reads, so no close races the read.
  fuse_exit(fuse);
  // Where the detach is refused, the join must wait: the loop may still be blocked until
  // fuse_unmount below, and joining here could hang.
  if (::umount2(dir.c_str(), MNT_DETACH) == 0 && loop.joinable()) loop.join();
  fuse_unmount(fuse);
  if (loop.joinable()) loop.join();
  // Only after the join, since the loop uses the handle until it returns.
  fuse_destroy(fuse);
  ::rmdir(dir.c_str());
#endif
}

std::expected<std::unique_ptr<FakeConfigfs>, std::string> FakeConfigfs::start(FakeConfigfsOptions options) {
#ifndef VY_HAVE_FUSE3
  (void)options;
  return std::unexpected("built without libfuse3");
#else
  // On the heap, because the loop thread keeps this address as private_data while ownership moves
  // into the FakeConfigfs.
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  static const struct fuse_operations ops = make_ops();
  if (auto m = mount_fuse(ops, impl.get(), impl->mount); !m) return std::unexpected(m.error());
  return std::unique_ptr<FakeConfigfs>(new FakeConfigfs(std::move(impl)));
#endif
}

// Defined here, where Impl is complete, as destroying the unique_ptr requires.
FakeConfigfs::~FakeConfigfs() = default;

// Needs no lock: the directory is set before the loop starts and not changed afterwards.
const std::string& FakeConfigfs::report_dir() const { return impl_->mount.dir; }

void FakeConfigfs::set_options(FakeConfigfsOptions options) {
  std::lock_guard lock(impl_->mu);
  // Open files that have already been read keep their captured content; the others see the new
  // options at their first read.
  impl_->opts = std::move(options);
}

std::vector<std::string> FakeConfigfs::live_entries() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [name, e] : impl_->entries) out.push_back(name);
  return out;
}

std::vector<std::string> FakeConfigfs::created_entries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->created;
}

uint64_t FakeConfigfs::inblob_commits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->commits;
}

}  // namespace vy::testing

namespace vy::testing {

struct FakeRtmr::Impl {
  mutable std::mutex mu;
  ByteArray<48> value{};
  // Each write as received, including those refused for their size or offset.
  std::vector<Bytes> writes;
  // Last member here too, so the loop ends before the value and the mutex are destroyed.
  FuseMount mount;
};

namespace {
constexpr const char* kRtmrFile = "/rtmr3";
}  // namespace

#ifdef VY_HAVE_FUSE3
namespace {

FakeRtmr::Impl* rtmr_self() { return static_cast<FakeRtmr::Impl*>(fuse_get_context()->private_data); }

int rtmr_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  if (std::string_view(path) == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::string_view(path) != kRtmrFile) return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = 48;
  return 0;
}

int rtmr_open(const char* path, struct fuse_file_info* fi) {
  if (std::string_view(path) != kRtmrFile) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

int rtmr_truncate(const char*, off_t, struct fuse_file_info*) { return 0; }

// There is no per-handle snapshot as in fs_read: each call returns the register's value at that
// moment.
int rtmr_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info*) {
  FakeRtmr::Impl* s = rtmr_self();
  std::lock_guard lock(s->mu);
  if (off < 0 || off >= 48) return 0;
  size_t n = std::min(size, size_t{48} - static_cast<size_t>(off));
  std::memcpy(buf, s->value.data() + off, n);
  return static_cast<int>(n);
}

int rtmr_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info*) {
  FakeRtmr::Impl* s = rtmr_self();
  std::lock_guard lock(s->mu);
  // Recorded ahead of the check so that tests can also see malformed attempts.
  s->writes.emplace_back(reinterpret_cast<const uint8_t*>(buf), reinterpret_cast<const uint8_t*>(buf) + size);
  // An extend must be one whole 48-byte write at offset 0. A second write() on the same descriptor
  // arrives at offset 48 and is refused.
  if (off != 0 || size != 48) return -EINVAL;
  // The new value is SHA-384 over 96 bytes, the old value followed by the written one. The order
  // matters, so the result depends on the sequence of writes.
  Bytes input(s->value.begin(), s->value.end());
  input.insert(input.end(), buf, buf + size);
  s->value = sha384(input);
  return static_cast<int>(size);
}

struct fuse_operations make_rtmr_ops() {
  struct fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = rtmr_getattr;
  ops.open = rtmr_open;
  ops.truncate = rtmr_truncate;
  ops.read = rtmr_read;
  ops.write = rtmr_write;
  return ops;
}

}  // namespace
#endif

FakeRtmr::FakeRtmr(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeRtmr::~FakeRtmr() = default;

std::expected<std::unique_ptr<FakeRtmr>, std::string> FakeRtmr::start(const ByteArray<48>& initial) {
#ifndef VY_HAVE_FUSE3
  (void)initial;
  return std::unexpected("built without libfuse3");
#else
  auto impl = std::make_unique<Impl>();
  // Set before mounting, so the first read through the file already sees it.
  impl->value = initial;
  static const struct fuse_operations ops = make_rtmr_ops();
  if (auto m = mount_fuse(ops, impl.get(), impl->mount); !m) return std::unexpected(m.error());
  return std::unique_ptr<FakeRtmr>(new FakeRtmr(std::move(impl)));
#endif
}

std::string FakeRtmr::path() const { return impl_->mount.dir + kRtmrFile; }

ByteArray<48> FakeRtmr::value() const {
  std::lock_guard lock(impl_->mu);
  return impl_->value;
}

std::vector<Bytes> FakeRtmr::writes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->writes;
}

}  // namespace vy::testing
