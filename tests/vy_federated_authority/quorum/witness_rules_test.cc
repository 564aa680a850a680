// The witness's rules for queries and advances (who may advance, and where
// to), called directly on a witness's state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "base/os.h"
#include "support/filled.h"
#include "support/paths.h"
#include "support/witness_process.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/witness_server.h"
#include "vy_federated_authority/quorum/witness_store.h"

namespace vy::quorum {
namespace {

namespace fs = std::filesystem;
using testing::filled;

class WitnessRulesTest : public ::testing::Test {
 protected:
  std::unique_ptr<WitnessServerState> witness(const std::string& state_path,
                                              std::vector<ByteArray<33>> coordinator_keys = {}) {
    auto inner = load_or_new(state_path);
    EXPECT_TRUE(inner) << inner.error();
    auto key = p256::SigningKey::from_scalar(filled(7));
    return std::make_unique<WitnessServerState>("witness-test", std::move(*key), nullptr, std::move(*inner),
                                                std::move(coordinator_keys));
  }

  // Sends one request and reads the answer as the client would.
  static WitnessAnswer ask(WitnessServerState& w, const WitnessInnerRequest& req) {
    auto a = parse_witness_answer(handle_inner_witness_req(w, req));
    EXPECT_TRUE(a);
    return *a;
  }
  // Signed by the coordinator key the test clients use (or `by`).
  static AdvanceTip advance(const ByteArray<32>& seal, uint64_t seq, const ByteArray<32>& mac,
                            const p256::SigningKey& by = *testing::test_coordinator_key()) {
    return *signed_advance(by, seal, seq, mac, filled(0x11));
  }
  // Unsigned, with its members as given.
  static AdvanceTip raw(std::string seal, uint64_t seq, std::string mac, std::string nonce) {
    return AdvanceTip{std::move(seal), seq, std::move(mac), std::move(nonce), std::nullopt, std::nullopt};
  }
  static const ByteArray<33>& coordinator() { return testing::test_coordinator_key()->public_key().compressed(); }
  static p256::SigningKey other_key(uint8_t v) { return *p256::SigningKey::from_scalar(filled(v)); }
  static QueryTip query(const ByteArray<32>& seal) { return QueryTip{encode_hex(seal), encode_hex(filled(0x11))}; }

  static void expect_signed(const WitnessServerState& w, const WitnessAnswer& a, const ByteArray<32>& seal,
                            uint64_t seq, const ByteArray<32>& mac) {
    ASSERT_TRUE(a.ok) << a.error.value_or("");
    EXPECT_EQ(a.highest_wal_seq, seq);
    EXPECT_EQ(a.head_mac_hex, encode_hex(mac));
    EXPECT_EQ(a.witness_id, "witness-test");
    auto ok = QuorumClient::verify_ack_signature(w.pubkey_compressed, a, seal, seq, mac, filled(0x11));
    EXPECT_TRUE(ok) << ok.error();
  }

  testing::TempDir tmp_;  // removed with the test
  fs::path dir_{tmp_.path()};
};

TEST_F(WitnessRulesTest, FreshQueryReportsZeroAndWritesNothing) {
  auto w = witness((dir_ / "s.json").string());
  auto a = ask(*w, query(filled(3)));
  expect_signed(*w, a, filled(3), 0, ByteArray<32>{});
  // Any seal is answered and nothing binds.
  expect_signed(*w, ask(*w, query(filled(4))), filled(4), 0, ByteArray<32>{});
  EXPECT_FALSE(fs::exists(dir_ / "s.json"));
}

// Requests that arrive together are answered exactly as one after another
// (signatures are deterministic, so byte for byte), leave the same state
// file, and cost one durable write instead of one per change. When that
// write fails, nothing judged after the batch's first change is answered
// as if it had been stored.
TEST_F(WitnessRulesTest, ABatchAnswersAsOneAfterAnotherWithOneWrite) {
  const ByteArray<32> seal = filled(3);
  const std::vector<WitnessInnerRequest> requests = {
      query(seal),
      advance(seal, 1, filled(1)),
      advance(seal, 3, filled(3)),
      query(seal),
      advance(seal, 2, filled(2)),                       // rollback
      advance(seal, 3, filled(9)),                       // equivocation
      raw(encode_hex(seal), 7, encode_hex(filled(7)), encode_hex(filled(0x11))),  // unsigned
      advance(seal, 5, filled(5)),
      advance(seal, 5, filled(5)),                       // the same tip again
  };
  auto one_by_one = witness((dir_ / "a.json").string());
  one_by_one->stats = std::make_shared<WitnessStats>();
  std::vector<std::string> expected;
  for (const auto& r : requests) expected.push_back(handle_inner_witness_req(*one_by_one, r));

  auto batched = witness((dir_ / "b.json").string());
  batched->stats = std::make_shared<WitnessStats>();
  EXPECT_EQ(handle_inner_witness_batch(*batched, requests), expected);
  EXPECT_EQ(*read_file_up_to((dir_ / "b.json").string(), 1 << 16), *read_file_up_to((dir_ / "a.json").string(), 1 << 16));
  EXPECT_EQ(one_by_one->stats->persist_ns.snapshot().count, 3u);
  EXPECT_EQ(batched->stats->persist_ns.snapshot().count, 1u);
  EXPECT_EQ(batched->stats->advances_accepted.load(), one_by_one->stats->advances_accepted.load());

  // The state file cannot be written: answers before the first change
  // stand, everything from it on carries the store's error.
  auto failing = witness((dir_ / "missing-dir" / "c.json").string());
  auto answers = handle_inner_witness_batch(*failing, requests);
  ASSERT_EQ(answers.size(), requests.size());
  EXPECT_EQ(answers[0], expected[0]);
  for (size_t i = 1; i < answers.size(); ++i) {
    if (i == 6) continue;  // refused before the store is looked at
    auto a = parse_witness_answer(answers[i]);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok) << i;
    EXPECT_NE(a->error.value_or("").find("witness state"), std::string::npos) << i << ": " << answers[i];
  }
  EXPECT_EQ(answers[6], expected[6]);
}

TEST_F(WitnessRulesTest, AdvanceRules) {
  std::string path = (dir_ / "s.json").string();
  auto w = witness(path);
  auto seal = filled(3);
  // Sequence 0 still binds the fresh witness and writes the file.
  expect_signed(*w, ask(*w, advance(seal, 0, filled(9))), seal, 0, filled(9));
  ASSERT_TRUE(fs::exists(path));
  expect_signed(*w, ask(*w, advance(seal, 4, filled(0x44))), seal, 4, filled(0x44));

  // The same tip again is acknowledged without a write.
  fs::remove(path);
  expect_signed(*w, ask(*w, advance(seal, 4, filled(0x44))), seal, 4, filled(0x44));
  EXPECT_FALSE(fs::exists(path));

  struct Case {
    WitnessInnerRequest req;
    std::string error;
  };
  const Case refusals[] = {
      {advance(seal, 4, filled(0x45)), "WAL_EQUIVOCATION_DETECTED: head_mac mismatch at identical seq"},
      {advance(seal, 3, filled(0x44)), "WAL_ROLLBACK_DETECTED: proposed seq 3 < witness seq 4"},
      {advance(filled(8), 9, filled(0x44)), "WITNESS_EPOCH_MISMATCH"},
      {query(filled(8)), "WITNESS_EPOCH_MISMATCH"},
      {raw("zz", 9, "zz", "zz"), "INVALID_EPOCH_SEAL"},
      {raw(encode_hex(seal), 9, "00", "zz"), "INVALID_HEAD_MAC"},
      {raw(encode_hex(seal), 9, encode_hex(seal), "00"), "INVALID_RPC_NONCE"},
      {QueryTip{encode_hex(seal), std::string(63, '0')}, "INVALID_RPC_NONCE"},
  };
  for (const auto& c : refusals) {
    auto a = ask(*w, c.req);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
  // The rpc nonce is echoed as sent, case included.
  QueryTip upper{encode_hex(seal), std::string(64, 'A')};
  EXPECT_EQ(ask(*w, upper).rpc_nonce_hex, std::string(64, 'A'));

  // After a restart the record and the refusals hold; the key is new.
  auto w2 = witness(path);
  EXPECT_EQ(w2->store->snapshot().highest_wal_seq, 0u);  // the file was removed above
  ASSERT_TRUE(persist_atomic(w->store->snapshot(), seal));
  auto w3 = witness(path);
  expect_signed(*w3, ask(*w3, query(seal)), seal, 4, filled(0x44));
  EXPECT_EQ(ask(*w3, advance(seal, 2, filled(1))).error, "WAL_ROLLBACK_DETECTED: proposed seq 2 < witness seq 4");
}

// What monitoring reads: accepted advances (idempotent ones included), each
// refusal under its reason, one timed write per stored tip, the tip held.
TEST_F(WitnessRulesTest, StatsCountAdvancesRefusalsAndWrites) {
  auto w = witness((dir_ / "s.json").string());
  w->stats = std::make_shared<WitnessStats>();
  const WitnessStats& s = *w->stats;
  const auto seal = filled(3);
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
      {raw("zz", 9, "zz", "zz"), false},
      {advance(seal, 9, filled(9), other_key(0x21)), false},  // another coordinator
  };
  for (const auto& step : steps) EXPECT_EQ(ask(*w, step.req).ok, step.ok);
  EXPECT_EQ(s.advances_accepted.load(), 3u);
  EXPECT_EQ(s.highest_wal_seq.load(), 5u);
  EXPECT_EQ(s.persist_ns.snapshot().count, 2u);
  EXPECT_EQ(s.refusals[WitnessStats::kRollback].load(), 1u);
  EXPECT_EQ(s.refusals[WitnessStats::kEquivocation].load(), 1u);
  EXPECT_EQ(s.refusals[WitnessStats::kEpochMismatch].load(), 2u);
  EXPECT_EQ(s.refusals[WitnessStats::kBadFrame].load(), 1u);
  EXPECT_EQ(s.refusals[WitnessStats::kUnauthenticated].load(), 1u);
}

TEST_F(WitnessRulesTest, TipThatCannotBeStoredIsNeverAcknowledged) {
  // The state file's directory does not exist, so every write fails.
  auto w = witness((dir_ / "missing" / "s.json").string());
  auto seal = filled(3);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = ask(*w, advance(seal, 5, filled(0x55)));
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->rfind("open tmp witness state: No such file or directory", 0), 0u) << *a.error;
  }
  EXPECT_EQ(w->store->snapshot().highest_wal_seq, 0u);
  EXPECT_FALSE(w->store->snapshot().epoch_seal);
  // Still unbound: a query reports the empty tip.
  expect_signed(*w, ask(*w, query(filled(6))), filled(6), 0, ByteArray<32>{});
}

// The pin: written as a fourth member by the first accepted advance, read
// back after a restart; files of three members stay readable and get the
// pin with the next accepted advance.
TEST_F(WitnessRulesTest, FirstAcceptedCoordinatorIsPinned) {
  const std::string path = (dir_ / "s.json").string();
  const auto seal = filled(3);
  {
    auto w = witness(path);
    // A refused advance pins nothing.
    EXPECT_FALSE(ask(*w, raw(encode_hex(seal), 1, encode_hex(filled(1)), encode_hex(filled(0x11)))).ok);
    EXPECT_FALSE(w->store->snapshot().coordinator_pubkey);
    expect_signed(*w, ask(*w, advance(seal, 1, filled(1))), seal, 1, filled(1));
  }
  auto text = read_file_up_to(path, 1 << 16);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, encode_witness_state(seal, 1, filled(1), coordinator()));
  EXPECT_TRUE(text->ends_with("\",\n  \"coordinator_pubkey_hex\": \"" + encode_hex(coordinator()) + "\"\n}")) << *text;
  auto w = witness(path);
  EXPECT_EQ(w->store->snapshot().coordinator_pubkey, coordinator());
  EXPECT_EQ(ask(*w, advance(seal, 2, filled(2), other_key(0x21))).error,
            "WITNESS_ADVANCE_UNAUTHENTICATED: coordinator key not accepted");
  expect_signed(*w, ask(*w, advance(seal, 2, filled(2))), seal, 2, filled(2));

  // A file written before pins existed: the same tip again stores the pin.
  std::ofstream(path, std::ios::trunc) << encode_witness_state(seal, 2, filled(2));
  auto old = witness(path);
  EXPECT_FALSE(old->store->snapshot().coordinator_pubkey);
  expect_signed(*old, ask(*old, advance(seal, 2, filled(2))), seal, 2, filled(2));
  EXPECT_EQ(*read_file_up_to(path, 1 << 16), encode_witness_state(seal, 2, filled(2), coordinator()));
}

// With configured keys any of them advances (a rotation), nothing is pinned
// and the file keeps its three members.
TEST_F(WitnessRulesTest, ConfiguredCoordinatorKeysOnly) {
  const std::string path = (dir_ / "s.json").string();
  const auto seal = filled(3);
  const p256::SigningKey next = other_key(0x22);
  auto w = witness(path, {coordinator(), next.public_key().compressed()});
  expect_signed(*w, ask(*w, advance(seal, 1, filled(1))), seal, 1, filled(1));
  expect_signed(*w, ask(*w, advance(seal, 2, filled(2), next)), seal, 2, filled(2));
  EXPECT_EQ(*read_file_up_to(path, 1 << 16), encode_witness_state(seal, 2, filled(2)));
  EXPECT_EQ(ask(*w, advance(seal, 3, filled(3), other_key(0x21))).error,
            "WITNESS_ADVANCE_UNAUTHENTICATED: coordinator key not accepted");
}

// Whoever is not the accepted coordinator changes nothing, in memory or on
// disk, and learns only the refusal; queries stay open to anyone.
TEST_F(WitnessRulesTest, AdvancesNotFromTheCoordinatorChangeNothing) {
  const std::string path = (dir_ / "s.json").string();
  const auto seal = filled(3);
  auto w = witness(path);
  expect_signed(*w, ask(*w, advance(seal, 4, filled(4))), seal, 4, filled(4));
  const std::string before = *read_file_up_to(path, 1 << 16);

  const AdvanceTip good = advance(seal, 9, filled(9));
  AdvanceTip unsigned_tip = good;
  unsigned_tip.coordinator_pubkey_hex.reset();
  unsigned_tip.coordinator_sig_hex.reset();
  AdvanceTip key_only = good;
  key_only.coordinator_sig_hex.reset();
  AdvanceTip short_key = good;
  short_key.coordinator_pubkey_hex = std::string(64, '0');
  AdvanceTip not_a_point = good;
  not_a_point.coordinator_pubkey_hex = "02" + std::string(64, 'f');
  AdvanceTip bad_hex_sig = good;
  bad_hex_sig.coordinator_sig_hex = std::string(128, 'z');
  AdvanceTip flipped = good;
  flipped.coordinator_sig_hex->back() = flipped.coordinator_sig_hex->back() == '0' ? '1' : '0';
  AdvanceTip zero_sig = good;
  zero_sig.coordinator_sig_hex = std::string(128, '0');
  // A signature recorded from a real advance, sent with another rpc nonce.
  AdvanceTip replayed = good;
  replayed.rpc_nonce_hex = encode_hex(filled(0x12));
  // The signature covers the tip: another sequence number or MAC fails it.
  AdvanceTip moved = good;
  moved.wal_seq = UINT64_MAX;
  AdvanceTip other_mac = good;
  other_mac.head_mac_hex = encode_hex(filled(8));
  // The fresh record's pin is the coordinator's: another key, even with a
  // valid signature of its own, is not accepted.
  const AdvanceTip stranger = advance(seal, UINT64_MAX, filled(9), other_key(0x21));

  const struct {
    const char* name;
    AdvanceTip req;
    const char* reason;
  } cases[] = {
      {"unsigned", unsigned_tip, "unsigned advance"},
      {"key only", key_only, "unsigned advance"},
      {"short key", short_key, "malformed coordinator key"},
      {"not a point", not_a_point, "invalid coordinator key"},
      {"bad hex signature", bad_hex_sig, "malformed coordinator signature"},
      {"flipped signature", flipped, "bad coordinator signature"},
      {"zero signature", zero_sig, "bad coordinator signature"},
      {"replayed nonce", replayed, "bad coordinator signature"},
      {"other seq", moved, "bad coordinator signature"},
      {"other mac", other_mac, "bad coordinator signature"},
      {"stranger", stranger, "coordinator key not accepted"},
  };
  for (const auto& c : cases) {
    auto a = ask(*w, c.req);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, std::string("WITNESS_ADVANCE_UNAUTHENTICATED: ") + c.reason) << c.name;
    EXPECT_EQ(*read_file_up_to(path, 1 << 16), before) << c.name;
    const WitnessInner held = w->store->snapshot();
    EXPECT_EQ(held.highest_wal_seq, 4u) << c.name;
    EXPECT_EQ(held.head_mac, filled(4)) << c.name;
  }
  // Malformed tip members are told as before, signed or not.
  AdvanceTip bad_mac = unsigned_tip;
  bad_mac.head_mac_hex = "00";
  EXPECT_EQ(ask(*w, bad_mac).error, "INVALID_HEAD_MAC");
  // Anyone may read the tip.
  expect_signed(*w, ask(*w, query(seal)), seal, 4, filled(4));
  // And the coordinator goes on.
  expect_signed(*w, ask(*w, good), seal, 9, filled(9));
}

// A refused advance from a stranger is checked before the seal: it does not
// even learn whether the witness is bound to its seal.
TEST_F(WitnessRulesTest, SignatureIsCheckedBeforeTheSealAndTipRules) {
  const std::string path = (dir_ / "s.json").string();
  auto w = witness(path);
  expect_signed(*w, ask(*w, advance(filled(3), 4, filled(4))), filled(3), 4, filled(4));
  const auto stranger = other_key(0x21);
  for (const AdvanceTip& req : {advance(filled(8), 9, filled(9), stranger), advance(filled(3), 1, filled(1), stranger),
                                advance(filled(3), 4, filled(5), stranger)})
    EXPECT_EQ(ask(*w, req).error, "WITNESS_ADVANCE_UNAUTHENTICATED: coordinator key not accepted");
}

}  // namespace
}  // namespace vy::quorum
