// The operator's journal tool, run as an executable over journals the real
// daemon wrote: its verdicts and texts must be the daemon's own.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/json_probe.h"
#include "support/paths.h"
#include "support/process.h"

namespace vy {
namespace {

using testing::ChildProcess;

// The seal and key are passed as hex, 64 digits for 32 bytes. kKey therefore decodes to 32 bytes
// of 0x22, and a test that supplies the key as a file has to write those raw bytes.
const std::string kSeal(64, '1');
const std::string kKey(64, '2');

struct ToolRun {
  std::string out, err;
  int exit_code;
};

ToolRun run_tool(const std::vector<std::string>& args) {
  ChildProcess p(VY_JOURNAL_TOOL_PATH, args);
  p.close_stdin();
  ToolRun r;
  // Output is collected before wait(), so the exit status is taken only once both streams have
  // been read to the end.
  r.out = p.read_rest();
  r.err = p.read_stderr();
  r.exit_code = p.wait();
  return r;
}

// A file that can't be read yields a marker text, so a comparison against expected content fails
// visibly instead of throwing.
std::string read(const std::string& path) { return testing::read_test_file(path).value_or("<unreadable>"); }
void write(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the next process opens the path. Binary mode keeps them exact, which matters because tests
  // compare whole journals.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The path is spliced into the JSON without escaping, so it must not contain quotes or
// backslashes. The cap of 100 leaves room for both mints made in SetUp, 30 and 5.
std::string init_line(const std::string& journal) {
  return R"({"op":"init","epoch_seal_hex":")" + kSeal + R"(","global_cap":100,"expiry_ns":1000000,"lease_key_hex":")" +
         kKey + R"(","journal_path":")" + journal + R"("})";
}

// Gives each test its own directory holding a journal the daemon has just written and closed.
// Tests may therefore overwrite journal_ freely, while good_ keeps the original bytes to compare
// with or build damaged variants from.
class VyJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = dir_.path() + "/ledger.wal";
    // Four records: the header, a mint, a forfeit, and a second mint.
    auto r = testing::run_daemon(init_line(journal_) + "\n" +
                                 R"({"op":"mint_lease","node_id":1,"amount":30,"now_ns":0})" "\n"
                                 R"({"op":"forfeit_lease","lease_id":1})" "\n"
                                 R"({"op":"snapshot"})" "\n"
                                 R"({"op":"mint_lease","node_id":2,"amount":5,"now_ns":0})" "\n"
                                 R"({"op":"snapshot"})" "\n");
    ASSERT_EQ(r.exit_code, 0);
    size_t third = 0;
    // Responses come one per line. Three steps past a newline leave `third` at the start of the
    // fourth line, the first snapshot, after the answers to init, mint and forfeit.
    for (int i = 0; i < 3; ++i) third = r.out.find('\n', third) + 1;
    snapshot_after_forfeit_ = testing::json_member(r.out.substr(third, r.out.find('\n', third) - third), "snapshot");
    // The output ends in a newline at size - 1. Searching backwards from size - 2 skips it and
    // finds the newline before the last line, so the text from there on is the second snapshot.
    final_snapshot_ = testing::json_member(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "snapshot");
    good_ = read(journal_);
  }

  // The key value stays last, because a test swaps it through back().
  std::vector<std::string> args(const std::string& command, const std::string& path) const {
    return {command, "--journal", path, "--epoch-seal-hex", kSeal, "--lease-key-hex", kKey};
  }

  // What the daemon answers when it opens `path`: its "init" response line.
  std::string daemon_opens(const std::string& path) const {
    auto r = testing::run_daemon(init_line(path) + "\n");
    // Cut before the newline, so callers compare against the bare JSON object.
    return r.out.substr(0, r.out.find('\n'));
  }

  // Splits the good journal into records that keep their newline, so joining them again in order
  // gives back good_ byte for byte. This relies on good_ ending in a newline.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (size_t at = 0; at < good_.size();) {
      size_t nl = good_.find('\n', at);
      out.push_back(good_.substr(at, nl + 1 - at));
      at = nl + 1;
    }
    return out;
  }

  testing::TempDir dir_;
  // The first snapshot is the ledger after three records, the state expected once the fourth is
  // cut away; the final one is the ledger after all four.
  std::string journal_, good_, snapshot_after_forfeit_, final_snapshot_;
};

TEST_F(VyJournal, VerifyReportsTheTipAndTheReplayedLedger) {
  const auto ls = lines();
  // Snapshot requests add no record: six requests to the daemon leave four lines.
  ASSERT_EQ(ls.size(), 4u);
  const std::string head_mac = testing::json_string_member(ls.back(), "mac_hex");
  ToolRun r = run_tool(args("verify", journal_));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The snapshot is compared as text with the daemon's own last answer, so replaying the journal
  // has to give the same ledger in the same layout. The head MAC is that of the last record.
  EXPECT_EQ(r.out, R"({"head_mac_hex":")" + head_mac + R"(","ok":true,"records":4,"snapshot":)" + final_snapshot_ +
                       R"(,"wal_seq":4})" "\n");
  // The same with the key from a file; the journal is unchanged.
  const std::string key_file = dir_.path() + "/lease.key";
  write(key_file, std::string(32, '\x22'));
  // The options also come in another order than args() uses, and the output must not differ.
  ToolRun from_file = run_tool({"verify", "--lease-key-file", key_file, "--journal", journal_, "--epoch-seal-hex", kSeal});
  EXPECT_EQ(from_file.out, r.out);
  EXPECT_EQ(read(journal_), good_);
}

TEST_F(VyJournal, DamageGetsTheDaemonsText) {
  const auto ls = lines();
  struct Case {
    std::string name, content, error;
  };
  std::string tampered = good_;
  // Both texts are 11 characters long, so only one digit changes. The record's MAC is left as it
  // was and no longer fits the amount.
  tampered.replace(tampered.find(R"("amount":30)"), 11, R"("amount":31)");
  std::string relinked = ls[2];
  // The searched text is 16 characters long, so prev_at is the first hex digit of the link value.
  const size_t prev_at = relinked.find(R"("prev_mac_hex":")") + 16;
  // Picks a digit that is sure to differ while the value stays valid hex, so the failure is a
  // wrong link and not a parse error.
  relinked[prev_at] = relinked[prev_at] == '0' ? '1' : '0';
  const std::string chain_break = ls[0] + ls[1] + relinked + ls[3];
  // The errors keep their backslashes because they are compared with JSON-escaped output. Several
  // cases break more than one rule, and the expected text fixes which is reported: with the third
  // record deleted or swapped the links don't match either, yet the sequence error wins, and the
  // altered link is reported as a chain break although that record's MAC was not renewed.
  const Case cases[] = {
      {"torn", good_.substr(0, good_.size() - 5), R"(JournalCorrupted(\"incomplete trailing WAL record (missing newline)\"))"},
      {"tampered", tampered, R"(JournalCorrupted(\"WAL HMAC integrity verification failed\"))"},
      {"deleted", ls[0] + ls[1] + ls[3], R"(JournalCorrupted(\"WAL sequence gap or reorder\"))"},
      {"swapped", ls[0] + ls[2] + ls[1] + ls[3], R"(JournalCorrupted(\"WAL sequence gap or reorder\"))"},
      {"chain", chain_break, R"(JournalCorrupted(\"WAL prev_mac chain break\"))"},
      {"empty line", ls[0] + "\n" + ls[1], R"(JournalCorrupted(\"unexpected empty line in WAL\"))"},
      {"no header", "", R"(JournalCorrupted(\"incomplete trailing WAL record (missing newline)\"))"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.path() + "/case.wal";
    write(path, c.content);
    ToolRun r = run_tool(args("verify", path));
    const std::string expected = R"({"error":")" + c.error + R"(","ok":false})";
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, expected + "\n") << c.name;
    // Checked before the daemon touches the file, so a change could only come from the tool.
    EXPECT_EQ(read(path), c.content) << c.name;
    // The daemon refuses the same file with the same text (an empty file it
    // would take as a new journal, so it is not asked).
    if (!c.content.empty()) {
      EXPECT_EQ(daemon_opens(path), expected) << c.name;
    }
  }
  // Another key or seal: the first record's MAC no longer verifies.
  auto other_key = args("verify", journal_);
  other_key.back() = std::string(64, '3');
  // The text itself contains a parenthesis followed by a quote, which would end a plain raw
  // string; hence the J delimiter.
  EXPECT_EQ(run_tool(other_key).out, R"J({"error":"JournalCorrupted(\"WAL HMAC integrity verification failed\")","ok":false})J" "\n");
  EXPECT_EQ(run_tool(args("verify", dir_.path() + "/absent.wal")).out,
            R"J({"error":"JournalIo(\"No such file or directory (os error 2)\")","ok":false})J" "\n");
  EXPECT_FALSE(std::ifstream(dir_.path() + "/absent.wal").good()) << "the tool created a journal";
}

TEST_F(VyJournal, AJournalInUseIsBusy) {
  ChildProcess daemon(testing::daemon_path());
  // Init has to succeed before the tool starts, so the daemon already holds the journal. It lives
  // until the end of the test, and even the commands that only read are refused meanwhile.
  ASSERT_TRUE(daemon.request(init_line(journal_)));
  for (const char* command : {"verify", "dump", "truncate-torn-tail"}) {
    ToolRun r = run_tool(args(command, journal_));
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_EQ(r.out, R"({"error":"JournalBusy","ok":false})" "\n") << command;
  }
}

TEST_F(VyJournal, DumpWritesTheRecordsBack) {
  ToolRun r = run_tool(args("dump", journal_));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, good_);
  // A record laid out differently (spaces, member order) verifies the same
  // and is dumped in the journal's own layout.
  auto ls = lines();
  std::string loose = ls[1];
  const std::string members = R"("lease_id":1,"node_id":1)";
  // Guards the replace below, which would throw if the daemon's member order ever changed.
  ASSERT_NE(loose.find(members), std::string::npos) << loose;
  loose.replace(loose.find(members), members.size(), R"("node_id": 1, "lease_id": 1)");
  const std::string path = dir_.path() + "/loose.wal";
  write(path, ls[0] + loose + ls[2] + ls[3]);
  ToolRun again = run_tool(args("dump", path));
  EXPECT_EQ(again.exit_code, 0) << again.out;
  // The rewritten line still carries its old MAC, so passing shows that the MAC does not depend on
  // the spacing or member order of the line.
  EXPECT_EQ(again.out, good_);
  const std::string torn = dir_.path() + "/torn.wal";
  // Only the final newline is missing. The last record's JSON is complete, but without its newline
  // it still counts as torn.
  write(torn, good_.substr(0, good_.size() - 1));
  EXPECT_EQ(run_tool(args("dump", torn)).exit_code, 1);
}

TEST_F(VyJournal, TruncateRemovesOnlyATornTail) {
  const auto ls = lines();
  // The last append was cut short: the daemon refuses the file.
  const std::string torn = ls[0] + ls[1] + ls[2] + ls[3].substr(0, 40);
  write(journal_, torn);
  ASSERT_NE(daemon_opens(journal_).find("missing newline"), std::string::npos);

  ToolRun r = run_tool(args("truncate-torn-tail", journal_));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, R"({"backup_path":")" + journal_ + R"(.torn-backup","head_mac_hex":")" +
                       testing::json_string_member(ls[2], "mac_hex") +
                       R"(","ok":true,"records":3,"removed_bytes":40,"wal_seq":3})" "\n");
  EXPECT_EQ(read(journal_), ls[0] + ls[1] + ls[2]);
  // The backup holds the whole file as it was before the cut, not just the removed tail.
  EXPECT_EQ(read(journal_ + ".torn-backup"), torn);
  struct stat st;
  ASSERT_EQ(::stat((journal_ + ".torn-backup").c_str(), &st), 0);
  // The mask drops the file type bits; the copy must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The daemon now opens it, with the ledger as it was before the lost append.
  EXPECT_EQ(daemon_opens(journal_), R"({"ok":true,"snapshot":)" + snapshot_after_forfeit_ + "}");

  // Nothing left to remove: the file is left alone and no copy is made.
  ToolRun again = run_tool(args("truncate-torn-tail", journal_));
  EXPECT_EQ(again.exit_code, 0);
  // The backup from the first run still exists, so its presence proves nothing here; the reported
  // null shows that no new copy was made.
  EXPECT_EQ(testing::json_member(again.out, "backup_path"), "null");
  EXPECT_EQ(testing::json_member(again.out, "removed_bytes"), "0");
}

TEST_F(VyJournal, TruncateRefusesEveryOtherDamage) {
  const auto ls = lines();
  // Here the tail is cut as in the test above, but the minted amount in the second record is
  // altered too. Truncating must not hide that.
  std::string tampered = ls[0] + ls[1] + ls[2] + ls[3].substr(0, 40);
  tampered.replace(tampered.find(R"("amount":30)"), 11, R"("amount":31)");
  // Thirty bytes of the header without a newline: cutting the torn tail would leave an empty file.
  const std::string headless = ls[0].substr(0, 30);
  struct Case {
    std::string name, content, error;
  };
  const Case cases[] = {
      // A tampered middle record is refused even though the tail is torn too.
      {"tampered", tampered, R"(JournalCorrupted(\"WAL HMAC integrity verification failed\"))"},
      {"deleted", ls[0] + ls[2] + ls[3], R"(JournalCorrupted(\"WAL sequence gap or reorder\"))"},
      // Nothing whole would remain.
      {"torn header", headless, R"(JournalCorrupted(\"incomplete trailing WAL record (missing newline)\"))"},
  };
  for (const Case& c : cases) {
    write(journal_, c.content);
    ToolRun r = run_tool(args("truncate-torn-tail", journal_));
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, R"({"error":")" + c.error + R"(","ok":false})" "\n") << c.name;
    // A refusal must leave no trace: the journal keeps its bytes and no backup appears beside it.
    EXPECT_EQ(read(journal_), c.content) << c.name;
    EXPECT_FALSE(std::ifstream(journal_ + ".torn-backup").good()) << c.name;
  }
}

// Needs no journal. Bad arguments give exit code 2 and an empty stdout, whereas a journal that
// can't be opened is reported as JSON on stdout, so the arguments and the key file are judged
// before the journal "j" matters.
TEST(VyJournalUsage, UsageErrorsExitTwo) {
  testing::TempDir dir;
  const std::string short_key = dir.path() + "/short.key";
  write(short_key, std::string(31, 'k'));
  // The cases are, in order: no command, an unknown one, a missing journal, seal or key, both key
  // sources at once, a repeated option, a seal of 63 digits, a key of the right length with
  // non-hex digits, a key file one byte short, an option without its value, and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"fsck", "--journal", "j", "--epoch-seal-hex", kSeal, "--lease-key-hex", kKey},
      {"verify", "--epoch-seal-hex", kSeal, "--lease-key-hex", kKey},
      {"verify", "--journal", "j", "--lease-key-hex", kKey},
      {"verify", "--journal", "j", "--epoch-seal-hex", kSeal},
      {"verify", "--journal", "j", "--epoch-seal-hex", kSeal, "--lease-key-hex", kKey, "--lease-key-file", "k"},
      {"verify", "--journal", "j", "--journal", "j", "--epoch-seal-hex", kSeal, "--lease-key-hex", kKey},
      {"verify", "--journal", "j", "--epoch-seal-hex", kSeal.substr(1), "--lease-key-hex", kKey},
      {"verify", "--journal", "j", "--epoch-seal-hex", kSeal, "--lease-key-hex", "zz" + kKey.substr(2)},
      {"verify", "--journal", "j", "--epoch-seal-hex", kSeal, "--lease-key-file", short_key},
      {"verify", "--journal", "j", "--epoch-seal-hex", kSeal, "--lease-key-hex"},
      {"verify", "--journal", "j", "--epoch-seal-hex", kSeal, "--lease-key-hex", kKey, "--verbose"},
  };
  for (const auto& a : bad) {
    ToolRun r = run_tool(a);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(a);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(a);
    EXPECT_NE(r.err.find("usage: vy_journal"), std::string::npos);
  }
  // The first argument is taken as the command, even if it is the name of a valid option.
  EXPECT_NE(run_tool({"--epoch-seal-hex"}).err.find("unknown command"), std::string::npos);
  EXPECT_NE(run_tool({"verify", "--journal", "j", "--epoch-seal-hex", kSeal, "--lease-key-file", short_key})
                .err.find("INVALID_KEYFILE_LEN: expected 32, got 31"),
            std::string::npos);
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(help.out.rfind("usage: vy_journal verify|dump|truncate-torn-tail", 0), 0u);
}

}  // namespace
}  // namespace vy
