// The configfs-tsm emulation itself behaves like the kernel's interface, so
// capture tests against it mean something.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/os.h"
#include "base/str.h"
#include "support/fake_configfs.h"
#include "support/paths.h"

namespace vy {
namespace {

using testing::FakeConfigfs;
using testing::FakeConfigfsOptions;

// Runs plain file system calls against an emulated configfs-tsm report directory and checks what
// each one returns. A test makes an entry with mkdir, writes report data to its inblob, reads the
// quote from outblob and watches generation move, then removes the entry with rmdir. Both helpers
// turn failures into values a test can compare: a failed read becomes its error text in angle
// brackets, a failed write an errno. When the emulation cannot start, the tests skip.
std::string read_text(const std::string& path) {
  auto r = vy::testing::read_test_file(path);
  return r ? *r : str_cat("<", r.error(), ">");
}

// Opens without O_CREAT, so a missing attribute is an error and not a new file. The data goes out
// in one write call, and a short count is a failure.
bool write_bytes(const std::string& path, ByteView data, int* err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  *err = ok ? 0 : errno;
  // An error can first surface at close, so it is checked too, but it does not replace an earlier
  // write error.
  if (::close(fd) != 0 && ok) {
    *err = errno;
    ok = false;
  }
  return ok;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(FakeConfigfs, BehavesLikeTheKernelReportDirectory) {
  auto started = FakeConfigfs::start();
  if (!started) GTEST_SKIP() << "configfs-tsm emulation unavailable: " << started.error();
  FakeConfigfs& fs = **started;
  std::string entry = fs.report_dir() + "/e0";

  ASSERT_EQ(::mkdir(entry.c_str(), 0777), 0) << os_error_text(errno);
  EXPECT_EQ(names_in(entry), (std::set<std::string>{"auxblob", "generation", "inblob", "outblob", "provider"}));
  EXPECT_EQ(read_text(entry + "/generation"), "0\n");
  EXPECT_EQ(read_text(entry + "/provider"), "tdx_guest\n");
  // No report data yet: the provider refuses to make a quote.
  EXPECT_EQ(read_text(entry + "/outblob"), str_cat("<", os_error_text(EINVAL), ">"));

  ByteArray<64> rd{};
  rd.fill(0x5c);
  int err = 0;
  ASSERT_TRUE(write_bytes(entry + "/inblob", rd, &err)) << os_error_text(err);
  EXPECT_EQ(read_text(entry + "/generation"), "1\n");
  auto quote = testing::fake_quote(rd);
  EXPECT_EQ(read_text(entry + "/outblob"), std::string(quote.begin(), quote.end()));
  // The same 64 bytes again: generation counts writes, not changes of content, so it goes from 1
  // to 2.
  ASSERT_TRUE(write_bytes(entry + "/inblob", rd, &err));
  EXPECT_EQ(read_text(entry + "/generation"), "2\n");

  // At most 64 bytes of report data.
  Bytes big(65, 1);
  EXPECT_FALSE(write_bytes(entry + "/inblob", big, &err));
  EXPECT_EQ(err, EFBIG);
  // Attributes cannot be removed or created; the entry goes with rmdir.
  EXPECT_NE(::unlink((entry + "/outblob").c_str()), 0);
  EXPECT_LT(::open((entry + "/other").c_str(), O_WRONLY | O_CREAT, 0600), 0);
  EXPECT_EQ(fs.live_entries(), std::vector<std::string>{"e0"});
  ASSERT_EQ(::rmdir(entry.c_str()), 0) << os_error_text(errno);
  EXPECT_TRUE(fs.live_entries().empty());
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Two commits for three attempts: the 65-byte write was refused and is not counted.
  EXPECT_EQ(fs.inblob_commits(), 2u);
}

TEST(FakeConfigfs, ConcurrentWriterMovesTheGeneration) {
  FakeConfigfsOptions o;
  o.concurrent_writer = true;
  o.auxblob.reset();
  auto started = FakeConfigfs::start(o);
  if (!started) GTEST_SKIP() << "configfs-tsm emulation unavailable: " << started.error();
  FakeConfigfs& fs = **started;
  std::string entry = fs.report_dir() + "/e1";
  ASSERT_EQ(::mkdir(entry.c_str(), 0777), 0);
  EXPECT_FALSE(std::filesystem::exists(entry + "/auxblob"));
  ByteArray<64> rd{};
  int err = 0;
  ASSERT_TRUE(write_bytes(entry + "/inblob", rd, &err));
  EXPECT_EQ(read_text(entry + "/generation"), "1\n");
  // Only the side effect matters here: with concurrent_writer set, reading outblob moves
  // generation from 1 to 2, which a reader can detect by comparing the value before and after.
  read_text(entry + "/outblob");
  EXPECT_EQ(read_text(entry + "/generation"), "2\n");
  ASSERT_EQ(::rmdir(entry.c_str()), 0);
}

}  // namespace
}  // namespace vy
