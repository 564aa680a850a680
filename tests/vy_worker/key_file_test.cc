// The worker's key file: created once with mode 0600, read back unchanged,
// refused when it is not exactly one valid scalar.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "base/str.h"
#include "vy_worker/key_file.h"

namespace vy::worker {
namespace {

using testing::TempDir;

// Exercises load_or_create_worker_key() on paths in temporary directories, checking the key it
// returns, the file it leaves and the exact refusal texts. The function creates a key when the
// path is free and otherwise reads it, refusing on file mode, length or scalar value. write_file()
// plants contents the function would not write itself; its stream is a temporary, so the bytes are
// flushed and the file closed when it returns.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(WorkerKeyFile, CreatedPrivateThenReadBack) {
  TempDir dir;
  const std::string path = dir.path() + "/node.key";
  auto first = load_or_create_worker_key(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto again = load_or_create_worker_key(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key.public_key().compressed(), first->key.public_key().compressed());
  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WorkerKeyFile, RacingCreatorsAgreeOnOneKey) {
  TempDir dir;
  const std::string path = dir.path() + "/node.key";
  // The keys start as zeros, and a thread that fails leaves its slot that way.
  std::vector<ByteArray<33>> keys(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] {
      auto k = load_or_create_worker_key(path);
      if (k) keys[i] = k->key.public_key().compressed();
    });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // Four failures would also be four equal arrays. A compressed point starts with 2 or 3, so a
  // nonzero first byte shows that a key was really loaded.
  EXPECT_NE(keys[0][0], 0);
}

TEST(WorkerKeyFile, RefusesFilesThatAreNotOneScalar) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error_tail;
  } cases[] = {
      {"", ": expected 32 bytes, found 0"},
      {std::string(31, '\x01'), ": expected 32 bytes, found 31"},
      {std::string(33, '\x01'), ": expected 32 bytes, found more"},
      {std::string(32, '\0'), ": not a P-256 scalar"},
      {std::string(32, '\xff'), ": not a P-256 scalar"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/bad.key";
    write_file(path, c.content);
    // A file made under a usual umask is readable by others and would be refused for its mode
    // before its contents counted.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto r = load_or_create_worker_key(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "KEY_FILE_INVALID: " + path + c.error_tail);
  }
}

TEST(WorkerKeyFile, AKeyOthersCanReadOrWriteIsRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/node.key";
  auto created = load_or_create_worker_key(path);
  ASSERT_TRUE(created) << created.error();
  // Group read, others read, group read and write, others write. The owner keeps access in each,
  // so the refusal is about the extra bits.
  for (unsigned mode : {0640u, 0604u, 0660u, 0602u}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto r = load_or_create_worker_key(path);
    ASSERT_FALSE(r) << mode;
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", mode);
    EXPECT_EQ(r.error(), str_cat("KEY_FILE_READ: ", path, ": can be read or written by group or others (mode ", shown,
                                 "); allow the owner only (chmod 600)"));
  }
  // The rule concerns group and others; an owner's read-only file is accepted although its mode is
  // not 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_TRUE(load_or_create_worker_key(path));
}

TEST(WorkerKeyFile, UncreatableFileNamesTheCause) {
  // The missing parent directory is not created, and the system's own reason (ENOENT, 2) ends the
  // message.
  auto r = load_or_create_worker_key("/nonexistent-dir/node.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "KEY_FILE_CREATE: /nonexistent-dir/node.key: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vy::worker
