/*
 * Checks the Roughtime verifier, and the Ed25519 code under it, against answers built by a test
 * responder. A typical test passes a nonce and options to the responder, then hands the encoded
 * answer, the nonce and the root key to the verifier, which returns a midpoint and radius or an
 * error text. Errors are introduced by editing a message's entries before encoding, by a responder
 * fault option, or by flipping a byte in the finished answer. Error texts are compared exactly, so
 * where an answer has several defects the expected text also fixes which check comes first.
 */
#include "vy_federated_authority/roughtime/roughtime_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/ed25519.h"
#include "base/hex.h"
#include "support/roughtime_server.h"

namespace vy {
namespace {

using testing::Ed25519SigningKey;
using testing::RoughtimeAnswerOptions;
using testing::RoughtimeFault;
using testing::RoughtimeResponder;
using testing::RoughtimeTweaks;

// In microseconds. The uneven last six digits make a loss of precision to whole seconds or
// milliseconds show up wherever midp_us is compared exactly.
constexpr uint64_t kMidp = 1'700'000'000'123'456;

// The first byte is seed * 31 modulo 256 and the rest count up from it: seed 10 starts at 54, seed
// 11 at 85. Since 31 is odd, two different seeds always differ in the first byte, so the nonces of
// a batch are distinct.
ByteArray<64> nonce_of(uint8_t seed) {
  ByteArray<64> n;
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(seed * 31 + i);
  return n;
}

ByteArray<32> seed_of(uint8_t b) {
  ByteArray<32> s;
  s.fill(b);
  return s;
}

// A fixed responder keeps answers deterministic across runs.
const RoughtimeResponder& responder() {
  // Built on the first call and then shared by the tests through a const reference. The two seeds
  // differ, so its two keys do as well.
  static const RoughtimeResponder r(seed_of(1), seed_of(2));
  return r;
}

// Leaves the fault and the delegation window at their defaults. Callers that need others change
// the returned copy, as the window and fault tests do.
RoughtimeAnswerOptions opts_at(uint64_t midp) {
  RoughtimeAnswerOptions o;
  o.midp_us = midp;
  o.radi_us = 250'000;
  return o;
}

// Edits for one level's entry list.
std::function<void(std::vector<RtEntry>&)> drop(uint32_t tag) {
  // The tag is captured by value because the edit runs long after drop has returned. An absent tag
  // leaves the list as it was.
  return [tag](std::vector<RtEntry>& es) { std::erase_if(es, [tag](const RtEntry& e) { return e.first == tag; }); };
}
// Replaces the value of entries that already carry the tag and adds nothing when the tag is
// absent. The edit owns a copy of the value, so it can run more than once.
std::function<void(std::vector<RtEntry>&)> set(uint32_t tag, Bytes value) {
  return [tag, value](std::vector<RtEntry>& es) {
    for (auto& e : es)
      if (e.first == tag) e.second = value;
  };
}
// Each message level has a single edit slot, so a case that needs two changes at one level joins
// them here. They run in order, and b sees what a left.
std::function<void(std::vector<RtEntry>&)> both(std::function<void(std::vector<RtEntry>&)> a,
                                                std::function<void(std::vector<RtEntry>&)> b) {
  return [a, b](std::vector<RtEntry>& es) {
    a(es);
    b(es);
  };
}
// Roughtime integers are little-endian: le32(2) gives the bytes 2, 0, 0, 0.
Bytes le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Tweaks at one level only.
using Edit = std::function<void(std::vector<RtEntry>&)>;
// The other three edits stay empty, so the nested messages are built normally and only the outer
// entry list changes.
RoughtimeTweaks on_top(Edit e) {
  RoughtimeTweaks t;
  t.top = std::move(e);
  return t;
}
RoughtimeTweaks on_cert(Edit e) {
  RoughtimeTweaks t;
  t.cert = std::move(e);
  return t;
}
// DELE is covered by the certificate signature. The extra-tag test edits DELE and SREP and still
// expects valid signatures, so the responder has to apply these edits before it signs; cases built
// this way reach the checks behind the signature.
RoughtimeTweaks on_dele(Edit e) {
  RoughtimeTweaks t;
  t.dele = std::move(e);
  return t;
}
RoughtimeTweaks on_srep(Edit e) {
  RoughtimeTweaks t;
  t.srep = std::move(e);
  return t;
}

// y = 2 gives an x^2 that is not a square mod p: no such point.
Bytes off_curve_point() {
  // The encoding is little-endian, so the low byte alone sets y, and the clear top bit of the last
  // byte is the sign of x. The full 32 bytes get the value past length checks, leaving decoding as
  // the step that fails.
  Bytes b(32, 0);
  b[0] = 2;
  return b;
}

// Flips one byte of `needle`'s occurrence inside `hay`.
Bytes flip_inside(Bytes hay, ByteView needle, size_t at) {
  // Only the first occurrence is changed, and `at` must be below needle.size(), which is not
  // checked here. Nested messages appear verbatim in the encoded answer, which is why an inner
  // value can be found in the outer bytes.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  EXPECT_NE(it, hay.end());
  // EXPECT_NE does not stop the function, so this guard keeps a failed search from writing past
  // the end.
  if (it != hay.end()) *(it + static_cast<std::ptrdiff_t>(at)) ^= 0x01;
  return hay;
}

// ---------- Ed25519 ----------

TEST(Ed25519, Rfc8032VectorsVerifyAndSigningMatches) {
  struct Vec {
    const char* secret;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Vec vecs[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const Vec& v : vecs) {
    auto pub = *decode_hex_vec(v.pub);
    auto msg = *decode_hex_vec(v.msg);
    auto sig = *decode_hex_vec(v.sig);
    auto key = Ed25519PublicKey::from_bytes(pub);
    // Must be an ASSERT, since the key is dereferenced from here on.
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->verify(msg, sig));
    Bytes bad = sig;
    // Byte 5 lies in the first half of the signature, the encoded point R; the scalar in bytes 32
    // to 63 stays valid.
    bad[5] ^= 0x40;
    EXPECT_FALSE(key->verify(msg, bad));
    // A signature one byte short has to be refused by its length, without reading a 64th byte.
    EXPECT_FALSE(key->verify(msg, ByteView(sig).first(63)));
    auto signer = Ed25519SigningKey::from_seed(*decode_hex_fixed<32>(v.secret));
    // Ed25519 signing is deterministic, so the public key and signature can be compared with the
    // vectors byte for byte.
    EXPECT_EQ(encode_hex(signer.public_key()), v.pub);
    EXPECT_EQ(encode_hex(signer.sign(msg)), v.sig);
  }
}

TEST(Ed25519, PointDecodingFollowsTheRfc) {
  auto from_hex = [](const char* h) { return *decode_hex_vec(h); };
  struct Case {
    const char* name;
    Bytes encoded;
    bool decodes;
  };
  // At y = 1, x is 0, so a set sign bit asks for a negative zero and is refused. The encoding of p
  // would reduce to y = 0, which is on the curve, so that row passes only if values not below p
  // are refused before reduction.
  const std::vector<Case> cases = {
      {"identity (y=1)", from_hex("0100000000000000000000000000000000000000000000000000000000000000"), true},
      {"negative zero x", from_hex("0100000000000000000000000000000000000000000000000000000000000080"), false},
      {"y = p", from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"x^2 not a square (y=2)", off_curve_point(), false},
      {"y=3 is on the curve", from_hex("0300000000000000000000000000000000000000000000000000000000000000"), true},
      {"short", Bytes(31, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_point_decodes(c.encoded), c.decodes) << c.name;
}

// ---------- synthetic answers ----------

TEST(RoughtimeVerify, BatchOfOneHasEmptyPathAndRootIsTheLeaf) {
  const auto nonce = nonce_of(1);
  const Bytes resp = responder().answer_one(nonce, opts_at(kMidp)).value();
  auto top = parse_rt_message(resp);
  ASSERT_TRUE(top.has_value());
  // One leaf is already the root, so there are no siblings to send: zero levels, zero bytes, index
  // 0.
  EXPECT_TRUE(top->at(kRtTagPATH).empty());
  EXPECT_EQ(top->at(kRtTagINDX), le32(0));
  auto srep = parse_rt_message(top->at(kRtTagSREP));
  ASSERT_TRUE(srep.has_value());
  const auto leaf = roughtime_leaf_hash(nonce);
  // The root is the leaf hash of the nonce itself, with no node hash applied over it.
  EXPECT_EQ(srep->at(kRtTagROOT), Bytes(leaf.begin(), leaf.end()));

  auto v = verify_roughtime_response(resp, nonce, responder().root_public_key());
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->midp_us, kMidp);
  EXPECT_EQ(v->radi_us, 250'000u);
}

TEST(RoughtimeVerify, BatchesGiveEveryClientItsOwnPath) {
  for (size_t batch : {2u, 3u, 4u, 5u}) {
    std::vector<ByteArray<64>> nonces;
    for (size_t i = 0; i < batch; ++i) nonces.push_back(nonce_of(static_cast<uint8_t>(10 + i)));
    const auto answers = responder().answer(nonces, opts_at(kMidp)).value();
    // The number of levels is the base-2 logarithm of the batch size, rounded up. Three nonces
    // need 2 levels and 128 bytes of path, five need 3 levels and 192 bytes, and each client in a
    // batch gets a path of the same length, even when the tree is not full.
    const size_t levels = batch <= 2 ? 1 : batch <= 4 ? 2 : 3;
    for (size_t i = 0; i < batch; ++i) {
      auto top = parse_rt_message(answers[i]);
      ASSERT_TRUE(top.has_value());
      EXPECT_EQ(top->at(kRtTagPATH).size(), 64 * levels) << batch;
      auto v = verify_roughtime_response(answers[i], nonces[i], responder().root_public_key());
      ASSERT_TRUE(v.has_value()) << "batch " << batch << " leaf " << i << ": " << v.error();
      EXPECT_EQ(v->midp_us, kMidp);
      // Another client's nonce is not in this answer's path.
      auto other = verify_roughtime_response(answers[i], nonces[(i + 1) % batch], responder().root_public_key());
      // The signatures do not cover the nonce handed to the verifier, so a swapped nonce gets
      // through them and shows up only when the recomputed root differs. The modulo pairs the last
      // client with the first.
      ASSERT_FALSE(other.has_value());
      EXPECT_EQ(other.error(), "ROUGHTIME_MERKLE_PROOF_INVALID");
    }
  }
}

// One way to spoil an answer and the exact text it must yield. Each row uses either tweaks or a
// fault and leaves the other at its neutral value.
struct VerifyCase {
  const char* name;
  RoughtimeTweaks tweaks;
  RoughtimeFault fault;
  const char* error;
};

TEST(RoughtimeVerify, EachLinkFailsWithItsText) {
  // Replacement lengths are multiples of 4 because the encoder refuses others. The first row lacks
  // both SREP and SIG and must report SREP, which fixes the order of those checks. A path of n
  // nodes covers indices below 2^n, so 1 is the first bad index for an empty path and 2 for a
  // single node. That single node is all zeros and could not prove anything, so the range check
  // has to come before the hash comparison.
  const std::vector<VerifyCase> cases = {
      {"no SREP, no SIG", on_top(both(drop(kRtTagSREP), drop(kRtTagSIG))), RoughtimeFault::None, "missing SREP"},
      {"no SIG", on_top(drop(kRtTagSIG)), RoughtimeFault::None, "missing SIG"},
      {"no CERT", on_top(drop(kRtTagCERT)), RoughtimeFault::None, "missing CERT"},
      {"no INDX", on_top(drop(kRtTagINDX)), RoughtimeFault::None, "missing INDX"},
      {"no PATH", on_top(drop(kRtTagPATH)), RoughtimeFault::None, "missing PATH"},
      {"CERT not a message", on_top(set(kRtTagCERT, Bytes(4, 0))), RoughtimeFault::None,
       "invalid Roughtime message length"},
      {"no CERT.DELE", on_cert(drop(kRtTagDELE)), RoughtimeFault::None, "missing CERT.DELE"},
      {"no CERT.SIG", on_cert(drop(kRtTagSIG)), RoughtimeFault::None, "missing CERT.SIG"},
      {"CERT.SIG of 60 bytes", on_cert(set(kRtTagSIG, Bytes(60, 1))), RoughtimeFault::None,
       "invalid CERT Ed25519 signature length"},
      {"wrong delegation signature", RoughtimeTweaks{}, RoughtimeFault::WrongCertSignature,
       "ROUGHTIME_CERT_SIG_INVALID"},
      {"no DELE.PUBK", on_dele(drop(kRtTagPUBK)), RoughtimeFault::None, "missing DELE.PUBK"},
      {"DELE.PUBK of 36 bytes", on_dele(set(kRtTagPUBK, Bytes(36, 1))), RoughtimeFault::None,
       "invalid DELE.PUBK length"},
      {"no DELE.MINT", on_dele(drop(kRtTagMINT)), RoughtimeFault::None, "missing DELE.MINT"},
      {"DELE.MINT of 12 bytes", on_dele(set(kRtTagMINT, Bytes(12, 0))), RoughtimeFault::None,
       "invalid DELE.MINT length"},
      {"no DELE.MAXT", on_dele(drop(kRtTagMAXT)), RoughtimeFault::None, "missing DELE.MAXT"},
      {"DELE.MAXT of 4 bytes", on_dele(set(kRtTagMAXT, Bytes(4, 0xff))), RoughtimeFault::None,
       "invalid DELE.MAXT length"},
      {"delegated key off the curve", on_dele(set(kRtTagPUBK, off_curve_point())), RoughtimeFault::None,
       "invalid delegated Ed25519 pubkey"},
      {"SIG of 68 bytes", on_top(set(kRtTagSIG, Bytes(68, 1))), RoughtimeFault::None,
       "invalid SREP Ed25519 signature length"},
      {"wrong response signature", RoughtimeTweaks{}, RoughtimeFault::WrongResponseSignature,
       "ROUGHTIME_SREP_SIG_INVALID"},
      {"no SREP.MIDP", on_srep(drop(kRtTagMIDP)), RoughtimeFault::None, "missing SREP.MIDP"},
      {"SREP.MIDP of 4 bytes", on_srep(set(kRtTagMIDP, Bytes(4, 0))), RoughtimeFault::None, "invalid SREP.MIDP length"},
      {"no SREP.RADI", on_srep(drop(kRtTagRADI)), RoughtimeFault::None, "missing SREP.RADI"},
      {"SREP.RADI of 8 bytes", on_srep(set(kRtTagRADI, Bytes(8, 0))), RoughtimeFault::None, "invalid SREP.RADI length"},
      {"no SREP.ROOT", on_srep(drop(kRtTagROOT)), RoughtimeFault::None, "missing SREP.ROOT"},
      {"SREP.ROOT of 60 bytes", on_srep(set(kRtTagROOT, Bytes(60, 0))), RoughtimeFault::None,
       "invalid SREP.ROOT length"},
      {"midpoint before MINT", RoughtimeTweaks{}, RoughtimeFault::MidpointOutsideWindow,
       "ROUGHTIME_MIDP_OUTSIDE_DELEGATION_WINDOW"},
      {"INDX of 8 bytes", on_top(set(kRtTagINDX, Bytes(8, 0))), RoughtimeFault::None, "invalid INDX length"},
      // Values are 4-byte aligned on the wire, so 60 and 68 are the nearest
      // lengths around one node that a message can carry.
      {"PATH of 60 bytes", on_top(set(kRtTagPATH, Bytes(60, 0))), RoughtimeFault::None,
       "invalid PATH length (not multiple of 64)"},
      {"PATH of 68 bytes", on_top(set(kRtTagPATH, Bytes(68, 0))), RoughtimeFault::None,
       "invalid PATH length (not multiple of 64)"},
      {"empty PATH with INDX 1", on_top(set(kRtTagINDX, le32(1))), RoughtimeFault::None, "ROUGHTIME_INDX_OUT_OF_RANGE"},
      {"INDX 2 with one node", on_top(both(set(kRtTagINDX, le32(2)), set(kRtTagPATH, Bytes(64, 0)))),
       RoughtimeFault::None, "ROUGHTIME_INDX_OUT_OF_RANGE"},
      {"wrong path", RoughtimeTweaks{}, RoughtimeFault::WrongPath, "ROUGHTIME_MERKLE_PROOF_INVALID"},
      {"garbage", RoughtimeTweaks{}, RoughtimeFault::Garbage, "invalid Roughtime tag count: 4294967295"},
  };
  const auto nonce = nonce_of(3);
  for (const auto& c : cases) {
    auto opts = opts_at(kMidp);
    // Set for every row, with None for those that rely on tweaks, so both kinds of row share one
    // call.
    opts.fault = c.fault;
    const Bytes resp = responder().answer_one(nonce, opts, c.tweaks).value();
    auto v = verify_roughtime_response(resp, nonce, responder().root_public_key());
    // Stops at the first answer that is wrongly accepted, because error() may be read only when
    // there is no value.
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error(), c.error) << c.name;
  }
}

TEST(RoughtimeVerify, RootKeyMustDecode) {
  const auto nonce = nonce_of(4);
  const Bytes resp = responder().answer_one(nonce, opts_at(kMidp)).value();
  // The braces zero the remaining 31 bytes. This is the encoding off_curve_point returns, in the
  // fixed-size type the root key parameter takes.
  ByteArray<32> bad{};
  bad[0] = 2;  // y = 2: not a curve point
  auto v = verify_roughtime_response(resp, nonce, bad);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "invalid Roughtime root Ed25519 pubkey");
  // A valid key of someone else is a signature failure, not a decoding one.
  auto other = verify_roughtime_response(resp, nonce, RoughtimeResponder(seed_of(9), seed_of(8)).root_public_key());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "ROUGHTIME_CERT_SIG_INVALID");
}

TEST(RoughtimeVerify, DelegationWindowIsInclusiveAndFullWidth) {
  const uint64_t maxu = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t mint, midp, maxt;
    bool ok;
  };
  // Both ends belong to the window. The rows at 2^64-1 catch a comparison written as midp < maxt +
  // 1, which would wrap to 0 and refuse everything; the row at 0 catches the same slip with mint -
  // 1.
  const std::vector<Case> cases = {
      {"midp == mint", kMidp, kMidp, kMidp + 10, true},
      {"midp == maxt", kMidp - 10, kMidp, kMidp, true},
      {"midp == mint == maxt", kMidp, kMidp, kMidp, true},
      {"one before mint", kMidp + 1, kMidp, kMidp + 10, false},
      {"one after maxt", kMidp - 10, kMidp, kMidp - 1, false},
      {"maxt = 2^64-1, midp = 2^64-1", 0, maxu, maxu, true},
      {"maxt = 2^64-2, midp = 2^64-1", 0, maxu, maxu - 1, false},
      {"midp 0, mint 0", 0, 0, maxu, true},
  };
  const auto nonce = nonce_of(5);
  for (const auto& c : cases) {
    // The radius stays at 250,000 microseconds, far wider than the 10 microsecond windows, so the
    // accepted rows also show that the midpoint alone is compared, not midpoint plus or minus
    // radius.
    RoughtimeAnswerOptions o = opts_at(c.midp);
    o.mint_us = c.mint;
    o.maxt_us = c.maxt;
    auto v = verify_roughtime_response(responder().answer_one(nonce, o).value(), nonce, responder().root_public_key());
    if (c.ok) {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error();
      EXPECT_EQ(v->midp_us, c.midp) << c.name;
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_EQ(v.error(), "ROUGHTIME_MIDP_OUTSIDE_DELEGATION_WINDOW") << c.name;
    }
  }
}

TEST(RoughtimeVerify, OneByteChangesAfterSigning) {
  const auto nonce = nonce_of(6);
  const Bytes resp = responder().answer_one(nonce, opts_at(kMidp)).value();
  // The parsed values serve as search patterns for flip_inside, which locates the same bytes in
  // the encoded answer.
  auto top = *parse_rt_message(resp);
  auto cert = *parse_rt_message(top.at(kRtTagCERT));
  const auto& root_key = responder().root_public_key();

  // A flip keeps the length, so the outer message still parses and the changed content is caught
  // by the signature over it.
  auto srep_changed = verify_roughtime_response(flip_inside(resp, top.at(kRtTagSREP), 20), nonce, root_key);
  ASSERT_FALSE(srep_changed.has_value());
  EXPECT_EQ(srep_changed.error(), "ROUGHTIME_SREP_SIG_INVALID");

  auto dele_changed = verify_roughtime_response(flip_inside(resp, cert.at(kRtTagDELE), 30), nonce, root_key);
  ASSERT_FALSE(dele_changed.has_value());
  EXPECT_EQ(dele_changed.error(), "ROUGHTIME_CERT_SIG_INVALID");

  // The certificate is checked first when both are broken.
  Bytes both_changed = flip_inside(flip_inside(resp, top.at(kRtTagSREP), 20), cert.at(kRtTagDELE), 30);
  auto both_v = verify_roughtime_response(both_changed, nonce, root_key);
  ASSERT_FALSE(both_v.has_value());
  EXPECT_EQ(both_v.error(), "ROUGHTIME_CERT_SIG_INVALID");

  ByteArray<64> other_nonce = nonce;
  // Changes the last bit of the last byte, so the test fails if the leaf hash leaves out the end
  // of the nonce. The answer itself is untouched and both its signatures hold.
  other_nonce[63] ^= 0x80;
  auto nonce_changed = verify_roughtime_response(resp, other_nonce, root_key);
  ASSERT_FALSE(nonce_changed.has_value());
  EXPECT_EQ(nonce_changed.error(), "ROUGHTIME_MERKLE_PROOF_INVALID");
}

TEST(RoughtimeVerify, ExtraTagsAnywhereAreIgnored) {
  // One unknown tag carries a value and the other is empty, so both shapes have to be skipped.
  auto add_unknown = [](std::vector<RtEntry>& es) {
    es.emplace_back(0x01020304u, Bytes(8, 7));
    es.emplace_back(0xFFFFFFFEu, Bytes{});
  };
  // The slots are, in order, DELE, CERT, SREP and the top level.
  const RoughtimeTweaks tweaks{add_unknown, add_unknown, add_unknown, add_unknown};
  const auto nonce = nonce_of(7);
  auto v = verify_roughtime_response(responder().answer_one(nonce, opts_at(kMidp), tweaks).value(), nonce,
                                     responder().root_public_key());
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->midp_us, kMidp);
}

// A tweak that leaves a message the codec cannot write makes the answer the
// codec's error, whichever nested message it spoiled.
TEST(RoughtimeVerify, TweaksThatDoNotEncodeAreTheEncodersError) {
  // Passing push_back a reference to the vector's own element is allowed even when it has to
  // reallocate.
  auto duplicate = [](std::vector<RtEntry>& es) { es.push_back(es.front()); };
  // A value that could be encoded has a length divisible by 4, so one more byte always breaks the
  // rule, as 32 becomes 33.
  auto odd_length = [](std::vector<RtEntry>& es) { es.front().second.push_back(0); };
  auto emptied = [](std::vector<RtEntry>& es) { es.clear(); };
  const struct {
    const char* name;
    RoughtimeTweaks tweaks;
    const char* error;
  } cases[] = {
      {"duplicate tag in DELE", RoughtimeTweaks{duplicate, {}, {}, {}}, "duplicate Roughtime tag"},
      {"odd length in CERT", RoughtimeTweaks{{}, odd_length, {}, {}}, "Roughtime value length must be a multiple of 4"},
      {"empty SREP", RoughtimeTweaks{{}, {}, emptied, {}}, "empty Roughtime message"},
      {"duplicate tag at the top", RoughtimeTweaks{{}, {}, {}, duplicate}, "duplicate Roughtime tag"},
  };
  for (const auto& c : cases) {
    // The error has to come from answer() itself, so no bytes reach the verifier. With two nonces
    // the batch path is the one tested.
    auto answer = responder().answer({nonce_of(8), nonce_of(9)}, opts_at(kMidp), c.tweaks);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
}

// Random responders have keys of their own, and their answers verify.
TEST(RoughtimeVerify, RandomRespondersHaveDistinctKeys) {
  auto a = RoughtimeResponder::random();
  auto b = RoughtimeResponder::random();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(a->root_public_key(), b->root_public_key());
  // The long-term root key and the key that signs responses must differ within one responder too,
  // or the delegation would separate nothing.
  EXPECT_NE(a->root_public_key(), a->online_public_key());
  const auto nonce = nonce_of(5);
  auto v = verify_roughtime_response(a->answer_one(nonce, opts_at(kMidp)).value(), nonce, a->root_public_key());
  EXPECT_TRUE(v.has_value()) << v.error();
}

TEST(RoughtimeVerify, SignedInputsCarryTheirContextAndZeroByte) {
  const Bytes body{0xAA, 0xBB};
  const Bytes dele = roughtime_delegation_signed_input(body);
  // The context text is 35 characters and a zero byte follows, so the body starts at offset 36.
  // The zero byte is part of what is signed; losing it, as a C string copy would, changes every
  // signature.
  ASSERT_EQ(dele.size(), 36u + 2);
  EXPECT_EQ(std::string(dele.begin(), dele.begin() + 35), "RoughTime v1 delegation signature--");
  EXPECT_EQ(dele[35], 0);
  EXPECT_EQ(dele[36], 0xAA);
  const Bytes srep = roughtime_response_signed_input(body);
  // Here the text has 31 characters, so with its zero byte the prefix is 32 bytes. The ASSERT on
  // the size protects the indexing below.
  ASSERT_EQ(srep.size(), 32u + 2);
  EXPECT_EQ(std::string(srep.begin(), srep.begin() + 31), "RoughTime v1 response signature");
  EXPECT_EQ(srep[31], 0);
  EXPECT_EQ(srep[32], 0xAA);
}

}  // namespace
}  // namespace vy
