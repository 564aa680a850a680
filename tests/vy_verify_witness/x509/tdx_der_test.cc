// The small DER reader: ECDSA signatures, BasicConstraints, lengths.
#include <gtest/gtest.h>

#include "base/der.h"
#include "base/der_writer.h"
#include "base/p256.h"

namespace vy {
namespace {

// Feeds hand-built DER to the signature and BasicConstraints decoders and compares the verdict,
// and for accepted input the decoded values, with tables of cases. The inputs come from the DER
// writer where it can express them and from literal bytes where the lengths themselves must be
// wrong. A last test checks the numeric range of a raw 64-byte signature, which is separate from
// its encoding.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

TEST(TdxDer, EcdsaSignatureTable) {
  // 0x81 has its top bit set, so as a DER INTEGER these 32 bytes alone read as negative. A
  // positive r of this size needs the extra zero byte of r33.
  Bytes r32(32, 0x81), s1{0x01};
  Bytes r33 = cat({Bytes{0x00}, Bytes(32, 0x81)});  // leading zero keeps it positive
  // Wraps the content bytes unchanged, so the table can hold empty, negative or padded integers.
  auto int_raw = [](Bytes content) { return derw::tlv(0x02, content); };
  struct Case {
    const char* name;
    Bytes der;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"32-byte r with its sign byte, 1-byte s", derw::seq({int_raw(r33), int_raw(s1)}), true},
      {"33 bytes of magnitude", derw::seq({int_raw(cat({Bytes{0x01}, r32})), int_raw(s1)}), false},
      {"negative r", derw::seq({int_raw(r32), int_raw(s1)}), false},
      {"empty integer", derw::seq({int_raw({}), int_raw(s1)}), false},
      {"one integer", derw::seq({int_raw(s1)}), false},
      {"three integers", derw::seq({int_raw(s1), int_raw(s1), int_raw(s1)}), false},
      {"bytes after the sequence", cat({derw::seq({int_raw(s1), int_raw(s1)}), Bytes{0}}), false},
      {"not a sequence", derw::set({int_raw(s1), int_raw(s1)}), false},
      {"long-form length for a short value", Bytes{0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, false},
      {"truncated", Bytes{0x30, 0x06, 0x02, 0x01, 0x01}, false},
      // Certificates and the P-256 layer read signatures alike: only the
      // minimal encoding of each INTEGER.
      {"superfluous leading zero", derw::seq({int_raw(cat({Bytes{0x00}, s1})), int_raw(s1)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(p256::read_der_signature(c.der).has_value(), c.ok) << c.name;
  auto sig = p256::read_der_signature(derw::seq({int_raw(r33), int_raw(s1)}));
  ASSERT_TRUE(sig.has_value());
  // The result is r then s, each 32 bytes big-endian. The sign byte of r33 is dropped, so byte 0
  // is 0x81, and the one-byte s is padded on the left: byte 32 is 0 and byte 63 is 1.
  EXPECT_EQ((*sig)[0], 0x81);
  EXPECT_EQ((*sig)[63], 0x01);
  EXPECT_EQ((*sig)[32], 0x00);
}

TEST(TdxDer, BasicConstraintsTable) {
  struct Case {
    const char* name;
    Bytes value;
    bool ok;
    bool ca;
    std::optional<uint64_t> path_len;
  };
  const std::vector<Case> cases = {
      {"empty: CA false", derw::seq({}), true, false, std::nullopt},
      {"CA true", derw::seq({derw::boolean(true)}), true, true, std::nullopt},
      {"CA true, path 0", derw::seq({derw::boolean(true), derw::integer(0)}), true, true, 0},
      {"path only", derw::seq({derw::integer(3)}), true, false, 3},
      {"truncated", Bytes{0x30, 0x03, 0x01, 0x01}, false, false, std::nullopt},
      {"boolean of two bytes", derw::seq({derw::tlv(0x01, Bytes{0xff, 0xff})}), false, false, std::nullopt},
      {"trailing element", derw::seq({derw::boolean(true), derw::integer(1), derw::integer(1)}), false, false,
       std::nullopt},
      {"bytes after", cat({derw::seq({}), Bytes{0}}), false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    der::BasicConstraints bc;
    ASSERT_EQ(der::decode_basic_constraints(c.value, &bc), c.ok) << c.name;
    // After a refusal the contents of bc are not checked; the ca and path_len columns of such rows
    // are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(bc.ca, c.ca) << c.name;
    EXPECT_EQ(bc.path_len, c.path_len) << c.name;
  }
}

TEST(TdxDer, SignatureValueRange) {
  Bytes sig(64, 0x01);
  EXPECT_TRUE(p256::signature_in_range(sig));
  // The largest r allowed, one below the P-256 group order n. Only the first half is replaced; s
  // stays at 0x01 bytes, so each verdict below depends on r.
  Bytes n_minus_1 = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                     0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x50};
  std::copy(n_minus_1.begin(), n_minus_1.end(), sig.begin());
  EXPECT_TRUE(p256::signature_in_range(sig));
  sig[31] = 0x51;  // n
  EXPECT_FALSE(p256::signature_in_range(sig));
  // r = 0 is the lower bound and is refused as well.
  std::fill(sig.begin(), sig.begin() + 32, 0);
  EXPECT_FALSE(p256::signature_in_range(sig));
  // One byte short of 64: refused for its length.
  EXPECT_FALSE(p256::signature_in_range(Bytes(63, 1)));
}

}  // namespace
}  // namespace vy
