// Opening damaged journals: each case edits a real journal file (written by
// the journal itself) and expects the first rule the damage breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "journal_test_util.h"

namespace vy {
namespace {

using namespace wal_test;

// The node behind the enrollment record. Its P-256 key is set so that the base journal covers a
// non-null member; the test for an omitted member resets it. All four RTMRs share one value, which
// the "three RTMRs" case relies on when it looks for the last one by its text.
EnrolledNode node_with_key() {
  EnrolledNode n;
  n.node_id = 5;
  n.node_pubkey = filled<32>(0xA1);
  n.p256_verifying_key = filled<33>(0x03);
  n.mrtd = filled<48>(0xB2);
  for (auto& r : n.rtmrs) r = filled<48>(0xC4);
  n.fmspc = filled<6>(0x90);
  n.tcb_status = "UpToDate";
  n.tdx_module_status = "UpToDate";
  n.qe_identity_status = "UpToDate";
  n.enrolled_at_unix_secs = 1700000000;
  return n;
}

// Records 1..7 of the base journal; record 0 is the header.
std::vector<WalEvent> base_events() {
  // The values are tied to the table below, which searches for literal text such as
  // `"node_id":5,`, `"armed":5,` and `"lease_id":2`. Lease 1 is minted for 60 and its five
  // balances add up to the same 60 (10 + 5 + 5 + 30 + 10). Change a number here and the matching
  // edits must change too.
  return {
      wal::ChallengeIssued{5, encode_hex(filled<32>(0x5c)), 2},
      wal::ChallengeConsumed{5},
      wal::NodeEnrolled{to_wal_enrolled_node(node_with_key())},
      wal::LeaseMinted{1, 5, 60},
      wal::LeaseReconciled{1, WalBalances{10, 5, 5, 30, 10}},
      wal::LeaseMinted{2, 5, 30},
      wal::LeaseForfeited{2},
  };
}
// Each name is both the index into `Lines` and the sequence number on that line, so `kMinted1` is
// 4 and its record reads `"seq":4`. `kLines` is 8, and `kLines - 1` is the number of events, as
// the header is not returned among them. The order must follow `base_events()`.
enum Line { kHeader = 0, kIssued, kConsumed, kEnrolled, kMinted1, kReconciled, kMinted2, kForfeited, kLines };

using Lines = std::vector<std::string>;

// Replaces the first occurrence of `from` in `s`; the test fails if absent.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  // A missing `from` is a non-fatal failure and the text comes back unchanged, so an edit that no
  // longer matches the record format is reported instead of passing as an undamaged journal.
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Changes the first digit (decimal or hex) of member `name`'s value.
std::string bump_digit(std::string line, const std::string& name) {
  // The opening quote is part of the search, so `mac_hex` does not match the tail of
  // `prev_mac_hex`.
  size_t at = line.find("\"" + name + "\":");
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return line;
  // Skips the name, its two quotes and the colon. The loop then passes an opening quote or
  // bracket, so the same helper works for numbers, strings and the RTMR array.
  at += name.size() + 3;
  while (at < line.size() && !std::isxdigit(static_cast<unsigned char>(line[at]))) ++at;
  // The new digit is sure to differ and is valid in decimal and in hex, so the record still parses
  // and the damage reaches the later checks. For example, amount 60 becomes 10 and version 1
  // becomes 2.
  line[at] = line[at] == '1' ? '2' : '1';
  return line;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The hex text of member `name` on a line.
std::string member_hex(const std::string& line, const std::string& name) {
  // The 4 covers the two quotes around the name, the colon and the value's opening quote. The
  // member must be present as a string, since the search result is used unchecked.
  size_t at = line.find("\"" + name + "\":\"") + name.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}

// What opening an edited file must give: either an exact or leading error text, or a successful
// open with a given number of events.
struct Expect {
  // Empty: the open succeeds with `events` events.
  std::string error;
  bool prefix = false;  // `error` is a prefix of the JournalCorrupted text
  size_t events = kLines - 1;
};
Expect ok(size_t events = kLines - 1) { return {"", false, events}; }
Expect err(std::string text) { return {std::move(text), false}; }
// Matched as a prefix because the parser appends the position, and sometimes a longer list of
// fields, after the part that matters here.
Expect parse_err(std::string text) { return {"WAL JSON parse: " + std::move(text), true}; }

struct Case {
  const char* name;
  // Takes the lines by value, so an edit works on its own copy and cannot disturb the cases after
  // it.
  std::function<std::string(Lines)> content;
  Expect expect;
};

std::string with_line(Lines l, size_t i, const std::string& text) {
  l[i] = text;
  return join_lines(l);
}

std::vector<Case> cases() {
  // A default `Epoch`, as in the fixture. The forged journals are sealed with its key and header,
  // so the two must stay equal or those cases would fail on the MAC instead of the rule they
  // target.
  const Epoch ep;
  const ByteArray<32> key = ep.wal_key();
  const std::string hdr = encode_wal_event(ep.header());
  // Lease 9 is never minted. The journal layer does not look at that, as the "second header" case
  // shows by opening with this event in it.
  const std::string forfeit = encode_wal_event(wal::LeaseForfeited{9});
  // The expected texts fix the order of the checks: final LF, then parsing, sequence, previous
  // MAC, the record's own MAC, and last the header's content. With the enrolled line deleted,
  // sequence 4 follows 2 and the previous MAC is wrong as well, but the gap is what gets reported.
  // A file cut exactly between records is a valid shorter journal, so dropping the last one opens
  // with 6 events. The forging lambdas capture by value because they run after this function has
  // returned.
  return {
      // Truncation and whole lines.
      {"last byte deleted", [](Lines l) { auto s = join_lines(l); s.pop_back(); return s; },
       err("incomplete trailing WAL record (missing newline)")},
      {"torn last record", [](Lines l) { auto s = join_lines(l); return s.substr(0, s.size() - l.back().size() / 2); },
       err("incomplete trailing WAL record (missing newline)")},
      {"cut inside an early record", [](Lines l) { return join_lines(l).substr(0, l[0].size() + 1 + 40); },
       err("incomplete trailing WAL record (missing newline)")},
      // A missing final LF is reported before any damage further up.
      {"bad early line and no final LF",
       [](Lines l) { l[kIssued] = "{}"; auto s = join_lines(l); s.pop_back(); return s; },
       err("incomplete trailing WAL record (missing newline)")},
      {"empty early line and no final LF",
       [](Lines l) { l.insert(l.begin() + 1, ""); auto s = join_lines(l); s.pop_back(); return s; },
       err("incomplete trailing WAL record (missing newline)")},
      {"last whole record dropped", [](Lines l) { l.pop_back(); return join_lines(l); }, ok(kLines - 2)},
      {"middle line deleted", [](Lines l) { l.erase(l.begin() + kEnrolled); return join_lines(l); },
       err("WAL sequence gap or reorder")},
      {"header deleted", [](Lines l) { l.erase(l.begin()); return join_lines(l); },
       err("WAL sequence gap or reorder")},
      {"two lines swapped", [](Lines l) { std::swap(l[kMinted1], l[kReconciled]); return join_lines(l); },
       err("WAL sequence gap or reorder")},
      {"line duplicated", [](Lines l) { l.insert(l.begin() + kMinted1, l[kMinted1]); return join_lines(l); },
       err("WAL sequence gap or reorder")},
      {"last line duplicated", [](Lines l) { l.push_back(l.back()); return join_lines(l); },
       err("WAL sequence gap or reorder")},
      // A changed digit in each member.
      {"seq digit", [](Lines l) { return with_line(l, kMinted1, bump_digit(l[kMinted1], "seq")); },
       err("WAL sequence gap or reorder")},
      {"prev_mac_hex digit",
       [](Lines l) { return with_line(l, kMinted1, bump_digit(l[kMinted1], "prev_mac_hex")); },
       err("WAL prev_mac chain break")},
      {"mac_hex digit", [](Lines l) { return with_line(l, kMinted1, bump_digit(l[kMinted1], "mac_hex")); },
       err("WAL HMAC integrity verification failed")},
      {"lease_id digit", [](Lines l) { return with_line(l, kMinted1, bump_digit(l[kMinted1], "lease_id")); },
       err("WAL HMAC integrity verification failed")},
      {"node_id digit", [](Lines l) { return with_line(l, kMinted1, bump_digit(l[kMinted1], "node_id")); },
       err("WAL HMAC integrity verification failed")},
      {"amount digit", [](Lines l) { return with_line(l, kMinted1, bump_digit(l[kMinted1], "amount")); },
       err("WAL HMAC integrity verification failed")},
      {"balances digit", [](Lines l) { return with_line(l, kReconciled, bump_digit(l[kReconciled], "spent")); },
       err("WAL HMAC integrity verification failed")},
      {"challenge digit",
       [](Lines l) { return with_line(l, kIssued, bump_digit(l[kIssued], "challenge_hex")); },
       err("WAL HMAC integrity verification failed")},
      {"next_challenge_seq digit",
       [](Lines l) { return with_line(l, kIssued, bump_digit(l[kIssued], "next_challenge_seq")); },
       err("WAL HMAC integrity verification failed")},
      {"node rtmr digit", [](Lines l) { return with_line(l, kEnrolled, bump_digit(l[kEnrolled], "rtmrs_hex")); },
       err("WAL HMAC integrity verification failed")},
      {"node enrolled_at digit",
       [](Lines l) { return with_line(l, kEnrolled, bump_digit(l[kEnrolled], "enrolled_at_unix_secs")); },
       err("WAL HMAC integrity verification failed")},
      // The MAC is checked before the header is compared.
      {"header global_cap digit", [](Lines l) { return with_line(l, kHeader, bump_digit(l[kHeader], "global_cap")); },
       err("WAL HMAC integrity verification failed")},
      {"header version digit", [](Lines l) { return with_line(l, kHeader, bump_digit(l[kHeader], "version")); },
       err("WAL HMAC integrity verification failed")},
      {"header seal digit", [](Lines l) { return with_line(l, kHeader, bump_digit(l[kHeader], "epoch_seal_hex")); },
       err("WAL HMAC integrity verification failed")},
      // Hex spelling of the envelope's MACs.
      {"upper-case MACs everywhere",
       [](Lines l) {
         // Both MACs change on each line, so the test covers a record's own MAC and its link to
         // the one before. Either spelling decodes to the same bytes, and the bytes are what
         // count.
         for (auto& line : l) {
           line = replace(line, member_hex(line, "mac_hex"), upper(member_hex(line, "mac_hex")));
           line = replace(line, member_hex(line, "prev_mac_hex"), upper(member_hex(line, "prev_mac_hex")));
         }
         return join_lines(l);
       },
       ok()},
      // Inside the event the text itself is MAC'd, so its case matters.
      {"upper-case challenge inside the event",
       [](Lines l) {
         // The challenge is kept as a string in the event, so its spelling is part of the MAC'd
         // text. The byte 0x5c matters: it has a letter, so upper case turns "5c" into "5C", while
         // a value of digits alone would come out unchanged.
         return with_line(l, kIssued,
                          replace(l[kIssued], member_hex(l[kIssued], "challenge_hex"),
                                  upper(member_hex(l[kIssued], "challenge_hex"))));
       },
       err("WAL HMAC integrity verification failed")},
      {"mac_hex of 63 digits",
       [](Lines l) { auto h = member_hex(l[kMinted1], "mac_hex"); return with_line(l, kMinted1, replace(l[kMinted1], h, h.substr(1))); },
       err("unexpected hex length in WAL")},
      {"mac_hex of 65 digits",
       [](Lines l) { auto h = member_hex(l[kMinted1], "mac_hex"); return with_line(l, kMinted1, replace(l[kMinted1], h, h + "0")); },
       err("unexpected hex length in WAL")},
      {"mac_hex with a non-hex digit",
       [](Lines l) { auto h = member_hex(l[kMinted1], "mac_hex"); return with_line(l, kMinted1, replace(l[kMinted1], h, "g" + h.substr(1))); },
       err("invalid hex char in WAL")},
      // The previous MAC is decoded before the event is MAC'd.
      {"prev_mac_hex with a non-hex digit",
       [](Lines l) { auto h = member_hex(l[kMinted1], "prev_mac_hex"); return with_line(l, kMinted1, replace(l[kMinted1], h, h.substr(1) + "x")); },
       err("invalid hex char in WAL")},
      // Layout of a record.
      {"unknown member inside event",
       [](Lines l) { return with_line(l, kForfeited, replace(l[kForfeited], "\"lease_id\":2", "\"lease_id\":2,\"note\":{\"a\":[1]}")); },
       ok()},
      {"event members reordered",
       [](Lines l) {
         return with_line(l, kForfeited,
                          replace(l[kForfeited], R"({"kind":"lease_forfeited","lease_id":2})",
                                  R"({ "lease_id" : 2 , "kind" : "lease_\u0066orfeited" })"));
       },
       ok()},
      {"white space around the object and CR before LF",
       [](Lines l) { l[kMinted1] = " \t" + l[kMinted1] + " \r"; return join_lines(l); }, ok()},
      {"white space inside the envelope", [](Lines l) { return with_line(l, kMinted1, replace(l[kMinted1], "\"seq\":4,", "\"seq\" : 4 ,  ")); },
       ok()},
      {"unknown member beside event",
       [](Lines l) { return with_line(l, kForfeited, replace(l[kForfeited], "\"event\":", "\"note\":1,\"event\":")); },
       parse_err("unknown field `note`, expected one of `seq`, `prev_mac_hex`, `event`, `mac_hex`")},
      {"unknown member inside node",
       [](Lines l) { return with_line(l, kEnrolled, replace(l[kEnrolled], "\"node_id\":5,", "\"node_id\":5,\"x\":0,")); },
       parse_err("unknown field `x`, expected one of `node_id`,")},
      {"unknown member inside balances",
       [](Lines l) { return with_line(l, kReconciled, replace(l[kReconciled], "\"armed\":5,", "\"armed\":5,\"x\":0,")); },
       parse_err("unknown field `x`, expected one of `available`,")},
      {"three RTMRs",
       [](Lines l) {
         // The closing bracket in the search text picks out the last of four equal values;
         // removing it leaves an array of three, which is refused while parsing, before any MAC
         // check.
         const std::string rtmr = "\"" + encode_hex(filled<48>(0xC4)) + "\"";
         return with_line(l, kEnrolled, replace(l[kEnrolled], "," + rtmr + "]", "]"));
       },
       parse_err("invalid length 3, expected an array of length 4")},
      {"missing mac_hex",
       [](Lines l) { auto h = member_hex(l[kMinted1], "mac_hex"); return with_line(l, kMinted1, replace(l[kMinted1], ",\"mac_hex\":\"" + h + "\"", "")); },
       parse_err("missing field `mac_hex`")},
      {"seq as a string", [](Lines l) { return with_line(l, kMinted1, replace(l[kMinted1], "\"seq\":4", "\"seq\":\"4\"")); },
       parse_err("invalid type: string \"4\", expected u64")},
      {"trailing characters after the record", [](Lines l) { l[kMinted1] += " x"; return join_lines(l); },
       parse_err("trailing characters")},
      {"two records on one line", [](Lines l) { l[kMinted1] += l[kReconciled]; l.erase(l.begin() + kReconciled); return join_lines(l); },
       parse_err("trailing characters")},
      // Line structure.
      {"two LFs at the end", [](Lines l) { return join_lines(l) + "\n"; }, err("unexpected empty line in WAL")},
      {"empty line in the middle", [](Lines l) { l.insert(l.begin() + 3, ""); return join_lines(l); },
       err("unexpected empty line in WAL")},
      {"a single LF", [](Lines) { return std::string("\n"); }, err("unexpected empty line in WAL")},
      {"a line of spaces", [](Lines l) { l.insert(l.begin() + 3, "   "); return join_lines(l); },
       parse_err("EOF while parsing a value")},
      // Records with valid MACs but wrong content.
      {"first record not a header", [=](Lines) { return forge_journal(key, {forfeit}); },
       err("WAL missing initial header record")},
      {"header version 2",
       [=](Lines) { return forge_journal(key, {replace(hdr, "\"version\":1", "\"version\":2")}); },
       err("WAL header does not match coordinator configuration")},
      {"header with another seal",
       [=](Lines) { return forge_journal(key, {replace(hdr, encode_hex(ep.seal), encode_hex(filled<32>(0x23)))}); },
       err("WAL header does not match coordinator configuration")},
      {"header seal of 62 digits",
       [=](Lines) { return forge_journal(key, {replace(hdr, encode_hex(ep.seal), encode_hex(filled<31>(0x22)))}); },
       err("unexpected hex length in WAL")},
      {"header with another cap",
       [=](Lines) { return forge_journal(key, {replace(hdr, "\"global_cap\":1000", "\"global_cap\":999")}); },
       err("WAL header does not match coordinator configuration")},
      // A second header passes the journal; replay refuses it.
      {"second header", [=](Lines) { return forge_journal(key, {hdr, forfeit, hdr}); }, ok(2)},
  };
}

// Gives each test a fresh directory with an undamaged journal of eight lines. The tests edit the
// copy in `base_` and write the result to other files, so base.wal itself stays as the journal
// wrote it.
class JournalCorruption : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ep_.open(dir_.file("base.wal"));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // Going through the real `append` gives the lines a genuine MAC chain, so a case fails to open
    // because of its edit and not because of the way the base was built.
    for (const auto& ev : base_events()) ASSERT_TRUE(opened->journal.append(ev).has_value());
    base_ = read_file(dir_.file("base.wal"));
  }
  std::string write_case(const std::string& content, int n) {
    std::string path = dir_.file("case" + std::to_string(n) + ".wal");
    write_file(path, content);
    return path;
  }
  TempDir dir_;
  Epoch ep_;
  std::string base_;
};

TEST_F(JournalCorruption, Table) {
  const Lines lines = split_lines(base_);
  // The edits index lines by the enum, so a different count would damage the wrong records or
  // reach past the end. Stop before running any of them.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  int n = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string content = c.content(lines);
    // A new number for each case gives it a file of its own, so no open can be affected by what an
    // earlier case left behind.
    const std::string path = write_case(content, n++);
    auto opened = ep_.open(path);
    if (c.expect.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      EXPECT_EQ(opened->events.size(), c.expect.events);
      // With all seven events expected, the edit was one that must not change their meaning, so
      // the contents are compared too. Cases that expect fewer events are checked by count alone.
      if (c.expect.events == kLines - 1) {
        EXPECT_EQ(opened->events, base_events());
      }
      // The header takes sequence 0, so the next free number is one more than the count of events:
      // 8 after the full seven, 3 for the forged file with two.
      EXPECT_EQ(opened->journal.next_seq(), c.expect.events + 1);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, FederatedError::Kind::JournalCorrupted);
      if (c.expect.prefix) {
        EXPECT_EQ(opened.error().text.substr(0, c.expect.error.size()), c.expect.error) << opened.error().text;
      } else {
        EXPECT_EQ(opened.error().text, c.expect.error);
      }
      // Nothing is repaired.
      EXPECT_EQ(read_file(path), content);
    }
  }
}

TEST_F(JournalCorruption, ParseErrorNamesThePositionWithinTheLine) {
  Lines lines = split_lines(base_);
  lines[kMinted1] = replace(lines[kMinted1], "\"seq\":4", "\"seq\":true");
  auto opened = ep_.open(write_case(join_lines(lines), 0));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            FederatedError::JournalCorrupted("WAL JSON parse: invalid type: boolean `true`, expected u64 at line 1 column 8"));
}

TEST_F(JournalCorruption, NodeWithoutP256MemberReadsAsNull) {
  // A record written by another writer that omits the member: the MAC covers
  // the canonical form, which has the member as null.
  EnrolledNode node = node_with_key();
  // Without the key the canonical encoding carries the member as null, and that is the text the
  // next step cuts out.
  node.p256_verifying_key.reset();
  const std::string canonical = encode_wal_event(wal::NodeEnrolled{to_wal_enrolled_node(node)});
  const std::string text = replace(canonical, "\"p256_verifying_key_hex\":null,", "");
  ByteArray<32> mac0;
  // The header's MAC comes back in `mac0` and becomes the previous MAC of record 1; without it the
  // chain check would refuse the file before the omitted member mattered.
  std::string content = forge_line(ep_.wal_key(), 0, {}, encode_wal_event(ep_.header()), &mac0);
  // The line holds `text`, but the MAC is made over `canonical`. The open succeeds only if the
  // reader fills in the null before it encodes the event again for checking.
  content += forge_line(ep_.wal_key(), 1, mac0, text, nullptr, &canonical);
  auto opened = ep_.open(write_case(content, 0));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_EQ(opened->events.size(), 1u);
  EXPECT_EQ(opened->events[0], WalEvent(wal::NodeEnrolled{to_wal_enrolled_node(node)}));
}

TEST_F(JournalCorruption, OtherEpochOrKeyIsRefusedAtTheFirstRecord) {
  const std::string path = dir_.file("base.wal");
  struct Variant {
    const char* name;
    Epoch ep;
    const char* text;
  };
  // Each copy differs from the writer's configuration in one field, so each refusal has a single
  // cause.
  Epoch seal = ep_, key = ep_, cap = ep_, expiry = ep_;
  seal.seal[0] ^= 1;
  key.lease_key[31] ^= 0x80;
  cap.cap += 1;
  expiry.expiry_ns -= 1;
  // The seal and the lease key feed the journal key, so a change of one bit in either already
  // fails the header's MAC. The cap and the expiry do not: the MAC holds, and comparing the
  // header's content is what refuses them.
  for (const Variant& v : {Variant{"seal", seal, "WAL HMAC integrity verification failed"},
                           Variant{"lease key", key, "WAL HMAC integrity verification failed"},
                           Variant{"cap", cap, "WAL header does not match coordinator configuration"},
                           Variant{"expiry", expiry, "WAL header does not match coordinator configuration"}}) {
    SCOPED_TRACE(v.name);
    auto opened = v.ep.open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), FederatedError::JournalCorrupted(v.text));
  }
  // Four refused opens must leave the file untouched, or a start with the wrong settings could
  // spoil a good journal.
  EXPECT_EQ(read_file(path), base_);
  // And the right configuration still opens it.
  auto opened = ep_.open(path);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->events, base_events());
}

}  // namespace
}  // namespace vy
