// The witness's tip record: state file, temporary name, and the rules for
// queries and advances, called directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "base/os.h"
#include "support/filled.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/witness_server.h"

namespace vy::quorum {
namespace {

namespace fs = std::filesystem;
using testing::filled;

class WitnessStateTest : public ::testing::Test {
 protected:
  // Process id and test name together keep the state files of different tests and processes apart;
  // a leftover directory of the same name is cleared first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vy_witness_state_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Loads whatever is at the path, and a missing file gives an empty record. Calling it again with
  // the same path therefore acts as a restart. The null identity means that there is no quote
  // source.
  std::unique_ptr<WitnessServerState> witness(const std::string& state_path) {
    auto inner = load_or_new(state_path);
    EXPECT_TRUE(inner) << inner.error();
    auto key = p256::SigningKey::from_scalar(filled(7));
    return std::make_unique<WitnessServerState>("witness-test", std::move(*key), nullptr, std::move(*inner));
  }

  // Sends one request and reads the answer as the client would.
  static WitnessAnswer ask(WitnessServerState& w, const WitnessInnerRequest& req) {
    // The handler is called without sockets or encryption, but its answer is still text that goes
    // through the client's parser, so the encoding is tested too.
    auto a = parse_witness_answer(handle_inner_witness_req(w, req));
    EXPECT_TRUE(a);
    return *a;
  }
  static AdvanceTip advance(const ByteArray<32>& seal, uint64_t seq, const ByteArray<32>& mac) {
    // The nonce must be the one that query() sends and expect_signed() verifies with, or the
    // signature check fails.
    return AdvanceTip{encode_hex(seal), seq, encode_hex(mac), encode_hex(filled(0x11))};
  }
  static QueryTip query(const ByteArray<32>& seal) { return QueryTip{encode_hex(seal), encode_hex(filled(0x11))}; }

  static void expect_signed(const WitnessServerState& w, const WitnessAnswer& a, const ByteArray<32>& seal,
                            uint64_t seq, const ByteArray<32>& mac) {
    ASSERT_TRUE(a.ok) << a.error.value_or("");
    EXPECT_EQ(a.highest_wal_seq, seq);
    EXPECT_EQ(a.head_mac_hex, encode_hex(mac));
    EXPECT_EQ(a.witness_id, "witness-test");
    // The signature is verified over the seal, sequence, MAC and nonce that the test expects, not
    // over those in the answer, so a witness that signed other values is caught.
    auto ok = QuorumClient::verify_ack_signature(w.pubkey_compressed, a, seal, seq, mac, filled(0x11));
    EXPECT_TRUE(ok) << ok.error();
  }

  fs::path dir_;
};

TEST_F(WitnessStateTest, TempPathNeverEqualsStatePath) {
  // The extension is replaced by .tmp, or added when there is none. A path already ending in .tmp
  // gets a second one, because writing the temporary file would otherwise overwrite the state
  // itself.
  EXPECT_EQ(witness_temp_path("w/state.json"), "w/state.tmp");
  EXPECT_EQ(witness_temp_path("w/state"), "w/state.tmp");
  EXPECT_EQ(witness_temp_path("w/state.tmp"), "w/state.tmp.tmp");
  EXPECT_EQ(witness_temp_path("state.tmp.tmp"), "state.tmp.tmp.tmp");
}

TEST_F(WitnessStateTest, FileFormatAndReload) {
  std::string path = (dir_ / "state.json").string();
  WitnessInner inner{path, 5, filled(0xab), std::nullopt};
  // The seal written is the one passed here; the record's own seal is still empty. A caller can
  // thus store a new binding before taking it into memory.
  ASSERT_TRUE(persist_atomic(inner, filled(0x5e)));
  auto text = read_file_up_to(path, 1 << 16);
  ASSERT_TRUE(text);
  // The whole text is compared, which fixes the member order, the two-space indent and the absence
  // of a final newline.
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
  // Encoding the same values gives the exact bytes of the file, so the encoder and persist_atomic
  // cannot drift apart unnoticed.
  EXPECT_EQ(*text, encode_witness_state(filled(0x5e), 5, filled(0xab)));
}

TEST_F(WitnessStateTest, StatePathEndingInTmpIsNotTruncated) {
  std::string path = (dir_ / "state.tmp").string();
  WitnessInner inner{path, 9, filled(1), std::nullopt};
  ASSERT_TRUE(persist_atomic(inner, filled(2)));
  auto back = load_or_new(path);
  ASSERT_TRUE(back) << back.error();
  // Had the temporary name been the state path, this file would have been both the target and the
  // scratch copy. The record must be readable and the longer temporary name gone.
  EXPECT_EQ(back->highest_wal_seq, 9u);
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp.tmp"));
}

TEST_F(WitnessStateTest, LoadRefusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The cases fail at successive steps: incomplete JSON, a missing member, then a value of the
  // wrong length. Column 43 is the closing brace of the second body, where the missing member
  // becomes certain.
  const Case cases[] = {
      {"{", "parse witness state: EOF while parsing an object at line 1 column 1"},
      {R"({"epoch_seal_hex":"00","highest_wal_seq":1})", "parse witness state: missing field `head_mac_hex` at line 1 column 43"},
      {R"({"epoch_seal_hex":"00","highest_wal_seq":1,"head_mac_hex":"00"})", "expected 32 bytes (64 hex chars)"},
  };
  for (const auto& c : cases) {
    std::string path = (dir_ / "bad.json").string();
    // The cases share one file name, so the previous body has to be truncated away.
    std::ofstream(path, std::ios::trunc) << c.body;
    auto r = load_or_new(path);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // A path that exists but cannot be read as a file is an error and not a fresh start, which would
  // forget the tip.
  auto dir_as_file = load_or_new(dir_.string());
  ASSERT_FALSE(dir_as_file);
  EXPECT_EQ(dir_as_file.error().rfind("read witness state: ", 0), 0u);
}

TEST_F(WitnessStateTest, FreshQueryReportsZeroAndWritesNothing) {
  auto w = witness((dir_ / "s.json").string());
  auto a = ask(*w, query(filled(3)));
  expect_signed(*w, a, filled(3), 0, ByteArray<32>{});
  // Any seal is answered and nothing binds.
  expect_signed(*w, ask(*w, query(filled(4))), filled(4), 0, ByteArray<32>{});
  EXPECT_FALSE(fs::exists(dir_ / "s.json"));
}

TEST_F(WitnessStateTest, AdvanceRules) {
  std::string path = (dir_ / "s.json").string();
  auto w = witness(path);
  auto seal = filled(3);
  // Sequence 0 still binds the fresh witness and writes the file.
  expect_signed(*w, ask(*w, advance(seal, 0, filled(9))), seal, 0, filled(9));
  ASSERT_TRUE(fs::exists(path));
  expect_signed(*w, ask(*w, advance(seal, 4, filled(0x44))), seal, 4, filled(0x44));

  // The same tip again is acknowledged without a write.
  fs::remove(path);
  // The file was deleted just before, so a write for the repeated tip would bring it back and fail
  // the next check.
  expect_signed(*w, ask(*w, advance(seal, 4, filled(0x44))), seal, 4, filled(0x44));
  EXPECT_FALSE(fs::exists(path));

  struct Case {
    WitnessInnerRequest req;
    std::string error;
  };
  // The malformed requests show the order of checks: seal, then MAC, then nonce, with the first
  // bad one reported. A foreign seal is refused even at sequence 9, which would be a valid step
  // forward from 4.
  const Case refusals[] = {
      {advance(seal, 4, filled(0x45)), "WAL_EQUIVOCATION_DETECTED: head_mac mismatch at identical seq"},
      {advance(seal, 3, filled(0x44)), "WAL_ROLLBACK_DETECTED: proposed seq 3 < witness seq 4"},
      {advance(filled(8), 9, filled(0x44)), "WITNESS_EPOCH_MISMATCH"},
      {query(filled(8)), "WITNESS_EPOCH_MISMATCH"},
      {AdvanceTip{"zz", 9, "zz", "zz"}, "INVALID_EPOCH_SEAL"},
      {AdvanceTip{encode_hex(seal), 9, "00", "zz"}, "INVALID_HEAD_MAC"},
      {AdvanceTip{encode_hex(seal), 9, encode_hex(seal), "00"}, "INVALID_RPC_NONCE"},
      {QueryTip{encode_hex(seal), std::string(63, '0')}, "INVALID_RPC_NONCE"},
  };
  for (const auto& c : refusals) {
    auto a = ask(*w, c.req);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
  // The rpc nonce is echoed as sent, case included.
  QueryTip upper{encode_hex(seal), std::string(64, 'A')};
  // The letters decode to a valid 32-byte nonce, so the request is accepted; re-encoding those
  // bytes could have changed their case.
  EXPECT_EQ(ask(*w, upper).rpc_nonce_hex, std::string(64, 'A'));

  // After a restart the record and the refusals hold; the key is new.
  auto w2 = witness(path);
  EXPECT_EQ(w2->inner.highest_wal_seq, 0u);  // the file was removed above
  // The first witness still holds the tip in memory, and writing it out restores the deleted file.
  // That it reads back as 4 also shows that the refusals above left the tip alone.
  ASSERT_TRUE(persist_atomic(w->inner, seal));
  auto w3 = witness(path);
  expect_signed(*w3, ask(*w3, query(seal)), seal, 4, filled(0x44));
  EXPECT_EQ(ask(*w3, advance(seal, 2, filled(1))).error, "WAL_ROLLBACK_DETECTED: proposed seq 2 < witness seq 4");
}

// What monitoring reads: accepted advances (idempotent ones included), each
// refusal under its reason, one timed write per stored tip, the tip held.
TEST_F(WitnessStateTest, StatsCountAdvancesRefusalsAndWrites) {
  auto w = witness((dir_ / "s.json").string());
  // Attached before the first request, because the totals below cover every step in the list.
  w->stats = std::make_shared<WitnessStats>();
  const WitnessStats& s = *w->stats;
  const auto seal = filled(3);
  // The order matters: each step is judged against the tip that the earlier ones left, 5 from the
  // second step on.
  const struct {
    WitnessInnerRequest req;
    bool ok;
  } steps[] = {
      {advance(seal, 1, filled(1)), true},
      {advance(seal, 5, filled(5)), true},
      {advance(seal, 5, filled(5)), true},   // the same tip: no write
      {query(seal), true},                   // not an advance
      {advance(seal, 4, filled(4)), false},  // rollback
      {advance(seal, 5, filled(6)), false},  // equivocation
      {advance(filled(8), 9, filled(9)), false},
      {query(filled(8)), false},
      {AdvanceTip{"zz", 9, "zz", "zz"}, false},
  };
  for (const auto& step : steps) EXPECT_EQ(ask(*w, step.req).ok, step.ok);
  // Sequences 1 and 5 and the repeated 5 make three accepted advances, but the repeat stores
  // nothing, so there are two timed writes. The two requests with the foreign seal count as
  // mismatches, whether query or advance.
  EXPECT_EQ(s.advances_accepted.load(), 3u);
  EXPECT_EQ(s.highest_wal_seq.load(), 5u);
  EXPECT_EQ(s.persist_ns.snapshot().count, 2u);
  EXPECT_EQ(s.refusals[WitnessStats::kRollback].load(), 1u);
  EXPECT_EQ(s.refusals[WitnessStats::kEquivocation].load(), 1u);
  EXPECT_EQ(s.refusals[WitnessStats::kEpochMismatch].load(), 2u);
  EXPECT_EQ(s.refusals[WitnessStats::kBadFrame].load(), 1u);
}

TEST_F(WitnessStateTest, TipThatCannotBeStoredIsNeverAcknowledged) {
  // The state file's directory does not exist, so every write fails.
  auto w = witness((dir_ / "missing" / "s.json").string());
  auto seal = filled(3);
  // The second attempt is the telling one. Had the failed write left the tip in memory, the same
  // advance would now match it and be acknowledged without a write.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = ask(*w, advance(seal, 5, filled(0x55)));
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->rfind("open tmp witness state: No such file or directory", 0), 0u) << *a.error;
  }
  EXPECT_EQ(w->inner.highest_wal_seq, 0u);
  // The seal must not be kept either, or the witness would be bound to an epoch that no file
  // records.
  EXPECT_FALSE(w->inner.epoch_seal);
  // Still unbound: a query reports the empty tip.
  expect_signed(*w, ask(*w, query(filled(6))), filled(6), 0, ByteArray<32>{});
}

}  // namespace
}  // namespace vy::quorum
