/*
 * Pins down the byte layout of Roughtime messages by building them by hand and checking the
 * parser, the encoder and the request builder against them. A message is a count n, n - 1 offsets,
 * n tags and then the values, all header fields being little-endian 32-bit words, so the header
 * takes 8n bytes. Offsets count from the start of the value area, and the first value's offset of
 * 0 is implied. A value runs to the next offset, and the last one runs to the end of the message.
 */
#include "vy_federated_authority/roughtime/roughtime_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vy {
namespace {

// Little-endian u32 words, for hand-made messages.
Bytes words(std::initializer_list<uint32_t> ws) {
  // Shifting puts the low byte first whatever the host's byte order: 0x00474953 becomes 53 49 47
  // 00, the letters SIG and a zero.
  Bytes out;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RoughtimeTags, AreLittleEndianNumbersOfTheirBytes) {
  // The first letter is the lowest byte, so N (0x4E) stands at the right. Tags are sorted by these
  // numbers, which puts SIG, with its zero top byte, first of this list and PAD, with 0xFF on top,
  // last.
  EXPECT_EQ(kRtTagNONC, 0x434E4F4Eu);
  EXPECT_EQ(kRtTagPAD, 0xFF444150u);
  EXPECT_EQ(kRtTagSIG, 0x00474953u);
  EXPECT_EQ(kRtTagSREP, 0x50455253u);
  EXPECT_EQ(kRtTagCERT, 0x54524543u);
  EXPECT_EQ(kRtTagINDX, 0x58444E49u);
  EXPECT_EQ(kRtTagPATH, 0x48544150u);
  EXPECT_EQ(kRtTagDELE, 0x454C4544u);
  EXPECT_EQ(kRtTagPUBK, 0x4B425550u);
  EXPECT_EQ(kRtTagMINT, 0x544E494Du);
  EXPECT_EQ(kRtTagMAXT, 0x5458414Du);
  EXPECT_EQ(kRtTagMIDP, 0x5044494Du);
  EXPECT_EQ(kRtTagRADI, 0x49444152u);
  EXPECT_EQ(kRtTagROOT, 0x544F4F52u);
}

struct ParseErrorCase {
  const char* name;
  Bytes message;
  const char* error;
};

TEST(RoughtimeParse, RejectsMalformedMessagesWithTheFirstFailingCheck) {
  Bytes count65 = words({65, 0});
  // A count of 65 needs a header of 520 bytes. The message has 528, so it cannot be refused as
  // truncated.
  count65.resize(8 * 65 + 8, 0);  // long enough that only the count is wrong
  // Worked examples: count 2 needs 16 header bytes, so three words are truncated. With offset 8
  // and 4 value bytes, the first value would span 0 to 8 and run past the end. By bytes NONC (4E)
  // comes before SIG (53), but as numbers SIG is smaller, so NONC first is unsorted.
  const std::vector<ParseErrorCase> cases = {
      {"empty", {}, "invalid Roughtime message length"},
      {"four bytes", words({1}), "invalid Roughtime message length"},
      {"length not multiple of four", Bytes(10, 0), "invalid Roughtime message length"},
      {"count zero", words({0, 0}), "invalid Roughtime tag count: 0"},
      {"count 65", count65, "invalid Roughtime tag count: 65"},
      {"count huge", Bytes(64, 0xff), "invalid Roughtime tag count: 4294967295"},
      {"header longer than message", words({2, 0, kRtTagSIG}), "truncated Roughtime header"},
      {"unaligned offset", cat(words({2, 2, kRtTagSIG, kRtTagNONC}), Bytes(4, 0)),
       "non-monotonic or unaligned Roughtime offset"},
      {"decreasing offset", cat(words({3, 8, 4, kRtTagSIG, kRtTagNONC, kRtTagPAD}), Bytes(8, 0)),
       "non-monotonic or unaligned Roughtime offset"},
      {"first value past the end", cat(words({2, 8, kRtTagSIG, kRtTagNONC}), Bytes(4, 0)),
       "out-of-bounds Roughtime value slice"},
      {"middle value past the end", cat(words({3, 4, 12, kRtTagSIG, kRtTagNONC, kRtTagPAD}), Bytes(8, 0)),
       "out-of-bounds Roughtime value slice"},
      {"bytewise order is not numeric order", cat(words({2, 4, kRtTagNONC, kRtTagSIG}), Bytes(8, 0)),
       "unsorted Roughtime tags"},
      {"repeated tag", cat(words({2, 4, kRtTagNONC, kRtTagNONC}), Bytes(8, 0)), "unsorted Roughtime tags"},
      // Entry 1's tag is checked before its slice.
      {"tag order before slice bounds", words({3, 0, 100, kRtTagNONC, kRtTagSIG, kRtTagPAD}),
       "unsorted Roughtime tags"},
  };
  for (const auto& c : cases) {
    auto r = parse_rt_message(c.message);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(RoughtimeParse, AcceptsEdgeLayouts) {
  // Eight bytes with count 1: one tag, empty value.
  auto one = parse_rt_message(words({1, kRtTagNONC}));
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE(one->at(kRtTagNONC).empty());

  // SIG (0x00474953) sorts before NONC (0x434E4F4E) numerically.
  auto sig_nonc = parse_rt_message(cat(words({2, 4, kRtTagSIG, kRtTagNONC}), words({7, 9})));
  ASSERT_TRUE(sig_nonc.has_value()) << sig_nonc.error();
  EXPECT_EQ(sig_nonc->at(kRtTagSIG), words({7}));
  EXPECT_EQ(sig_nonc->at(kRtTagNONC), words({9}));

  // Last offset equal to the area length: empty last value; equal
  // consecutive offsets: empty middle value.
  auto empties = parse_rt_message(cat(words({3, 4, 4, kRtTagSIG, kRtTagNONC, kRtTagPAD}), words({5})));
  ASSERT_TRUE(empties.has_value()) << empties.error();
  EXPECT_EQ(empties->at(kRtTagSIG), words({5}));
  EXPECT_TRUE(empties->at(kRtTagNONC).empty());
  EXPECT_TRUE(empties->at(kRtTagPAD).empty());

  // Unknown tags are kept like any other.
  auto unknown = parse_rt_message(words({1, 0x12345678}));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->contains(0x12345678));
}

TEST(RoughtimeParse, CountSixtyFourIsTheLimit) {
  // Makes n tags with empty values: the count, n - 1 zero offsets and the tags 1 to n in rising
  // order. At 65 the header is still complete and sorted, so the count is the one thing wrong.
  auto build = [](uint32_t n) {
    Bytes m = words({n});
    for (uint32_t i = 1; i < n; ++i) m = cat(m, words({0}));
    for (uint32_t i = 0; i < n; ++i) m = cat(m, words({i + 1}));
    return m;
  };
  auto ok = parse_rt_message(build(64));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 64u);
  auto too_many = parse_rt_message(build(65));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "invalid Roughtime tag count: 65");
}

TEST(RoughtimeEncode, Errors) {
  struct Case {
    const char* name;
    std::vector<RtEntry> entries;
    const char* error;
  };
  // In the plain duplicate case a SIG stands between the two NONC entries, so comparing neighbours
  // in the order given would miss the repeat.
  const std::vector<Case> cases = {
      {"empty", {}, "empty Roughtime message"},
      {"duplicate", {{kRtTagNONC, Bytes(4)}, {kRtTagSIG, Bytes(4)}, {kRtTagNONC, Bytes(8)}}, "duplicate Roughtime tag"},
      // The duplicate walk runs before any length is looked at.
      {"duplicate before length", {{kRtTagNONC, Bytes(3)}, {kRtTagNONC, Bytes(4)}}, "duplicate Roughtime tag"},
      {"odd length", {{kRtTagSIG, Bytes(4)}, {kRtTagNONC, Bytes(6)}}, "Roughtime value length must be a multiple of 4"},
  };
  for (const auto& c : cases) {
    auto r = encode_rt_message(c.entries);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(RoughtimeEncode, SortsNumericallyAndRoundTrips) {
  std::vector<RtEntry> in_order = {
      {kRtTagSIG, words({1})}, {kRtTagNONC, words({2, 3})}, {kRtTagPATH, {}}, {kRtTagPAD, words({4})}};
  std::vector<RtEntry> reversed(in_order.rbegin(), in_order.rend());
  auto a = encode_rt_message(in_order);
  // Given the same entries backwards, the encoder must do the sorting itself for the two results
  // to match.
  auto b = encode_rt_message(reversed);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // count, 3 offsets, 4 tags, 16 value bytes.
  EXPECT_EQ(*a, cat(words({4, 4, 12, 12, kRtTagSIG, kRtTagNONC, kRtTagPATH, kRtTagPAD}), words({1, 2, 3, 4})));
  auto parsed = parse_rt_message(*a);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, RtMessage(in_order.begin(), in_order.end()));
}

TEST(RoughtimeRequest, IsTheFixedPaddedLayout) {
  ByteArray<64> nonce;
  // The bytes run from 0xA0 to 0xDF without a repeat, so a shifted or reversed copy would be
  // noticed.
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i);
  const Bytes req = build_roughtime_request(nonce);
  // 16 header bytes, 64 of nonce and 944 of zero padding. The single offset, 64, is where the
  // padding starts.
  ASSERT_EQ(req.size(), 1024u);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 16), words({2, 64, kRtTagNONC, kRtTagPAD}));
  // Spelled out as raw bytes so that the byte order is checked without relying on words().
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), (Bytes{0x02, 0, 0, 0, 0x40, 0, 0, 0}));
  EXPECT_EQ(Bytes(req.begin() + 16, req.begin() + 80), Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(Bytes(req.end() - 944, req.end()), Bytes(944, 0));
  auto parsed = parse_rt_message(req);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at(kRtTagNONC), Bytes(nonce.begin(), nonce.end()));
}

}  // namespace
}  // namespace vy
