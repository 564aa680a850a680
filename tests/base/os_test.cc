/*
 * Checks the file and process helpers against the real system, using temporary directories and a
 * few entries of /dev and /proc. Reads must respect a size cap and refuse whatever is not a
 * regular file; durable writes must either put the whole file in place or name the step that
 * failed and leave no temporary file. Settings that affect the whole process are tried in a forked
 * child, whose exit code carries the answer back.
 */
#include "base/os.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "support/paths.h"

namespace vy {
namespace {

// A file of `size` bytes without writing them (a sparse file reads as zeros).
void make_sized_file(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A failed ASSERT returns from this helper only; the calling test goes on and then fails on its
  // own checks.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ReadFileUpTo, RegularFilesWithinTheCapOnly) {
  testing::TempDir dir;
  const std::string small = dir.path() + "/small";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before it is read.
  std::ofstream(small) << "hello";
  const std::string exact = dir.path() + "/exact";
  make_sized_file(exact, 4096);
  const std::string over = dir.path() + "/over";
  // One byte over the cap of 4096 used below; the file before it has exactly 4096, so the cap
  // itself is allowed.
  make_sized_file(over, 4097);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);
  const std::string dangling = dir.path() + "/dangling";
  ASSERT_EQ(::symlink((dir.path() + "/nothing").c_str(), dangling.c_str()), 0);
  const std::string device_link = dir.path() + "/zero";
  // The link is followed before the file type is judged, so a link to a device must be refused
  // like the device itself. Reading /dev/zero would never reach an end.
  ASSERT_EQ(::symlink("/dev/zero", device_link.c_str()), 0);

  struct Case {
    std::string path;
    std::string content_or_error;
    bool ok;
  };
  const Case cases[] = {
      {small, "hello", true},
      {link, "hello", true},  // a symlink to a regular file is followed
      {exact, std::string(4096, '\0'), true},
      {over, "file larger than 4096 bytes", false},
      {"/dev/zero", "not a regular file", false},
      {device_link, "not a regular file", false},
      {"/dev/null", "not a regular file", false},
      {dir.path(), "not a regular file", false},
      {dangling, "No such file or directory (os error 2)", false},
      {dir.path() + "/missing", "No such file or directory (os error 2)", false},
  };
  for (const Case& c : cases) {
    auto r = read_file_up_to(c.path, 4096);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    // The assertion above makes r hold a value exactly when c.ok is set, so either branch reads
    // the side that exists.
    EXPECT_EQ(c.ok ? *r : r.error().to_string(), c.content_or_error) << c.path;
  }
}

TEST(ReadFileUpTo, AFifoIsRefusedWithoutWaitingForAWriter) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. The call therefore runs on
  // another thread, where a block can be noticed.
  auto pending = std::async(std::launch::async, [&] { return read_file_up_to(fifo, 4096); });
  const bool answered = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    // Unblock the reader so the test can end, then fail.
    int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  // Asserted only after the reader has been released: the future from std::async waits for its
  // task when destroyed, so returning earlier would hang the test.
  ASSERT_TRUE(answered) << "reading a FIFO blocked";
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "not a regular file");
}

TEST(ReadFileUpTo, ReadsToTheEndWhateverTheMetadataClaims) {
  // Pseudo files report a size of 0 (or a page) whatever they hold.
  auto r = read_file_up_to("/proc/self/status", 1 << 20);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->find("Name:"), std::string::npos);
  // A reader that trusted a reported size of 0 would come back with nothing.
  EXPECT_GT(r->size(), 100u);
}

// Runs `body` in a child process (the setting is process-wide) and gives
// its exit code.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream flushing inherited from the parent, so the child does
  // not repeat the test program's output or clean-up.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, such as one killed by a signal; it lies
  // outside the codes 1 to 4 used by the bodies.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(CoreDumps, OffUnlessTheOperatorAllowsThem) {
  // Exit codes: 1 when dumps are off (not dumpable, core limit 0), 2 when on.
  auto probe = [] {
    struct rlimit core {};
    ::getrlimit(RLIMIT_CORE, &core);
    // Both must hold: the process is marked not dumpable and the soft core limit is 0.
    const bool off = ::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0;
    return off ? 1 : 2;
  };
  EXPECT_EQ(in_child([&] {
              ::unsetenv(kAllowCoreDumpsEnv);
              // 3 means that the return value itself was wrong: true is expected when dumps were
              // turned off, false when the operator allows them.
              return disable_core_dumps_unless_allowed() ? probe() : 3;
            }),
            1);
  EXPECT_EQ(in_child([&] {
              ::setenv(kAllowCoreDumpsEnv, "1", 1);
              ::prctl(PR_SET_DUMPABLE, 1);
              // The flag was set to 1 just before, so 2 means it was left alone and 4 that it was
              // cleared regardless. The core limit is not looked at, as it may be inherited as 0.
              return disable_core_dumps_unless_allowed() ? 3 : (::prctl(PR_GET_DUMPABLE) == 1 ? 2 : 4);
            }),
            2);
}

TEST(WriteFileDurably, ReplacesOrRefusesToReplaceAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  const std::string tmp = dir.path() + "/f.tmp";
  ASSERT_TRUE(write_file_durably(path, "one", DurableWrite{tmp}));
  // The second write meets an existing file, which the default options replace.
  ASSERT_TRUE(write_file_durably(path, "two", DurableWrite{tmp}));
  EXPECT_EQ(*read_file_up_to(path, 64), "two");
  EXPECT_NE(::access(tmp.c_str(), F_OK), 0);

  // Linked into place: an existing file is kept, and the refusal says so.
  auto refused = write_file_durably(path, "three", DurableWrite{tmp, 0600, false});
  ASSERT_FALSE(refused);
  // The failure comes at the placing step, after the temporary file was written, so that file has
  // to be removed on this path too.
  EXPECT_EQ(refused.error().step, DurableWriteError::Step::kPlace);
  EXPECT_EQ(refused.error().err, EEXIST);
  EXPECT_EQ(*read_file_up_to(path, 64), "two");
  EXPECT_NE(::access(tmp.c_str(), F_OK), 0);

  const std::string fresh = dir.path() + "/g";
  ASSERT_TRUE(write_file_durably(fresh, "key", DurableWrite{tmp, 0600, false}));
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which the finished file takes
  // from the options.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
}

TEST(WriteFileDurably, NamesTheStepThatFailed) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::string path;
    std::string tmp;
    DurableWriteError::Step step;
    int err;
  } cases[] = {
      {"no directory", dir.path() + "/missing/f", dir.path() + "/missing/f.tmp", DurableWriteError::Step::kOpen,
       ENOENT},
      {"target is a directory", dir.path() + "/d", dir.path() + "/d.tmp", DurableWriteError::Step::kPlace, EISDIR},
  };
  // In the first case the temporary file cannot even be created. In the second it can, and placing
  // it over a directory fails, so the last check proves that it was cleaned up.
  for (const auto& c : cases) {
    auto r = write_file_durably(c.path, "x", DurableWrite{c.tmp});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().step, c.step) << c.name;
    EXPECT_EQ(r.error().err, c.err) << c.name;
    EXPECT_NE(::access(c.tmp.c_str(), F_OK), 0) << c.name;
  }
  // The plain form reports the system's text.
  EXPECT_EQ(write_file_atomic(dir.path() + "/d", "x").error(), os_error_text(EISDIR));
}

TEST(SyncParentDirectory, BareNamesMeanTheWorkingDirectory) {
  // A name without a slash has "." as its parent. Only the directory is synced, so the file need
  // not exist.
  EXPECT_TRUE(sync_parent_directory("no-such-file-needed"));
  testing::TempDir dir;
  // The doubled slash must still lead to the directory itself.
  EXPECT_TRUE(sync_parent_directory(dir.path() + "//f"));
  EXPECT_EQ(sync_parent_directory(dir.path() + "/missing/f").error(), ENOENT);
}

}  // namespace
}  // namespace vy
