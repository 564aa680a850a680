/*
 * Pins the JSON text, the hex rules and the MACs of journal events against fixed values. Typed
 * events go through encode_wal_event to literal texts and back through read_wal_event, while
 * enrolled nodes also pass between EnrolledNode and its hex form, with exact error texts for bad
 * input. A whole record line has two readers: read_canonical_record takes the journal's own byte
 * layout directly, and read_wal_record is the general one. The last tests tie them together: where
 * the direct reader accepts a line with decodable MACs, the general reader must give the same
 * record.
 */
#include "vy_federated_authority/journal/wal_event.h"

#include <gtest/gtest.h>

#include <random>

#include "base/hex.h"
#include "base/str.h"
#include "journal_test_util.h"

namespace vy {
namespace {

using wal_test::filled;

// The byte members get different fill values, and the four RTMRs run from 0xC0 to 0xC3, so a
// mix-up of two members or a wrong register order changes the encoded text.
EnrolledNode sample_node(bool with_p256) {
  EnrolledNode n;
  n.node_id = 42;
  n.node_pubkey = filled<32>(0xA1);
  if (with_p256) n.p256_verifying_key = filled<33>(0x02);
  n.td_attributes = filled<8>(0x00);
  n.mrtd = filled<48>(0xB2);
  for (size_t i = 0; i < 4; ++i) n.rtmrs[i] = filled<48>(static_cast<uint8_t>(0xC0 + i));
  n.fmspc = filled<6>(0x90);
  n.tcb_status = "UpToDate";
  n.tdx_module_status = "SWHardeningNeeded";
  // Holds a quote, a backslash, a newline, a control byte, a slash and a non-ASCII letter. JSON
  // requires escapes for the first four; the expected text of the encoding test has the slash and
  // the letter unescaped.
  n.qe_identity_status = "Up\"To\\Date\n\x01/é";
  n.enrolled_at_unix_secs = 1'700'000'000;
  return n;
}

// Success needs both the event and finish(), so a readable event alone is not enough. The event is
// returned after a failure too and then means nothing: tests that expect a failure look at
// `error`, which is set to empty on success.
WalEvent parse_event(const std::string& text, std::string* error = nullptr) {
  json::Reader r(text);
  WalEvent ev;
  bool ok = read_wal_event(r, &ev) && r.finish();
  if (error) *error = ok ? "" : r.error_message();
  return ev;
}

TEST(WalEventEncoding, ForfeitIsTheExactBytes) {
  std::string enc = encode_wal_event(wal::LeaseForfeited{7});
  EXPECT_EQ(enc, R"({"kind":"lease_forfeited","lease_id":7})");
  // A second check on the literal: 8 bytes up to the first colon, 17 for the quoted kind, 1 comma,
  // 11 for the quoted name with its colon, 1 digit and 1 brace make 39.
  EXPECT_EQ(enc.size(), 39u);
}

// Member order matters because the entry MAC is taken over the text itself: the same values in
// another order would give another MAC. 18446744073709551615 is the largest u64 and would lose
// digits if it passed through a double.
TEST(WalEventEncoding, EveryVariantInDeclarationOrder) {
  const std::string seal(64, 'a');
  struct Case {
    WalEvent event;
    std::string text;
  } cases[] = {
      {wal::Header{1, seal, 100, 0},
       R"({"kind":"header","version":1,"epoch_seal_hex":")" + seal + R"(","global_cap":100,"expiry_ns":0})"},
      {wal::ChallengeIssued{3, seal, 18446744073709551615ull},
       R"({"kind":"challenge_issued","node_id":3,"challenge_hex":")" + seal +
           R"(","next_challenge_seq":18446744073709551615})"},
      {wal::ChallengeConsumed{0}, R"({"kind":"challenge_consumed","node_id":0})"},
      {wal::LeaseMinted{10, 2, 60}, R"({"kind":"lease_minted","lease_id":10,"node_id":2,"amount":60})"},
      {wal::LeaseReconciled{10, WalBalances{1, 2, 3, 4, 5}},
       R"({"kind":"lease_reconciled","lease_id":10,"balances":{"available":1,"reserved":2,"armed":3,"spent":4,"retained_indeterminate":5}})"},
  };
  // Writer and reader are each held to the literal, so a mistake they share cannot cancel out as
  // it would in a plain round trip.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_wal_event(c.event), c.text);
    std::string err;
    EXPECT_EQ(parse_event(c.text, &err), c.event) << err;
  }
}

// A missing P-256 key is written as null and not left out, so there is one written form, while the
// reader accepts both.
TEST(WalEventEncoding, EnrolledNodeWithEscapesAndNullKey) {
  WalEnrolledNode w = to_wal_enrolled_node(sample_node(false));
  std::string enc = encode_wal_event(wal::NodeEnrolled{w});
  const std::string expected = std::string(R"({"kind":"node_enrolled","node":{"node_id":42,"node_pubkey_hex":")") +
             encode_hex(filled<32>(0xA1)) +
             R"(","p256_verifying_key_hex":null,"td_attributes_hex":"0000000000000000","mrtd_hex":")" +
             encode_hex(filled<48>(0xB2)) + R"(","rtmrs_hex":[")" + encode_hex(filled<48>(0xC0)) + R"(",")" +
             encode_hex(filled<48>(0xC1)) + R"(",")" + encode_hex(filled<48>(0xC2)) + R"(",")" +
             encode_hex(filled<48>(0xC3)) +
             R"("],"fmspc_hex":"909090909090","tcb_status":"UpToDate","tdx_module_status":"SWHardeningNeeded","qe_identity_status":"Up\"To\\Date\n\u0001/é","enrolled_at_unix_secs":1700000000}})";
  EXPECT_EQ(enc, expected);
  std::string err;
  EXPECT_EQ(parse_event(enc, &err), WalEvent(wal::NodeEnrolled{w})) << err;

  // Omitting the P-256 member reads as "no key".
  std::string omitted = enc;
  // The erased text is 30 bytes: 24 for the quoted name, 1 colon, 4 for null and 1 comma. Taking
  // the comma along keeps the rest valid JSON.
  omitted.erase(omitted.find(R"("p256_verifying_key_hex":null,)"), 30);
  EXPECT_EQ(parse_event(omitted, &err), WalEvent(wal::NodeEnrolled{w})) << err;
}

TEST(WalEventConversion, EnrolledNodeRoundTrip) {
  for (bool p256 : {false, true}) {
    EnrolledNode n = sample_node(p256);
    WalEnrolledNode w = to_wal_enrolled_node(n);
    EXPECT_EQ(w.p256_verifying_key_hex.has_value(), p256);
    EXPECT_EQ(w.td_attributes_hex.size(), 16u);
    auto back = enrolled_node_from_wal(w);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, n);
    // Upper-case hex reads the same.
    for (auto& c : w.mrtd_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Decoding loses the case of the digits, so this text gives an equal node although encoding
    // that node again would give lower case.
    EXPECT_EQ(enrolled_node_from_wal(w), n);
  }
}

TEST(WalEventConversion, FirstBadMemberDecides) {
  struct Case {
    void (*mutate)(WalEnrolledNode&);
    const char* text;
  } cases[] = {
      {[](WalEnrolledNode& w) { w.node_pubkey_hex.pop_back(); }, "unexpected hex length in WAL"},
      {[](WalEnrolledNode& w) { w.p256_verifying_key_hex = std::string(64, '0'); }, "unexpected hex length in WAL"},
      {[](WalEnrolledNode& w) { w.td_attributes_hex[3] = 'x'; }, "invalid hex char in WAL"},
      {[](WalEnrolledNode& w) { w.mrtd_hex += "00"; }, "unexpected hex length in WAL"},
      {[](WalEnrolledNode& w) { w.rtmrs_hex[3][0] = 'g'; }, "invalid hex char in WAL"},
      {[](WalEnrolledNode& w) { w.fmspc_hex = "12345"; }, "unexpected hex length in WAL"},
      // The public key is checked before the FMSPC.
      {[](WalEnrolledNode& w) {
         w.node_pubkey_hex[0] = 'z';
         w.fmspc_hex = "";
       },
       "invalid hex char in WAL"},
  };
  // Each case starts from a fresh valid node, so the error comes from its mutation alone. For
  // example, pop_back leaves 63 digits where 64 are due, 64 zeros are two short of the 66 for a
  // 33-byte key, and the added 00 makes the MRTD 98 digits instead of 96. The last case breaks two
  // members, and the digit error of the public key wins over the length error of the FMSPC.
  for (const auto& c : cases) {
    WalEnrolledNode w = to_wal_enrolled_node(sample_node(true));
    c.mutate(w);
    auto r = enrolled_node_from_wal(w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FederatedError::JournalCorrupted(c.text));
  }
}

TEST(WalHex, FixedWidthsAndTexts) {
  EXPECT_EQ(wal_decode_hex<6>("A0b1C2d3E4f5"), (ByteArray<6>{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}));
  EXPECT_EQ(wal_decode_hex<8>("0001020304050607")->at(7), 7);
  EXPECT_TRUE(wal_decode_hex<33>(std::string(66, 'f')).has_value());
  EXPECT_TRUE(wal_decode_hex<48>(std::string(96, 'F')).has_value());
  const auto length = FederatedError::JournalCorrupted("unexpected hex length in WAL");
  const auto digit = FederatedError::JournalCorrupted("invalid hex char in WAL");
  // 63 and 65 lie on either side of the 64 digits that 32 bytes need, so a missing digit is not
  // padded and an extra one is not ignored.
  EXPECT_EQ(wal_decode_hex<32>(std::string(63, '0')).error(), length);
  EXPECT_EQ(wal_decode_hex<32>(std::string(65, '0')).error(), length);
  EXPECT_EQ(wal_decode_hex<32>("").error(), length);
  // Length is checked before the digits.
  EXPECT_EQ(wal_decode_hex<6>("zz").error(), length);
  // These three have the right 12 characters, so only the digit check can refuse them. A decoder
  // that passed pairs to strtoul would accept " 0" and "+0", since it skips leading spaces and
  // takes a sign.
  EXPECT_EQ(wal_decode_hex<6>("00000000000g").error(), digit);
  EXPECT_EQ(wal_decode_hex<6>("0000 0000000").error(), digit);
  EXPECT_EQ(wal_decode_hex<6>("+0000000000a").error(), digit);
}

TEST(WalMac, KnownAnswers) {
  // Computed independently with `openssl dgst -sha256 -mac HMAC`.
  const auto lease_key = filled<32>(0x11), seal = filled<32>(0x22);
  // Entries are not MACed with the lease key itself but with a key derived from it and the epoch
  // seal, which ties a journal to its epoch.
  const ByteArray<32> wal_key = derive_wal_key(lease_key, seal);
  EXPECT_EQ(encode_hex(wal_key), "2aaee31c6c2d7b7cbdb7afef6231f816271f2bf6b33521ac2a32a2f4a3efbd15");
  const std::string ev = R"({"kind":"lease_forfeited","lease_id":7})";
  // Number 0 with an all-zero previous MAC is how a chain starts in forge_journal. The second
  // answer uses number 5 and a nonzero previous MAC, so both inputs are shown to count.
  EXPECT_EQ(encode_hex(compute_entry_mac(wal_key, 0, ByteArray<32>{}, ev)),
            "bfe8432fffe48cb349e0cb41ef08f68a129ce6379d4239905f9caa200df8679f");
  EXPECT_EQ(encode_hex(compute_entry_mac(wal_key, 5, seal, ev)),
            "15d7d97f8dbc96bfb1024ebda7af3cc7cd114e40426a3391aadba693a6fb45f7");
  // Either key changes the journal key.
  EXPECT_NE(derive_wal_key(filled<32>(0x12), seal), wal_key);
  EXPECT_NE(derive_wal_key(lease_key, filled<32>(0x23)), wal_key);
}

TEST(WalMac, EntryMacerMatchesOneShotAcrossBlockBoundaries) {
  const auto wal_key = derive_wal_key(filled<32>(0x11), filled<32>(0x22));
  EntryMacer macer(wal_key);
  ByteArray<32> prev{};
  std::string ev;
  // The text grows from 1 to 200 bytes and so crosses several 64-byte SHA-256 blocks. One macer
  // serves the whole loop, so state left over from one entry would spoil the next.
  for (size_t len = 0; len < 200; ++len) {
    ev.push_back(static_cast<char>('a' + len % 26));
    ASSERT_EQ(macer.mac(len * 77, prev, ev), compute_entry_mac(wal_key, len * 77, prev, ev)) << len;
    // Changes the previous MAC as the loop goes on, so a macer that held on to an old one would
    // differ from the one-shot result. Round 0 XORs with 0 and leaves it as it was.
    prev[len % 32] ^= static_cast<uint8_t>(len);
  }
}

TEST(WalEventReading, LayoutDoesNotMatterAndUnknownMembersAreDropped) {
  const WalEvent minted = wal::LeaseMinted{10, 2, 60};
  const char* texts[] = {
      R"({"kind":"lease_minted","lease_id":10,"node_id":2,"amount":60})",
      R"({ "amount" : 60 , "node_id":2, "kind":"lease_minted", "lease_id":10 })",
      R"({"extra":{"nested":[1,2,"x"]},"lease_id":10,"kind":"lease_minted","node_id":2,"amount":60,"z":null})",
      R"({"kind":"lease_\u006dinted","lease_id":10,"node_id":2,"amount":60,"amount2":"not a number"})",
  };
  // In the second and third texts members come before `kind`, so the reader meets them before it
  // knows the variant and must still use them. The fourth spells a letter of the kind as an
  // escape, so kinds are compared after unescaping, and its amount2 shows that names are matched
  // whole.
  for (const char* t : texts) {
    std::string err;
    EXPECT_EQ(parse_event(t, &err), minted) << t << ": " << err;
  }
}

TEST(WalEventReading, UnreadableEvents) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"lease_id":7})", "missing field `kind`"},
      {R"({"kind":"lease_forfeit","lease_id":7})", "unknown variant `lease_forfeit`, expected one of `header`, "
                                                   "`challenge_issued`, `challenge_consumed`, `node_enrolled`, "
                                                   "`lease_minted`, `lease_reconciled`, `lease_forfeited`"},
      {R"({"kind":"lease_forfeited"})", "missing field `lease_id`"},
      {R"({"kind":"lease_forfeited","lease_id":7,"lease_id":8})", "duplicate field `lease_id`"},
      {R"({"kind":"lease_forfeited","lease_id":7,"kind":"lease_forfeited"})", "duplicate field `kind`"},
      {R"({"lease_id":7,"lease_id":8,"kind":"lease_forfeited"})", "duplicate field `lease_id`"},
      {R"({"kind":"lease_forfeited","lease_id":-7})", "invalid value: integer `-7`, expected u64"},
      {R"({"lease_id":"7","kind":"lease_forfeited"})", "invalid type: string \"7\", expected u64"},
      {R"({"kind":"lease_reconciled","lease_id":1,"balances":{"available":1,"reserved":2,"armed":3,"spent":4,"retained_indeterminate":5,"x":0}})",
       "unknown field `x`, expected one of `available`, `reserved`, `armed`, `spent`, `retained_indeterminate`"},
      {R"({"kind":"lease_reconciled","lease_id":1,"balances":{"available":1,"reserved":2,"armed":3,"spent":4}})",
       "missing field `retained_indeterminate`"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum WalEvent"},
      {R"({"kind":7,"lease_id":7})", "invalid type: integer `7`, expected a string"},
  };
  // A repeated member is refused even when both values are equal or `kind` comes later, so neither
  // the first nor the last value silently wins. Unknown members are dropped at the event level but
  // refused inside balances.
  for (const auto& c : cases) {
    std::string err;
    parse_event(c.text, &err);
    EXPECT_EQ(err, c.message) << c.text;
  }
}

TEST(WalEventReading, NodeMembersAreStrict) {
  const std::string enc = encode_wal_event(wal::NodeEnrolled{to_wal_enrolled_node(sample_node(true))});
  const std::string rt = encode_hex(filled<48>(0xC3));
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {[&] {
         // The quoted name first occurs inside the node object, so the unknown member lands there
         // and is refused. One level up it would be dropped.
         std::string t = enc;
         t.insert(t.find("\"node_id\""), "\"x\":1,");
         return t;
       }(),
       "unknown field `x`"},
      {[&] {
         std::string t = enc;
         // Removes 99 bytes: the comma, two quotes and 96 digits.
         t.erase(t.find(",\"" + rt + "\""), rt.size() + 3);  // three RTMRs
         return t;
       }(),
       "invalid length 3, expected an array of length 4"},
      {[&] {
         std::string t = enc;
         // The search stops at the closing quote of the last RTMR; adding 1 steps past it, so the
         // new element goes in just before the bracket.
         t.insert(t.find("\"],\"fmspc_hex\"") + 1, ",\"" + rt + "\"");  // five RTMRs
         return t;
       }(),
       "invalid length 5, expected an array of length 4"},
      {[&] {
         std::string t = enc;
         t.erase(t.find(",\"tcb_status\":\"UpToDate\""), 24);
         return t;
       }(),
       "missing field `tcb_status`"},
  };
  for (const auto& c : cases) {
    std::string err;
    parse_event(c.text, &err);
    // Only the start of the message is compared, so a case need not spell out what follows it.
    EXPECT_EQ(err.substr(0, c.message.size()), c.message) << c.text;
  }
}

TEST(BoxedNode, ValueSemantics) {
  wal::NodeEnrolled a{to_wal_enrolled_node(sample_node(true))};
  wal::NodeEnrolled b = a;
  EXPECT_EQ(a, b);
  // Writing through the copy must not reach `a`: if the two shared one boxed node, `a` would read
  // 7 here as well and still equal `b`.
  b.node->node_id = 7;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.node->node_id, 42u);
  // The box converts to a const reference, so code that wants the node can take it without knowing
  // about the box.
  const WalEnrolledNode& ref = a.node;
  EXPECT_EQ(ref.tcb_status, "UpToDate");
  // The rare large event does not size every event.
  EXPECT_LE(sizeof(WalEvent), 72u);
}

}  // namespace
}  // namespace vy

namespace vy {
namespace {

// A record line as the journal writes it.
std::string record_line(uint64_t seq, const std::string& event_text) {
  // Unlike forge_line, this computes no real MACs and adds no LF. The two MAC texts differ in
  // letter and case, so a reader that swapped them or changed their case would be noticed.
  return str_cat("{\"seq\":", seq, ",\"prev_mac_hex\":\"", std::string(64, 'a'), "\",\"event\":", event_text,
                 ",\"mac_hex\":\"", std::string(64, 'B'), "\"}");
}

TEST(CanonicalRecord, AcceptsWhatTheJournalWritesWithTheSameValues) {
  const std::vector<WalEvent> events = {
      wal::Header{1, std::string(64, 'c'), 100, 18446744073709551615ull},
      wal::ChallengeIssued{3, std::string(64, 'd'), 4},
      wal::ChallengeConsumed{0},
      wal::LeaseMinted{10, 2, 60},
      wal::LeaseReconciled{10, WalBalances{1, 2, 3, 4, 5}},
      wal::LeaseForfeited{7},
  };
  for (const auto& ev : events) {
    const std::string text = encode_wal_event(ev);
    WalRecordView rec;
    WalEvent read;
    std::string canonical;
    const std::string line = record_line(12, text);  // the views point into it
    ASSERT_TRUE(read_canonical_record(line, &rec, &read, &canonical)) << text;
    EXPECT_EQ(read, ev);
    // The text handed back is the event part alone, byte for byte as encode_wal_event writes it,
    // which is the input the entry MAC needs.
    EXPECT_EQ(canonical, text);
    EXPECT_EQ(rec.seq, 12u);
    EXPECT_EQ(rec.prev_mac_hex, std::string(64, 'a'));
    EXPECT_EQ(rec.mac_hex, std::string(64, 'B'));
  }
}

TEST(CanonicalRecord, LeavesEverythingElseToTheGeneralReader) {
  const std::string minted = R"({"kind":"lease_minted","lease_id":10,"node_id":2,"amount":60})";
  const std::string base = record_line(1, minted);
  // Replaces the first match only. If `from` is not in the line, find gives npos and replace
  // throws, so an outdated pattern cannot quietly test the unedited line.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // False means only that the direct path declines. The lines cover leading zeros, added spaces,
  // an extra member, a number one above the largest u64, bytes around the record, an escaped name,
  // an enrolled node, and strings with escapes or non-ASCII bytes.
  const std::string lines[] = {
      edit("\"seq\":1", "\"seq\":01"),
      edit("\"seq\":1", "\"seq\": 1"),
      edit("\"lease_id\":10", "\"lease_id\":010"),
      edit("\"amount\":60", "\"amount\":60,\"x\":1"),
      edit("{\"kind\":\"lease_minted\",", "{\"kind\":\"lease_minted\" ,"),
      edit("\"amount\":60", "\"amount\":18446744073709551616"),
      base + " ",
      base + "\r",
      " " + base,
      edit("\"prev_mac_hex\"", "\"prev_mac_he\\u0078\""),
      record_line(1, encode_wal_event(wal::NodeEnrolled{})),
      record_line(1, encode_wal_event(wal::ChallengeIssued{3, "a\"b", 4})),
      record_line(1, encode_wal_event(wal::ChallengeIssued{3, "caf\xc3\xa9", 4})),
      record_line(1, encode_wal_event(wal::ChallengeIssued{3, "tab\there", 4})),
  };
  for (const auto& line : lines) {
    WalRecordView rec;
    WalEvent read;
    std::string canonical;
    EXPECT_FALSE(read_canonical_record(line, &rec, &read, &canonical)) << line;
  }
  // The largest u64 is still read directly.
  WalRecordView rec;
  WalEvent read;
  std::string canonical;
  // One less than the refused 18446744073709551616, so the limit is tested on both sides.
  const std::string max = edit("\"amount\":60", "\"amount\":18446744073709551615");
  EXPECT_TRUE(read_canonical_record(max, &rec, &read, &canonical));
  EXPECT_EQ(std::get<wal::LeaseMinted>(read).amount, 18446744073709551615ull);
}

}  // namespace
}  // namespace vy

namespace vy {
namespace {

// Whenever the direct path accepts a line whose two MAC texts decode, the
// general reader must read exactly the same record.
void expect_paths_agree(const std::string& line) {
  WalRecordView fast_rec;
  WalEvent fast_event;
  std::string canonical;
  // The check runs one way: a refusal by the direct path says nothing about the line, so there is
  // nothing to compare.
  if (!read_canonical_record(line, &fast_rec, &fast_event, &canonical)) return;
  if (!wal_decode_hex<32>(fast_rec.prev_mac_hex) || !wal_decode_hex<32>(fast_rec.mac_hex)) return;
  WalRecordView rec;
  WalEvent event;
  std::string s1, s2, error;
  ASSERT_TRUE(read_wal_record(line, &rec, &event, &s1, &s2, &error)) << line << "\n" << error;
  EXPECT_EQ(rec.seq, fast_rec.seq) << line;
  EXPECT_EQ(rec.prev_mac_hex, fast_rec.prev_mac_hex) << line;
  EXPECT_EQ(rec.mac_hex, fast_rec.mac_hex) << line;
  EXPECT_EQ(event, fast_event) << line;
  // Encoding the generally read event must give back the direct path's canonical text; otherwise
  // the two paths would take the MAC over different bytes.
  EXPECT_EQ(encode_wal_event(event), canonical) << line;
}

TEST(CanonicalRecord, AgreesWithTheGeneralReaderUnderRandomEdits) {
  const std::vector<WalEvent> events = {
      wal::Header{1, std::string(64, 'c'), 100, 7},
      wal::ChallengeIssued{3, std::string(64, 'd'), 4},
      wal::ChallengeConsumed{9},
      wal::LeaseMinted{10, 2, 60},
      wal::LeaseReconciled{10, WalBalances{1, 2, 3, 4, 5}},
      wal::LeaseForfeited{7},
  };
  // Digits and hex letters tend to keep a line readable, while the punctuation, spaces and signs
  // tend to break its layout. The last two bytes form one UTF-8 letter but are drawn singly, so
  // broken UTF-8 turns up too.
  const std::string alphabet = "0123456789abcdefABCDEF\"\\{}[],: \t\r\n-+.eEnulltrx\x7f\xc3\xa9";
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing line
  // comes back on the next run.
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = encode_wal_event(events[rng() % events.size()]);
    std::string line = str_cat("{\"seq\":", rng() % 1000, ",\"prev_mac_hex\":\"", encode_hex(filled<32>(0x3c)),
                               "\",\"event\":", text, ",\"mac_hex\":\"", encode_hex(filled<32>(0xd5)), "\"}");
    // One to three edits: replace, insert or delete a byte.
    for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n && !line.empty(); ++e) {
      const size_t at = rng() % line.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: line[at] = c; break;
        case 1: line.insert(line.begin() + static_cast<long>(at), c); break;
        default: line.erase(at, 1);
      }
    }
    WalRecordView r;
    WalEvent ev;
    std::string canonical;
    // Counted because expect_paths_agree returns quietly on a refusal: if the direct path refused
    // everything, the loop would pass without comparing anything.
    if (read_canonical_record(line, &r, &ev, &canonical)) ++accepted;
    expect_paths_agree(line);
    // A failed ASSERT in the helper leaves only the helper, so the loop has to stop itself after
    // the first line on which the readers differ.
    if (HasFailure()) return;
  }
  EXPECT_GT(accepted, 1000);  // edits inside numbers and hex keep many lines canonical
}

}  // namespace
}  // namespace vy
