/*
 * Pins the exact bytes that an attested report signs and the order in which its signature check
 * refuses bad input. A sample report becomes a message of fixed-width fields followed by the
 * witness anchor as JSON text; the tests compare it with literal hex, check its length and change
 * fields one at a time. The last test signs the sample, which fills in the report's signature, and
 * verifies altered copies against good and bad public keys. Signer and verifier must build
 * identical bytes, so a changed layout would invalidate existing signatures.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/hash.h"
#include "base/hex.h"
#include "support/commitment_fixtures.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_zk_witness/commitments/commitment_json.h"

namespace vy {
namespace {

using Kind = FederatedError::Kind;

// The seal bytes run from 1 to 32 and the lease id bytes from 01 to 08, so a swapped or reversed
// field shows up in the expected hex. The balances add up to the cap: 10 + 0 + 5 + 80 + 5 = 100.
AttestedReport sample_report() {
  AttestedReport r;
  for (size_t i = 0; i < 32; ++i) r.epoch_seal[i] = static_cast<uint8_t>(i + 1);
  r.lease_id = 0x0102030405060708;
  r.node_id = 7;
  r.lease_cap = 100;
  r.balances = {10, 0, 5, 80, 5};
  r.witness_anchor = genesis_anchor(r.epoch_seal);
  return r;
}

TEST(AttestedReportMessage, ExactBytes) {
  AttestedReport r = sample_report();
  auto msg = attested_report_message(r);
  ASSERT_TRUE(msg.has_value());
  // 26 label bytes, 32 of seal, three 8-byte integers and five 8-byte balances make 122. Integers
  // are little-endian: the lease id appears as 0807060504030201, and spent = 80 as 50 followed by
  // seven zero bytes.
  const std::string fixed =
      "76792d6665642f61747465737465642d7265706f72742f763200010203040506"
      "0708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20080706050403"
      "0201070000000000000064000000000000000a00000000000000000000000000"
      "0000050000000000000050000000000000000500000000000000";
  ASSERT_EQ(msg->size(), 122 + trusted_anchor_json(r.witness_anchor).size());
  EXPECT_EQ(encode_hex(ByteView(*msg).first(122)), fixed);
  EXPECT_EQ(as_chars(ByteView(*msg).subspan(122)), trusted_anchor_json(r.witness_anchor));
  EXPECT_EQ(as_chars(ByteView(*msg).subspan(122, 15)), "{\"epoch_seal\":[");
  EXPECT_EQ(kAttestedReportLabel.size(), 26u);

  auto same = encode_attested_report_message(r.epoch_seal, r.lease_id, r.node_id, r.lease_cap, r.balances,
                                             r.witness_anchor);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *msg);
}

TEST(AttestedReportMessage, LengthFollowsTheAnchorText) {
  // An anchor whose JSON is 250 bytes: 21 three-digit bytes in the seal, all
  // else single digits.
  TrustedAnchor a;
  for (size_t i = 0; i < 32; ++i) a.epoch_seal[i] = i < 21 ? 200 : 1;
  ASSERT_EQ(trusted_anchor_json(a).size(), 250u);
  auto msg = encode_attested_report_message(a.epoch_seal, 1, 2, 3, {}, a);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->size(), 372u);
}

TEST(AttestedReportMessage, EveryFieldIsSigned) {
  const AttestedReport base = sample_report();
  const Bytes m0 = *attested_report_message(base);
  // The seal edit touches only the report's own copy; the anchor keeps the seal it was built from,
  // so the difference must come from the fixed part.
  std::vector<std::function<void(AttestedReport&)>> edits = {
      [](AttestedReport& r) { r.epoch_seal[31] ^= 1; },
      [](AttestedReport& r) { r.lease_id += 1; },
      [](AttestedReport& r) { r.node_id += 1; },
      [](AttestedReport& r) { r.lease_cap += 1; },
      [](AttestedReport& r) { r.balances.available += 1; },
      [](AttestedReport& r) { r.balances.reserved += 1; },
      [](AttestedReport& r) { r.balances.armed += 1; },
      [](AttestedReport& r) { r.balances.spent += 1; },
      [](AttestedReport& r) { r.balances.retained_indeterminate += 1; },
      [](AttestedReport& r) { r.witness_anchor.mint_count += 1; },
      [](AttestedReport& r) { r.witness_anchor.terminal_head[0] ^= 1; },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    AttestedReport r = base;
    edits[i](r);
    EXPECT_NE(*attested_report_message(r), m0) << i;
  }
}

TEST(AttestedReportMessage, SignatureChecksInOrder) {
  auto key = p256::SigningKey::from_scalar(
      *decode_hex_fixed<32>("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
  ASSERT_TRUE(key.has_value());
  const ByteArray<33> pub = key->public_key().compressed();
  AttestedReport r = sample_report();
  ASSERT_TRUE(sign_attested_report(*key, r).has_value());
  EXPECT_TRUE(verify_attested_report_signature(pub, r).has_value());
  // The signature is over SHA-256 of the message.
  EXPECT_TRUE(key->public_key().verify_digest(sha256(*attested_report_message(r)), r.report_ecdsa_sig));

  ByteArray<33> uncompressed_prefix = pub;
  uncompressed_prefix[0] = 0x04;
  ByteArray<33> off_curve{};
  off_curve[0] = 0x02;
  off_curve[32] = 1;  // x = 1: x^3 - 3x + b is not a square mod p

  // ASSERT_FALSE returns from the lambda alone, so later cases still run after one fails.
  auto expect_kind = [](const std::expected<void, FederatedError>& e, Kind k, const char* what) {
    ASSERT_FALSE(e.has_value()) << what;
    EXPECT_EQ(e.error().kind, k) << what;
  };
  AttestedReport bad_sig = r;
  bad_sig.report_ecdsa_sig = {};  // r = 0, s = 0
  expect_kind(verify_attested_report_signature(uncompressed_prefix, r), Kind::InvalidNodePublicKey, "0x04 key");
  // Key and signature are both bad here, and the key's error is the one reported.
  expect_kind(verify_attested_report_signature(uncompressed_prefix, bad_sig), Kind::InvalidNodePublicKey,
              "key before signature");
  expect_kind(verify_attested_report_signature(ByteView(pub).first(32), r), Kind::InvalidNodePublicKey, "short key");
  expect_kind(verify_attested_report_signature(off_curve, r), Kind::InvalidNodePublicKey, "off curve");

  AttestedReport r_zero = r;
  std::fill(r_zero.report_ecdsa_sig.begin(), r_zero.report_ecdsa_sig.begin() + 32, 0);
  expect_kind(verify_attested_report_signature(pub, r_zero), Kind::InvalidSignature, "r = 0");
  AttestedReport s_n = r;
  auto n = *decode_hex_fixed<32>("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // s fills the last 32 bytes. n is the order of the P-256 group and valid values run from 1 to n
  // - 1, so this is the first value past the range.
  std::copy(n.begin(), n.end(), s_n.report_ecdsa_sig.begin() + 32);
  expect_kind(verify_attested_report_signature(pub, s_n), Kind::InvalidSignature, "s = n");

  AttestedReport tampered = r;
  tampered.balances.spent += 1;
  expect_kind(verify_attested_report_signature(pub, tampered), Kind::InvalidSignature, "tampered");
  auto other = p256::generate_p256_signing_key();
  ASSERT_TRUE(other.has_value());
  // A well-formed key that did not sign gets past the key checks and fails only at the signature.
  expect_kind(verify_attested_report_signature(other->public_key().compressed(), r), Kind::InvalidSignature,
              "other key");
}

}  // namespace
}  // namespace vy
