// The quorum client against real witness processes on loopback: commits
// with witnesses down, equivocation and rollback, key pinning, and the
// start-up continuity check.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/hex.h"
#include "base/str.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/witness_quorum_test.h"
#include "vy_federated_authority/quorum/witness_session.h"

namespace vy::quorum {
namespace {

namespace fs = std::filesystem;
using testing::filled;

class QuorumTest : public WitnessQuorumTest {
 protected:
  std::vector<std::string> addrs() const { return witnesses_.addrs(); }
  // A local journal whose tip after n records had the MAC filled(n), the
  // tips these tests advance witnesses to; `fork_from` on, another history.
  static QuorumClient::LocalHeadMacAt journal(uint64_t fork_from = UINT64_MAX) {
    return [fork_from](uint64_t seq) -> std::expected<ByteArray<32>, std::string> {
      return filled(static_cast<uint8_t>(seq >= fork_from ? seq + 0x80 : seq));
    };
  }
  // Advances one witness directly, as another coordinator's commit would.
  void advance_directly(size_t i, uint64_t seq, const ByteArray<32>& mac) {
    auto s = WitnessAeadSession::connect(witnesses_[i].addr(), nullptr, std::nullopt, 0);
    ASSERT_TRUE(s) << s.error();
    auto a = s->send_encrypted(*signed_advance(*testing::test_coordinator_key(), kSeal, seq, mac, filled(1)));
    ASSERT_TRUE(a && a->ok);
  }
};

TEST_F(QuorumTest, ThresholdMustFitTheWitnessList) {
  for (size_t bad : {size_t{0}, size_t{4}}) {
    auto c = QuorumClient::create(addrs(), bad, testing::test_coordinator_key());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "QUORUM_INVALID_THRESHOLD");
  }
  EXPECT_TRUE(QuorumClient::create(addrs(), 3, testing::test_coordinator_key()));
}

TEST_F(QuorumTest, CommitsWithOneWitnessDownAndFailsWithTwo) {
  auto q = client(2);
  auto all = q->commit_tip(kSeal, 1, filled(1));
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(*all, 3u);

  witnesses_[1].kill();
  auto two = q->commit_tip(kSeal, 2, filled(2));
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(*two, 2u);

  witnesses_[0].kill();
  auto one = q->commit_tip(kSeal, 3, filled(3));
  ASSERT_FALSE(one);
  const std::string a0 = witnesses_[0].addr(), a1 = witnesses_[1].addr();
  EXPECT_EQ(one.error().code, "QUORUM_COMMIT_FAILED");
  EXPECT_EQ(one.error().text, str_cat("QUORUM_COMMIT_FAILED (1/2): ", a0, ": connect ", a0,
                                 ": Connection refused (os error 111); ", a1, ": connect ", a1,
                                 ": Connection refused (os error 111)"));
  // The witness that was up holds the tip all the same.
  auto s = WitnessAeadSession::connect(witnesses_[2].addr(), nullptr, std::nullopt, 0);
  auto tip = s->send_encrypted(QueryTip{encode_hex(kSeal), encode_hex(filled(9))});
  ASSERT_TRUE(tip && tip->ok);
  EXPECT_EQ(tip->highest_wal_seq, 3u);
}

TEST_F(QuorumTest, EquivocationAndRollbackStopTheCommitAtOnce) {
  auto q = client(2);
  ASSERT_TRUE(q->commit_tip(kSeal, 5, filled(5)));
  // Another coordinator moved the second witness on alone.
  advance_directly(1, 8, filled(8));

  auto rollback = q->commit_tip(kSeal, 6, filled(6));
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().text, witnesses_[1].addr() + ": WAL_ROLLBACK_DETECTED: proposed seq 6 < witness seq 8");
  EXPECT_EQ(rollback.error().code, "WAL_ROLLBACK_DETECTED");

  // The first witness took 6 before the refusal; the same seq with
  // another MAC is equivocation, even though nothing else failed.
  auto equivocation = q->commit_tip(kSeal, 6, filled(0x66));
  ASSERT_FALSE(equivocation);
  EXPECT_EQ(equivocation.error().text,
            witnesses_[0].addr() + ": WAL_EQUIVOCATION_DETECTED: head_mac mismatch at identical seq");
  EXPECT_EQ(equivocation.error().code, "WAL_EQUIVOCATION_DETECTED");
}

// A witness that does not take this coordinator's key is one witness's
// error, not a rollback: the commit goes on to the others.
TEST_F(QuorumTest, AWitnessOfAnotherCoordinatorIsOneWitnessError) {
  ASSERT_TRUE(client(3)->commit_tip(kSeal, 1, filled(1)));  // the witnesses pin the test key
  auto other_key = std::make_shared<const p256::SigningKey>(*p256::SigningKey::from_scalar(filled(0x21)));
  auto other = *QuorumClient::create(addrs(), 1, other_key);
  auto r = other->commit_tip(kSeal, 2, filled(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "QUORUM_COMMIT_FAILED");
  const std::string refused = ": WITNESS_ADVANCE_UNAUTHENTICATED: coordinator key not accepted";
  EXPECT_EQ(r.error().text, str_cat("QUORUM_COMMIT_FAILED (0/1): ", witnesses_[0].addr(), refused, "; ",
                                    witnesses_[1].addr(), refused, "; ", witnesses_[2].addr(), refused));
}

TEST_F(QuorumTest, RestartedWitnessFailsItsPin) {
  auto q = client(3);
  ASSERT_TRUE(q->commit_tip(kSeal, 1, filled(1)));
  auto pinned = q->pinned_key(witnesses_[2].addr());
  ASSERT_TRUE(pinned);
  witnesses_[2].restart();  // same address and state, new key
  auto r = q->commit_tip(kSeal, 2, filled(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            str_cat("QUORUM_COMMIT_FAILED (2/3): ", witnesses_[2].addr(), ": WITNESS_PUBKEY_PIN_MISMATCH"));
  // The pin is never replaced.
  EXPECT_EQ(q->pinned_key(witnesses_[2].addr()), pinned);
  // With two of three required the quorum carries on without it.
  auto lenient = client(2);
  EXPECT_TRUE(lenient->commit_tip(kSeal, 2, filled(2)));
}

TEST_F(QuorumTest, StartupContinuity) {
  auto q = client(2);
  // Fresh witnesses count as good and are advanced to the local tip.
  ASSERT_TRUE(q->verify_startup_continuity(kSeal, 5, filled(5), 0, journal()));
  auto s = WitnessAeadSession::connect(witnesses_[1].addr(), nullptr, std::nullopt, 0);
  auto tip = s->send_encrypted(QueryTip{encode_hex(kSeal), encode_hex(filled(9))});
  ASSERT_TRUE(tip && tip->ok);
  EXPECT_EQ(tip->highest_wal_seq, 5u);

  // A local journal behind a witness: restored from an old copy.
  advance_directly(2, 7, filled(7));
  auto behind = client(2)->verify_startup_continuity(kSeal, 5, filled(5), 0, journal());
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error(),
            str_cat("WAL_ROLLBACK_DETECTED: local wal_seq=5 < witness ", witnesses_[2].addr(), " wal_seq=7"));

  // Same length, other MAC: replaced.
  auto replaced = client(2)->verify_startup_continuity(kSeal, 5, filled(0x55), 0, journal());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(),
            str_cat("WAL_ROLLBACK_DETECTED: head_mac mismatch against witness ", witnesses_[0].addr(), " at wal_seq=5"));

  // Ahead of every witness: the local MAC at each witness's tip must be
  // the witness's. A journal restored from a copy at 3 and grown to 9
  // without the witnesses passed through another tip 5: a fork.
  auto forked = client(2)->verify_startup_continuity(kSeal, 9, filled(0x89), 0, journal(4));
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error(),
            str_cat("WAL_ROLLBACK_DETECTED: head_mac mismatch against witness ", witnesses_[0].addr(), " at wal_seq=5"));
  // A read of the local journal that fails ends the check with its text.
  auto unreadable = client(2)->verify_startup_continuity(
      kSeal, 9, filled(9), 0, [](uint64_t) -> std::expected<ByteArray<32>, std::string> {
        return std::unexpected(std::string("JournalIo(\"EIO\")"));
      });
  EXPECT_EQ(unreadable.error(), "JournalIo(\"EIO\")");
  // A journal that grew through the witnesses' tips is theirs: they catch up.
  ASSERT_TRUE(client(2)->verify_startup_continuity(kSeal, 9, filled(9), 0, journal()));

  // Too few witnesses answer.
  witnesses_[0].kill();
  witnesses_[1].kill();
  auto unavailable = client(2)->verify_startup_continuity(kSeal, 9, filled(9), 0, journal());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().rfind("QUORUM_STARTUP_UNAVAILABLE (1/2): " + witnesses_[0].addr() + ": connect ", 0),
            0u)
      << unavailable.error();
}

TEST_F(QuorumTest, EmptyLocalTipDoesNotCommit) {
  auto q = client(3);
  ASSERT_TRUE(q->verify_startup_continuity(kSeal, 0, ByteArray<32>{}, 0, journal()));
  for (size_t i = 0; i < witnesses_.size(); ++i) EXPECT_FALSE(fs::exists(witnesses_[i].state_path()));
  // Every witness's key is pinned by the start-up contact.
  for (const auto& addr : witnesses_.addrs()) EXPECT_TRUE(q->pinned_key(addr));
}

TEST(QuorumAck, SignatureMustCoverTheExpectedTip) {
  auto key = p256::SigningKey::from_scalar(filled(7));
  const auto& pub = key->public_key().compressed();
  auto sig = key->sign(quorum_ack_signing_msg(kSeal, 4, filled(4), filled(1))).value();
  WitnessAnswer a;
  a.ok = true;
  a.pubkey_compressed_hex = encode_hex(pub);
  a.sig_hex = encode_hex(sig);
  EXPECT_TRUE(QuorumClient::verify_ack_signature(pub, a, kSeal, 4, filled(4), filled(1)));

  struct Case {
    const char* name;
    std::function<void(WitnessAnswer&)> change;
    uint64_t seq;
    std::string error;
  };
  const Case cases[] = {
      {"other tip", [](WitnessAnswer&) {}, 5, "WITNESS_ACK_SIGNATURE_INVALID"},
      {"no key", [](WitnessAnswer& x) { x.pubkey_compressed_hex.reset(); }, 4, "missing pubkey_compressed_hex"},
      {"short key", [](WitnessAnswer& x) { x.pubkey_compressed_hex = "02"; }, 4, "expected 33 bytes (66 hex chars)"},
      {"other key", [](WitnessAnswer& x) { x.pubkey_compressed_hex = encode_hex(filled<33>(2)); }, 4,
       "WITNESS_ACK_PUBKEY_MISMATCH"},
      {"no sig", [](WitnessAnswer& x) { x.sig_hex.reset(); }, 4, "missing sig_hex"},
      {"zero sig", [](WitnessAnswer& x) { x.sig_hex = std::string(128, '0'); }, 4, "invalid witness sig"},
  };
  for (const auto& c : cases) {
    WitnessAnswer b = a;
    c.change(b);
    auto r = QuorumClient::verify_ack_signature(pub, b, kSeal, c.seq, filled(4), filled(1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A key that is not a point (x beyond the field), as the session's key.
  ByteArray<33> not_a_point = filled<33>(0xff);
  not_a_point[0] = 0x02;
  WitnessAnswer bad = a;
  bad.pubkey_compressed_hex = encode_hex(not_a_point);
  auto r = QuorumClient::verify_ack_signature(not_a_point, bad, kSeal, 4, filled(4), filled(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid witness P-256 verifying key");
}

}  // namespace
}  // namespace vy::quorum
