// The journal file: creation, reopening, durable append, the size limit,
// the cross-process lock and failed writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/os.h"
#include "journal_test_util.h"
#include "support/hooked_file.h"

namespace vy {
namespace {

using namespace wal_test;

// The descriptor this process holds on `path`, or -1.
int find_fd(const std::string& path) {
  std::error_code ec;
  const auto want = std::filesystem::canonical(path, ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2) == want) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST(JournalFile, NewJournalHoldsExactlyTheHeader) {
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("new.wal");
  const mode_t old_mask = ::umask(027);
  auto opened = ep.open(path);
  ::umask(old_mask);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE(opened->events.empty());
  EXPECT_EQ(opened->journal.next_seq(), 1u);

  const std::string header = R"({"kind":"header","version":1,"epoch_seal_hex":")" + encode_hex(ep.seal) +
                             R"(","global_cap":1000,"expiry_ns":5000000000})";
  ByteArray<32> mac0;
  const std::string expected = forge_line(ep.wal_key(), 0, {}, header, &mac0);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(expected.find(R"({"seq":0,"prev_mac_hex":")" + std::string(64, '0') + R"(","event":{"kind":"header")"), 0u);
  EXPECT_EQ(opened->journal.head_mac(), mac0);

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 under the umask
  const int fd = find_fd(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(JournalFile, ExistingEmptyFileGetsTheHeader) {
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("empty.wal");
  write_file(path, "");
  auto opened = ep.open(path);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->journal.next_seq(), 1u);
  EXPECT_EQ(split_lines(read_file(path)).size(), 1u);
}

TEST(JournalFile, AppendsAreReadBackWithTheSameTip) {
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("j.wal");
  const std::vector<WalEvent> events = {wal::LeaseMinted{1, 3, 40}, wal::ChallengeConsumed{3},
                                        wal::LeaseReconciled{1, WalBalances{0, 10, 0, 30, 0}},
                                        wal::LeaseForfeited{7}};
  uint64_t seq;
  ByteArray<32> head;
  {
    auto opened = ep.open(path);
    ASSERT_TRUE(opened.has_value());
    for (const auto& e : events) {
      ByteArray<32> before = opened->journal.head_mac();
      ASSERT_TRUE(opened->journal.append(e).has_value());
      EXPECT_NE(opened->journal.head_mac(), before);
    }
    seq = opened->journal.next_seq();
    head = opened->journal.head_mac();
    EXPECT_EQ(seq, 5u);
    // The file is exactly what an independent writer produces.
    std::vector<std::string> texts = {encode_wal_event(ep.header())};
    for (const auto& e : events) texts.push_back(encode_wal_event(e));
    EXPECT_EQ(read_file(path), forge_journal(ep.wal_key(), texts));
  }
  auto again = ep.open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->events, events);
  EXPECT_EQ(again->journal.next_seq(), seq);
  EXPECT_EQ(again->journal.head_mac(), head);
  // Appending continues the chain after a reopen.
  ASSERT_TRUE(again->journal.append(wal::LeaseForfeited{8}).has_value());
  EXPECT_EQ(split_lines(read_file(path)).size(), 6u);
}

// Every tip the journal passed through is read back from the file, while
// appends go on at its end.
TEST(JournalFile, HeadMacAtEveryEarlierTip) {
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("j.wal");
  std::vector<ByteArray<32>> tips;
  {
    auto opened = ep.open(path);
    ASSERT_TRUE(opened.has_value());
    tips = {ByteArray<32>{}, opened->journal.head_mac()};
    for (uint64_t id = 1; id <= 3; ++id) {
      ASSERT_TRUE(opened->journal.append(wal::LeaseForfeited{id}).has_value());
      tips.push_back(opened->journal.head_mac());
    }
  }
  auto again = ep.open(path);
  ASSERT_TRUE(again.has_value());
  CoordinatorJournal& j = again->journal;
  for (uint64_t seq = 0; seq < tips.size(); ++seq) EXPECT_EQ(j.head_mac_at(seq), tips[seq]) << seq;
  ASSERT_TRUE(j.append(wal::LeaseForfeited{4}).has_value());
  EXPECT_EQ(j.head_mac_at(2), tips[2]);
  EXPECT_EQ(j.head_mac_at(5), j.head_mac());
  auto beyond = j.head_mac_at(6);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), FederatedError::JournalCorrupted("WAL has no record at that sequence"));
}

TEST(JournalFile, OpenErrorsFromTheFileSystem) {
  const Epoch ep;
  auto missing_dir = ep.open("/nonexistent-vy-dir/j.wal");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error(), FederatedError::JournalIo("No such file or directory (os error 2)"));

  TempDir dir;
  auto directory = ep.open(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), FederatedError::JournalIo("journal path is not a regular file"));
}

// Devices, pipes and directories are refused before anything is written to
// them; a symlink to a regular file is followed.
TEST(JournalFile, OnlyARegularFileIsAJournal) {
  const Epoch ep;
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dev_link = dir.file("stdout");
  ASSERT_EQ(::symlink("/dev/stdout", dev_link.c_str()), 0);
  for (const std::string& path : {std::string("/dev/null"), std::string("/dev/full"), std::string("/dev/zero"), fifo,
                                  dev_link, dir.path()}) {
    auto r = ep.open(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), FederatedError::JournalIo("journal path is not a regular file")) << path;
  }
  const std::string target = dir.file("j.wal");
  const std::string link = dir.file("link.wal");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  {
    auto created = ep.open(link);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
  }
  EXPECT_EQ(split_lines(read_file(target)).size(), 1u);
  EXPECT_TRUE(ep.open(target).has_value());
}

// Writes a valid journal of exactly `size` bytes: the header and then
// "challenge consumed" records, each padded with spaces (which a reader
// tolerates around the object) to about 1 MiB. Returns the tip.
std::pair<uint64_t, ByteArray<32>> write_padded_journal(const Epoch& ep, const std::string& path, size_t size) {
  constexpr size_t kLine = 1 << 20;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string spaces(kLine, ' ');
  ByteArray<32> prev{};
  uint64_t seq = 0;
  size_t written = 0;
  while (written < size) {
    std::string line = forge_line(ep.wal_key(), seq, prev,
                                  seq == 0 ? encode_wal_event(ep.header()) : encode_wal_event(wal::ChallengeConsumed{seq}),
                                  &prev);
    ++seq;
    line.pop_back();
    size_t room = size - written - line.size() - 1;
    // Leave the last line at least a whole record's length of room.
    size_t pad = room > 2 * kLine ? kLine - line.size() : room;
    out << line;
    out.write(spaces.data(), static_cast<std::streamsize>(std::min(pad, spaces.size())));
    if (pad > spaces.size()) out << std::string(pad - spaces.size(), ' ');
    out << '\n';
    written += line.size() + pad + 1;
  }
  return {seq, prev};
}

TEST(JournalFile, SixtyFourMebibyteLimit) {
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("big.wal");
  // A journal with room for exactly one more forfeit record (two-digit seq).
  const WalEvent next = wal::LeaseForfeited{1};
  const size_t record = forge_line(ep.wal_key(), 64, {}, encode_wal_event(next)).size();
  const auto [n, head] = write_padded_journal(ep, path, kMaxJournalBytes - record);
  ASSERT_TRUE(n >= 10 && n < 100);
  {
    auto opened = ep.open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(opened->journal.next_seq(), n);
    EXPECT_EQ(opened->journal.head_mac(), head);
    // A longer record does not fit: refused, nothing written, tip unchanged.
    auto r = opened->journal.append(wal::LeaseForfeited{10});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FederatedError::JournalIo("WAL byte limit exceeded"));
    EXPECT_EQ(opened->journal.next_seq(), n);
    EXPECT_EQ(opened->journal.head_mac(), head);
    EXPECT_EQ(std::filesystem::file_size(path), kMaxJournalBytes - record);
    // The one that fits exactly ends the file at 64 MiB; nothing fits after.
    ASSERT_TRUE(opened->journal.append(next).has_value());
    EXPECT_EQ(std::filesystem::file_size(path), kMaxJournalBytes);
    const ByteArray<32> last = opened->journal.head_mac();
    r = opened->journal.append(wal::LeaseForfeited{2});
    EXPECT_EQ(r.error(), FederatedError::JournalIo("WAL byte limit exceeded"));
    EXPECT_EQ(opened->journal.next_seq(), n + 1);
    EXPECT_EQ(opened->journal.head_mac(), last);
  }
  // A journal of exactly 64 MiB opens; one byte more does not.
  {
    auto opened = ep.open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    ASSERT_EQ(opened->events.size(), n);
    EXPECT_EQ(opened->events.back(), next);
  }
  {
    std::ofstream(path, std::ios::app) << "\n";
    auto opened = ep.open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), FederatedError::JournalCorrupted("WAL exceeds maximum size"));
  }
}

TEST(JournalFile, SecondOpenInTheSameProcessIsBusy) {
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("j.wal");
  {
    auto first = ep.open(path);
    ASSERT_TRUE(first.has_value());
    auto second = ep.open(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), FederatedError::of(FederatedError::Kind::JournalBusy));
    // A moved journal keeps the lock.
    CoordinatorJournal moved = std::move(first->journal);
    EXPECT_EQ(ep.open(path).error().kind, FederatedError::Kind::JournalBusy);
    ASSERT_TRUE(moved.append(wal::LeaseForfeited{1}).has_value());
  }
  auto third = ep.open(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->events.size(), 1u);
}

// Child process: opens the journal, reports through `ready`, holds it until
// `release` is written, then exits. Exit code 0 on success.
[[noreturn]] void hold_in_child(const Epoch& ep, const std::string& path, int ready, int release) {
  auto opened = ep.open(path);
  char c = opened.has_value() ? 'y' : 'n';
  if (opened.has_value()) (void)opened->journal.append(wal::LeaseForfeited{99});
  (void)!::write(ready, &c, 1);
  (void)!::read(release, &c, 1);
  ::_exit(opened.has_value() ? 0 : 1);
}

TEST(JournalFile, AnotherProcessHoldingTheJournalMakesItBusy) {
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("j.wal");
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) hold_in_child(ep, path, ready[1], release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto busy = ep.open(path);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), FederatedError::of(FederatedError::Kind::JournalBusy));

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  // Once the holder is gone the journal opens, with what it appended.
  auto opened = ep.open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->events, std::vector<WalEvent>{wal::LeaseForfeited{99}});
}

TEST(JournalFile, OpenJournalIsNotInheritedAcrossExec) {
  // A program started by the coordinator (e.g. for downloads) must not keep
  // the lock alive after the coordinator dies.
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("j.wal");
  auto opened = ep.open(path);
  ASSERT_TRUE(opened.has_value());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 0 when no descriptor of the child refers to the journal.
    std::string script = "for f in /proc/self/fd/*; do [ \"$(readlink $f)\" = \"" + path + "\" ] && exit 1; done; exit 0";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Makes writes beyond `limit` bytes fail with EFBIG for the life of the
// object (a short write first, when the limit falls inside a record).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved_;
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(JournalFile, FailedWriteLeavesTheTipUnchanged) {
  TempDir dir;
  const Epoch ep;
  for (size_t written : {size_t{0}, size_t{25}}) {
    SCOPED_TRACE(written);
    const std::string path = dir.file("fail" + std::to_string(written) + ".wal");
    {
      auto opened = ep.open(path);
      ASSERT_TRUE(opened.has_value());
      ASSERT_TRUE(opened->journal.append(wal::LeaseMinted{1, 2, 3}).has_value());
      const uint64_t seq = opened->journal.next_seq();
      const ByteArray<32> head = opened->journal.head_mac();
      const size_t size = std::filesystem::file_size(path);
      {
        FileSizeLimit limit(size + written);
        auto r = opened->journal.append(wal::LeaseForfeited{1});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), FederatedError::JournalIo("File too large (os error 27)"));
      }
      EXPECT_EQ(opened->journal.next_seq(), seq);
      EXPECT_EQ(opened->journal.head_mac(), head);
      EXPECT_EQ(std::filesystem::file_size(path), size + written);
    }
    // Nothing repairs the file; a torn record is reported on the next open,
    // and a write that failed outright left the journal as it was.
    auto reopened = ep.open(path);
    if (written == 0) {
      ASSERT_TRUE(reopened.has_value());
      EXPECT_EQ(reopened->journal.next_seq(), 2u);
    } else {
      ASSERT_FALSE(reopened.has_value());
      EXPECT_EQ(reopened.error(),
                FederatedError::JournalCorrupted("incomplete trailing WAL record (missing newline)"));
    }
  }
}

// A flush that fails (through the file seam) fails the append with the
// system's text and leaves the tip where it was, in both append modes;
// the record it wrote is unacknowledged, and the next open reads it.
TEST(JournalFile, FailedFlushLeavesTheTipUnchanged) {
  TempDir dir;
  const Epoch ep;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    const std::string path = dir.file(shared ? "shared.wal" : "own.wal");
    testing::HookedFileEnv env;
    {
      auto opened = CoordinatorJournal::open_or_create(path, ep.seal, ep.cap, ep.expiry_ns, ep.lease_key, env);
      ASSERT_TRUE(opened.has_value());
      CoordinatorJournal& j = opened->journal;
      ASSERT_TRUE(j.append(wal::LeaseMinted{1, 2, 3}).has_value());
      const uint64_t seq = j.next_seq();
      const ByteArray<32> head = j.head_mac();
      const uint64_t syncs = env.syncs();
      env.on_sync([](WritableFile&) { return ENOSPC; });
      if (shared) {
        ASSERT_TRUE(j.append_unflushed(wal::LeaseForfeited{1}).has_value());  // written: the tip moves on
        EXPECT_EQ(j.sync().wait_durable(j.next_seq()).error(), FederatedError::JournalIo(os_error_text(ENOSPC)));
        EXPECT_TRUE(j.sync().failed());
        // Later waiters are failed too, without another flush.
        EXPECT_EQ(j.sync().wait_durable(j.next_seq()).error(), FederatedError::JournalIo(os_error_text(ENOSPC)));
        EXPECT_EQ(env.syncs(), syncs + 1);
      } else {
        EXPECT_EQ(j.append(wal::LeaseForfeited{1}).error(), FederatedError::JournalIo(os_error_text(ENOSPC)));
        EXPECT_EQ(j.next_seq(), seq);
        EXPECT_EQ(j.head_mac(), head);
      }
    }
    auto reopened = ep.open(path);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->journal.next_seq(), 3u);
  }
}

TEST(JournalFile, FailedOpenReleasesTheLock) {
  TempDir dir;
  const Epoch ep;
  const std::string path = dir.file("j.wal");
  write_file(path, "{}\n");
  EXPECT_EQ(ep.open(path).error().kind, FederatedError::Kind::JournalCorrupted);
  // The failed open closed its descriptor: nothing holds the file.
  EXPECT_EQ(find_fd(path), -1);
  write_file(path, "");
  EXPECT_TRUE(ep.open(path).has_value());
}

}  // namespace
}  // namespace vy
