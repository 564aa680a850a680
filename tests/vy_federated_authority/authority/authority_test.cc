/*
 * Exercises an epoch authority that runs without a journal: its error texts, its MAC layouts and
 * the life of leases from mint to settlement. Minting moves an amount from available to armed; a
 * lease then closes once, either by a signed report that splits its cap into released, spent and
 * retained parts, or by a forfeit that retains all of it. The tests also fix the order of checks,
 * the behaviour exactly at expiry and the poisoned state after an exception under the lock. A
 * randomized test compares the ledger with a small model.
 */
#include "vy_federated_authority/authority/authority.h"

#include <gtest/gtest.h>

#include "support/authority_peer.h"
#include "support/filled.h"

#include <random>
#include <stdexcept>

#include "base/hash.h"
#include "base/hex.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/authority/tdx_policy.h"

namespace vy {
namespace {

using K = FederatedError::Kind;

using testing::filled;

const ByteArray<32> kSeal = filled(0x11);
const ByteArray<32> kKey = filled(0x22);
constexpr uint64_t kExpiry = 1'000'000;

std::shared_ptr<FederatedEpochAuthority> make(uint64_t cap = 100) {
  auto a = FederatedEpochAuthority::create(kSeal, cap, kExpiry, kKey);
  EXPECT_TRUE(a);
  return *a;
}

TEST(FederatedError, DisplayTexts) {
  EXPECT_EQ(FederatedError::Accounting(accounting::Error::InsufficientAvailable).to_string(),
            "Accounting(InsufficientAvailable)");
  EXPECT_EQ(FederatedError::Accounting(accounting::Error::ArithmeticOverflow).to_string(),
            "Accounting(ArithmeticOverflow)");
  EXPECT_EQ(FederatedError::DisallowedRtmr(0).to_string(), "DisallowedRtmr(0)");
  EXPECT_EQ(FederatedError::DisallowedRtmr(3).to_string(), "DisallowedRtmr(3)");
  EXPECT_EQ(FederatedError::WitnessMintCountMismatch(5, 4).to_string(),
            "WitnessMintCountMismatch { reported_spent: 5, witness_mints: 4 }");
  EXPECT_EQ(FederatedError::of(K::Poisoned).to_string(), "Poisoned");
  EXPECT_EQ(FederatedError::JournalIo("No space left on device (os error 28)").to_string(),
            "JournalIo(\"No space left on device (os error 28)\")");
  // Quotes, backslashes and newlines come out escaped, so the error text stays on one line.
  EXPECT_EQ(FederatedError::with_text(K::AttestationRejected, "a \"q\" \\ b\n").to_string(),
            "AttestationRejected(\"a \\\"q\\\" \\\\ b\\n\")");
}

TEST(Authenticators, LayoutsAndLabels) {
  // The lease label is 16 bytes with its zero byte, and the message is a 32-byte seal plus four
  // 8-byte integers: 16 + 64 = 80. A report carries three integers and five balances: 17 + 32 + 24
  // + 40 = 113.
  EXPECT_EQ(kLeaseLabel.size() + lease_message(kSeal, 1, 2, 3, 4).size(), 80u);
  EXPECT_EQ(kReportLabel.size() + report_message(kSeal, 1, 2, 3, {}).size(), 113u);
  EXPECT_EQ(kNodeReportKeyLabel.size() + 40, 66u);
  EXPECT_EQ(kChallengeLabel.size() + 48, 72u);

  // The lease MAC is HMAC over the label with its zero byte and LE integers.
  Bytes input(kLeaseLabel.begin(), kLeaseLabel.end());
  auto msg = lease_message(kSeal, 7, 9, 30, kExpiry);
  input.insert(input.end(), msg.begin(), msg.end());
  ByteArray<32> expected = hmac_sha256(kKey, input);
  EXPECT_EQ(compute_mac(kKey, kLeaseLabel, {msg}), expected);
  EXPECT_TRUE(verify_mac(kKey, kLeaseLabel, msg, expected));
  // Without the zero byte, or with big-endian integers, it differs.
  EXPECT_FALSE(verify_mac(kKey, kLeaseLabel.substr(0, 15), msg, expected));
  auto be = msg;
  // Bytes 32 to 39 hold the first integer after the seal, here 7; reversing them moves the 07 from
  // the first byte to the last.
  std::reverse(be.begin() + 32, be.begin() + 40);
  EXPECT_FALSE(verify_mac(kKey, kLeaseLabel, be, expected));
  auto last = expected;
  last[31] ^= 1;
  EXPECT_FALSE(verify_mac(kKey, kLeaseLabel, msg, last));

  // A report key depends on both node and seal, so one node's key cannot sign for another node or
  // another epoch.
  EXPECT_NE(derive_node_report_key(kKey, kSeal, 1), derive_node_report_key(kKey, kSeal, 2));
  EXPECT_NE(derive_node_report_key(kKey, kSeal, 1), derive_node_report_key(kKey, filled(0x12), 1));
  ByteArray<33> p{};
  p[0] = 2;
  EXPECT_EQ(p256_pubkey_commitment(p), sha256(p));
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(encode_hex_32(filled(0xab)), abab);
}

TEST(Authority, CreationValidatesParameters) {
  EXPECT_EQ(FederatedEpochAuthority::create(ByteArray<32>{}, 100, kExpiry, kKey).error().kind,
            K::InvalidConfiguration);
  EXPECT_EQ(FederatedEpochAuthority::create(kSeal, 100, 0, kKey).error().kind, K::InvalidConfiguration);
  EXPECT_EQ(FederatedEpochAuthority::create(kSeal, 100, kExpiry, ByteArray<32>{}).error().kind,
            K::InvalidConfiguration);
  // A cap of 0 is valid, unlike an expiry of 0.
  auto zero_cap = FederatedEpochAuthority::create(kSeal, 0, kExpiry, kKey);
  ASSERT_TRUE(zero_cap);
  EXPECT_TRUE(*(*zero_cap)->is_conserved());

  // The same policy object is edited between the attempts: first the allow-list is missing, then
  // nothing, then the root. The root text is only a first line, so creation does not parse the
  // certificate.
  auto policy = std::make_shared<TdxAdmissionPolicy>();
  policy->trusted_root_pem = "-----BEGIN CERTIFICATE-----";
  EXPECT_EQ(FederatedEpochAuthority::new_with_tdx_policy(kSeal, 100, kExpiry, kKey, policy).error().kind,
            K::InvalidConfiguration);  // empty allow-list
  policy->allowed_mrtds.insert(ByteArray<48>{});
  EXPECT_TRUE(FederatedEpochAuthority::new_with_tdx_policy(kSeal, 100, kExpiry, kKey, policy));
  policy->trusted_root_pem.clear();
  EXPECT_EQ(FederatedEpochAuthority::new_with_tdx_policy(kSeal, 100, kExpiry, kKey, policy).error().kind,
            K::InvalidConfiguration);
}

TEST(Authority, MintLimitsAndExpiry) {
  auto a = make(100);
  EXPECT_TRUE(a->mint_remote_lease(1, 40, kExpiry));  // now = expiry still allowed
  EXPECT_EQ(a->mint_remote_lease(1, 1, kExpiry + 1).error().kind, K::Expired);
  EXPECT_TRUE(a->mint_remote_lease(2, 40, 0));
  auto third = a->mint_remote_lease(3, 40, 0);
  // Two mints of 40 leave 20, so a third is refused. It uses up no id: the next lease is still
  // number 3.
  EXPECT_EQ(third.error(), FederatedError::Accounting(accounting::Error::InsufficientAvailable));
  auto next = a->mint_remote_lease(3, 0, 0);  // amount 0 is a lease too, and takes the next id
  ASSERT_TRUE(next);
  EXPECT_EQ(next->lease_id, 3u);
  EXPECT_EQ(next->lease_cap, 0u);
  EXPECT_EQ(next->expiry_ns, kExpiry);
  EXPECT_EQ(*a->active_lease_count(), 3u);
  EXPECT_EQ(a->balances()->available, 20u);
}

TEST(Authority, LeaseVerification) {
  auto a = make();
  auto lease = *a->mint_remote_lease(5, 30, 0);
  EXPECT_TRUE(a->verify_remote_lease(lease, kExpiry));
  EXPECT_EQ(a->verify_remote_lease(lease, kExpiry + 1).error().kind, K::Expired);
  auto tampered = lease;
  tampered.lease_cap = 31;
  EXPECT_EQ(a->verify_remote_lease(tampered, 0).error().kind, K::InvalidSignature);
  tampered = lease;
  tampered.authority_hmac[31] ^= 1;
  EXPECT_EQ(a->verify_remote_lease(tampered, 0).error().kind, K::InvalidSignature);
  tampered = lease;
  tampered.epoch_seal[0] ^= 1;
  // The changed seal breaks the MAC as well, but the seal is compared first.
  EXPECT_EQ(a->verify_remote_lease(tampered, 0).error().kind, K::EpochMismatch);
  // Still verifies after the lease is closed.
  ASSERT_TRUE(a->forfeit_unreachable_lease(lease.lease_id));
  // Verification does not consult the open leases, so success does not mean that the lease can
  // still be settled.
  EXPECT_TRUE(a->verify_remote_lease(lease, 0));
}

TEST(Authority, ReconcileChecksInOrder) {
  auto a = make();
  auto lease = *a->mint_remote_lease(5, 30, 0);
  NodeBalances b{5, 0, 0, 20, 5};
  auto report = sign_terminal_report(a->node_report_key(5), lease, b);

  // These copies keep the old MAC, which no longer fits the changed fields. Getting the specific
  // error shows that seal, lease id, node and cap are checked before the MAC.
  auto wrong = report;
  wrong.epoch_seal[0] ^= 1;
  EXPECT_EQ(a->reconcile_signed_report(wrong).error().kind, K::EpochMismatch);
  wrong = report;
  wrong.lease_id = 99;
  EXPECT_EQ(a->reconcile_signed_report(wrong).error().kind, K::UnknownOrClosedLease);
  wrong = report;
  wrong.node_id = 6;
  EXPECT_EQ(a->reconcile_signed_report(wrong).error().kind, K::NodeMismatch);
  wrong = report;
  wrong.lease_cap = 31;
  EXPECT_EQ(a->reconcile_signed_report(wrong).error().kind, K::CapMismatch);
  wrong = sign_terminal_report(a->node_report_key(6), lease, b);  // another node's key
  EXPECT_EQ(a->reconcile_signed_report(wrong).error().kind, K::InvalidSignature);
  // Properly signed, but 5 + 20 + 6 = 31 against a cap of 30. The MAC passes and the accounting
  // refuses, which leaves the lease open for the correct report below.
  auto bad_sum = sign_terminal_report(a->node_report_key(5), lease, {5, 0, 0, 20, 6});
  EXPECT_EQ(a->reconcile_signed_report(bad_sum).error(),
            FederatedError::Accounting(accounting::Error::InvalidState));

  auto s = a->reconcile_signed_report(report);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Settlement{5, 20, 5}));
  // The mint left 70 available and the 5 released make 75. The lease is now closed, so sending the
  // report again cannot credit it twice.
  EXPECT_EQ(*a->balances(), (CoordinatorBalances{75, 0, 20, 5}));
  EXPECT_EQ(a->reconcile_signed_report(report).error().kind, K::UnknownOrClosedLease);
}

TEST(Authority, ForfeitExpiredLeasesOnlyAtExpiry) {
  auto a = make();
  ASSERT_TRUE(a->mint_remote_lease(1, 10, 0));
  ASSERT_TRUE(a->mint_remote_lease(2, 20, 0));
  EXPECT_TRUE(a->forfeit_expired_leases(kExpiry - 1)->empty());
  EXPECT_EQ(*a->active_lease_count(), 2u);
  // Leases are forfeited at the exact expiry time, although minting and verification still accept
  // that same time. Nothing returns to available: 10 + 20 = 30 goes to retained.
  EXPECT_EQ(*a->forfeit_expired_leases(kExpiry), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(*a->balances(), (CoordinatorBalances{70, 0, 0, 30}));
  EXPECT_EQ(a->forfeit_unreachable_lease(1).error().kind, K::UnknownOrClosedLease);
}

// create() is given no TDX policy, and without one both kinds of challenge are refused.
TEST(Authority, ChallengesNeedAPolicy) {
  auto a = make();
  EXPECT_EQ(a->issue_enrollment_challenge(1).error().kind, K::InvalidConfiguration);
  EXPECT_EQ(a->stage_epoch_seal_challenge(1).error().kind, K::InvalidConfiguration);
}

TEST(Authority, AnExceptionInsideTheLockPoisonsEverythingLocked) {
  auto a = make();
  auto lease = *a->mint_remote_lease(1, 10, 0);
  EXPECT_EQ(a->poison_cause(), std::nullopt);
  auto r = testing::AuthorityPeer::with_state(*a, [](FederatedState&) -> FedResult<int> { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.error().kind, K::Poisoned);
  // The cause stays for diagnostics; callers still see only Poisoned.
  EXPECT_EQ(a->poison_cause(), "exception: boom");
  // The thrown 7 is not a std::exception, so it has no what() text to offer as a cause.
  auto again = testing::AuthorityPeer::with_state(*a, [](FederatedState&) -> FedResult<int> { throw 7; });
  EXPECT_EQ(again.error().kind, K::Poisoned);
  EXPECT_EQ(a->poison_cause(), "exception: boom");  // the first cause is kept
  EXPECT_EQ(a->balances().error().kind, K::Poisoned);
  EXPECT_EQ(a->is_conserved().error().kind, K::Poisoned);
  EXPECT_EQ(a->active_lease_count().error().kind, K::Poisoned);
  EXPECT_EQ(a->mint_remote_lease(1, 1, 0).error().kind, K::Poisoned);
  // Lock-free operations keep answering.
  EXPECT_TRUE(a->verify_remote_lease(lease, 0));
  // The key is derived from the coordinator key, the seal and the node id, so poisoned state does
  // not affect it.
  EXPECT_EQ(a->node_report_key(1), derive_node_report_key(kKey, kSeal, 1));
}

// Random mint/reconcile/forfeit sequences: the ledger stays conserved after
// every step and matches a simple model.
TEST(Authority, ConservationUnderRandomOperations) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    uint64_t cap = rng() % 1000;
    auto a = make(cap);
    std::vector<RemoteLease> open;
    uint64_t model_spent = 0, model_retained = 0, model_armed = 0;
    for (int step = 0; step < 60; ++step) {
      // 0 mints, 1 forfeits, 2 and 3 reconcile; with no open lease, every draw mints.
      int op = static_cast<int>(rng() % 4);
      if (op == 0 || open.empty()) {
        // For cap 100 this draws 0 to 26, so several leases fit before one is refused. The + 2
        // keeps the divisor above zero and lets cap 0 try an amount of 1.
        uint64_t amount = rng() % (cap / 4 + 2);
        auto lease = a->mint_remote_lease(rng() % 5, amount, 0);
        if (lease) {
          open.push_back(*lease);
          model_armed += amount;
        } else {
          EXPECT_EQ(lease.error(), FederatedError::Accounting(accounting::Error::InsufficientAvailable));
        }
      } else {
        size_t i = rng() % open.size();
        RemoteLease lease = open[i];
        open.erase(open.begin() + static_cast<long>(i));
        if (op == 1) {
          ASSERT_TRUE(a->forfeit_unreachable_lease(lease.lease_id));
          model_retained += lease.lease_cap;
        } else {
          // Split the cap over the five balances at random.
          uint64_t left = lease.lease_cap, parts[5];
          // Each part takes between 0 and what is left, and the fifth takes the rest, so the sum
          // is the cap. With a cap of 10, draws of 4, 0, 5 and 1 leave 0 for the last.
          for (int k = 0; k < 4; ++k) {
            parts[k] = left ? rng() % (left + 1) : 0;
            left -= parts[k];
          }
          parts[4] = left;
          NodeBalances b{parts[0], parts[1], parts[2], parts[3], parts[4]};
          auto s = a->reconcile_signed_report(sign_terminal_report(a->node_report_key(lease.node_id), lease, b));
          ASSERT_TRUE(s);
          // Available and reserved parts go back to available, for which the model keeps no
          // counter.
          model_spent += b.spent;
          model_retained += b.armed + b.retained_indeterminate;
        }
        // Both ways of closing take the whole cap out of armed, however the report split it.
        model_armed -= lease.lease_cap;
      }
      ASSERT_TRUE(*a->is_conserved());
      auto bal = *a->balances();
      ASSERT_EQ(bal.armed, model_armed);
      ASSERT_EQ(bal.spent, model_spent);
      ASSERT_EQ(bal.retained_indeterminate, model_retained);
      ASSERT_EQ(*a->active_lease_count(), open.size());
    }
  }
}

}  // namespace
}  // namespace vy
