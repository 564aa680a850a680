// The witness's store: the state file's format, its temporary name, reading
// it back, and the record that follows only what was stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "base/os.h"
#include "support/filled.h"
#include "support/paths.h"
#include "vy_federated_authority/quorum/witness_store.h"

namespace vy::quorum {
namespace {

namespace fs = std::filesystem;
using testing::filled;

// GoogleTest builds a new fixture object for each test, so no state file carries over from one
// test to the next.
class WitnessStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;  // removed with the test
  // Must stay below tmp_: members are initialised in declaration order, and this one takes its
  // value from tmp_.
  fs::path dir_{tmp_.path()};
};

// The last extension is swapped for .tmp, but a path already ending in .tmp gets a second one
// appended. A plain swap would map "w/state.tmp" to itself, and writing the temporary file would
// then overwrite the live state in place.
TEST_F(WitnessStoreTest, TempPathNeverEqualsStatePath) {
  EXPECT_EQ(witness_temp_path("w/state.json"), "w/state.tmp");
  EXPECT_EQ(witness_temp_path("w/state"), "w/state.tmp");
  EXPECT_EQ(witness_temp_path("w/state.tmp"), "w/state.tmp.tmp");
  EXPECT_EQ(witness_temp_path("state.tmp.tmp"), "state.tmp.tmp.tmp");
}

TEST_F(WitnessStoreTest, FileFormatAndReload) {
  std::string path = (dir_ / "state.json").string();
  WitnessInner inner{path, 5, filled(0xab), std::nullopt, std::nullopt};
  // The seal is passed beside the record, and this argument is what reaches the file:
  // epoch_seal_hex below holds the 0x5e bytes.
  ASSERT_TRUE(persist_atomic(inner, filled(0x5e)));
  auto text = read_file_up_to(path, 1 << 16);
  ASSERT_TRUE(text);
  // Compared byte for byte, so field order, the two-space indent and the lack of a final newline
  // are all part of the format.
  EXPECT_EQ(*text, "{\n  \"epoch_seal_hex\": \"" + encode_hex(filled(0x5e)) +
                       "\",\n  \"highest_wal_seq\": 5,\n  \"head_mac_hex\": \"" + encode_hex(filled(0xab)) +
                       "\"\n}");
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp"));
  auto back = load_or_new(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->highest_wal_seq, 5u);
  EXPECT_EQ(back->head_mac, filled(0xab));
  EXPECT_EQ(back->epoch_seal, filled(0x5e));
  EXPECT_EQ(back->state_path, path);
  // The text alone reads the same record, with no path.
  auto parsed = parse_witness_state(*text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->state_path, "");
  EXPECT_EQ(parsed->highest_wal_seq, 5u);
  EXPECT_EQ(parsed->head_mac, filled(0xab));
  EXPECT_EQ(parsed->epoch_seal, filled(0x5e));
  EXPECT_EQ(*text, encode_witness_state(filled(0x5e), 5, filled(0xab)));
}

TEST_F(WitnessStoreTest, StatePathEndingInTmpIsNotTruncated) {
  std::string path = (dir_ / "state.tmp").string();
  WitnessInner inner{path, 9, filled(1), std::nullopt, std::nullopt};
  ASSERT_TRUE(persist_atomic(inner, filled(2)));
  auto back = load_or_new(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->highest_wal_seq, 9u);
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp.tmp"));
}

TEST_F(WitnessStoreTest, LoadRefusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The bodies fail at successive stages: broken JSON, a missing field, then a value that is too
  // short ("00" is one byte, not 32). The second body also has a short seal, yet the missing field
  // is reported, so lengths are checked after the whole object is read. Column 43 is its closing
  // brace.
  const Case cases[] = {
      {"{", "parse witness state: EOF while parsing an object at line 1 column 1"},
      {R"({"epoch_seal_hex":"00","highest_wal_seq":1})", "parse witness state: missing field `head_mac_hex` at line 1 column 43"},
      {R"({"epoch_seal_hex":"00","highest_wal_seq":1,"head_mac_hex":"00"})", "expected 32 bytes (64 hex chars)"},
  };
  for (const auto& c : cases) {
    std::string path = (dir_ / "bad.json").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_or_new opens it.
    std::ofstream(path, std::ios::trunc) << c.body;
    auto r = load_or_new(path);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
  auto dir_as_file = load_or_new(dir_.string());
  ASSERT_FALSE(dir_as_file);
  EXPECT_EQ(dir_as_file.error().rfind("read witness state: ", 0), 0u);
}
// A record replaces the held one only once it is stored.
TEST_F(WitnessStoreTest, TheHeldRecordFollowsTheDisk) {
  const std::string path = (dir_ / "s.json").string();
  // Nothing has been written at this path yet, so the store starts from a new record, not a loaded
  // one.
  WitnessStore store(*load_or_new(path));
  WitnessInner next = store.snapshot();
  next.epoch_seal = filled(3);
  next.highest_wal_seq = 4;
  next.head_mac = filled(4);
  ASSERT_TRUE(store.lock().replace(next));
  EXPECT_EQ(*read_file_up_to(path, 1 << 16), encode_witness_state(filled(3), 4, filled(4)));

  // The directory goes away: the write fails and the record stays at 4.
  fs::remove_all(dir_);
  next.highest_wal_seq = 5;
  auto failed = store.lock().replace(next);
  ASSERT_FALSE(failed);
  // The failure comes from opening the temporary file. Had the store taken the record before
  // writing, the snapshot would report 5, a number that no file holds.
  EXPECT_EQ(failed.error().rfind("open tmp witness state: No such file or directory", 0), 0u) << failed.error();
  EXPECT_EQ(store.snapshot().highest_wal_seq, 4u);
}

}  // namespace
}  // namespace vy::quorum
