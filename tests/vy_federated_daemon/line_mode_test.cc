/*
 * Checks the line-mode protocol, one JSON request per line and one JSON answer per line, by
 * comparing answers mostly byte for byte. The first half calls respond_to_line in process through
 * a fixture whose slot carries the authority from one request to the next, so the order of sends
 * within a test matters. The second half runs the real executable, to cover what only a process
 * shows: line splitting, end of input, command-line arguments, exit codes and the prompt flushing
 * of answers. Requests are often built by editing a good init line or by pasting raw JSON from an
 * earlier answer into the next request.
 */
#include "vy_federated_daemon/line_mode.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/json.h"
#include "support/json_probe.h"
#include "support/paths.h"
#include "support/process.h"

namespace vy::daemon {
namespace {

// The seal and the key use different digits, so find(kSeal) in an init line can only hit the seal;
// the tests that damage the seal rely on this.
const std::string kSeal(64, '1');
const std::string kKey(64, '2');

// Names no journal_path, so these authorities run without a journal file. The line must end in the
// closing brace, because the journal test inserts its extra member just before the last character.
std::string init_line(uint64_t cap = 100) {
  return R"({"op":"init","epoch_seal_hex":")" + kSeal + R"(","global_cap":)" + std::to_string(cap) +
         R"(,"expiry_ns":1000000,"lease_key_hex":")" + kKey + R"("})";
}

// Gives the member's raw JSON text, so a string keeps its quotes and an object its braces, and the
// result can be pasted into another request unchanged.
std::string member(const std::string& json, const std::string& name) { return vy::testing::json_member(json, name); }

// googletest builds a new fixture for each test, so every test starts with an uninitialized slot,
// while sends within one test share it.
class LineMode : public ::testing::Test {
 protected:
  std::string send(const std::string& line) { return respond_to_line(slot_, line); }
  AuthoritySlot slot_;
};

// is_blank_line stops at the end of its view: a multi-byte sequence cut by
// the end is text, never white space read from the bytes beyond.
TEST(BlankLine, NeverReadsPastItsEnd) {
  const std::string next_line = "\xC2\x85";              // U+0085, white space
  const std::string line_sep = " \xE2\x80\xA8 \t";       // U+2028, white space
  EXPECT_TRUE(is_blank_line(next_line));
  EXPECT_TRUE(is_blank_line(line_sep));
  EXPECT_FALSE(is_blank_line(std::string_view(next_line.data(), 1)));
  // Keeps the space and the first two of the three bytes of U+2028. The missing byte 0xA8 does
  // follow in memory, so a reader ignoring the view's length would wrongly say blank.
  EXPECT_FALSE(is_blank_line(std::string_view(line_sep.data(), 3)));
  // The same on a heap buffer of exactly the cut length, where a read past
  // the end is caught by the address sanitizer.
  auto cut = std::make_unique<char[]>(1);
  cut[0] = '\xC2';
  EXPECT_FALSE(is_blank_line(std::string_view(cut.get(), 1)));
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_FALSE(is_blank_line("\xFF"));
}

TEST_F(LineMode, EnvelopeAndDecodingErrors) {
  // An empty result means that a blank line gets no answer at all, not even an error.
  EXPECT_EQ(send(""), "");
  EXPECT_EQ(send("   \t "), "");
  EXPECT_EQ(send("\xc2\xa0\xe3\x80\x80"), "");  // Unicode white space only
  EXPECT_EQ(send("{}"), R"({"error":"BAD_REQUEST: missing field `op` at line 1 column 2","ok":false})");
  // Columns count from 1: the object fills columns 1 to 17, the space is 18, and the x is reported
  // at 19.
  EXPECT_EQ(send(R"({"op":"snapshot"} x)"),
            R"({"error":"BAD_REQUEST: trailing characters at line 1 column 19","ok":false})");
  EXPECT_EQ(send(R"({"op":"snapshot"})"), R"({"error":"NOT_INITIALIZED","ok":false})");
  // Unknown members beside `op` are skipped, whatever their shape, so the request decodes and
  // fails only because the slot is empty. Records nested in a request are stricter.
  EXPECT_EQ(send(R"({"op":"snapshot","extra":[1,{"a":2}]})"), R"({"error":"NOT_INITIALIZED","ok":false})");
  EXPECT_EQ(send(R"({"op":"fly"})"),
            R"({"error":"BAD_REQUEST: unknown variant `fly`, expected one of `init`, `issue_challenge`, `enroll_node`, `enroll_node_p256`, `enrolled_nodes`, `mint_lease`, `verify_lease`, `sign_report`, `reconcile_report`, `reconcile_attested_report`, `forfeit_lease`, `snapshot` at line 1 column 7","ok":false})");
  // A duplicate is reported at the colon after the repeated key: here the second "op" fills
  // columns 18 to 21, which gives 22.
  EXPECT_EQ(send(R"({"op":"snapshot","op":"snapshot"})"),
            R"({"error":"BAD_REQUEST: duplicate field `op` at line 1 column 22","ok":false})");
  EXPECT_EQ(send(R"({"op":"mint_lease","node_id":"1","amount":1,"now_ns":0})"),
            R"({"error":"BAD_REQUEST: invalid type: string \"1\", expected u64 at line 1 column 30","ok":false})");
  // A missing field is known only once the object closes, so the column is that of the closing
  // brace.
  EXPECT_EQ(send(R"({"op":"mint_lease","amount":1,"now_ns":0})"),
            R"({"error":"BAD_REQUEST: missing field `node_id` at line 1 column 41","ok":false})");
  EXPECT_EQ(send(R"({"op":"forfeit_lease","lease_id":1,"lease_id":2})"),
            R"({"error":"BAD_REQUEST: duplicate field `lease_id` at line 1 column 46","ok":false})");
  EXPECT_EQ(send(R"({"op":"snapshot")"), R"({"error":"BAD_REQUEST: EOF while parsing an object at line 1 column 16","ok":false})");
}

TEST_F(LineMode, InitValidatesAndSnapshots) {
  std::string bad_seal = init_line();
  bad_seal.replace(bad_seal.find(kSeal), 64, std::string(63, '1'));
  EXPECT_EQ(send(bad_seal), R"J({"error":"expected 64-char hex (32 bytes)","ok":false})J");
  std::string g_seal = init_line();
  // Changes one digit and keeps the length at 64, so the length check passes and the digit check
  // has to refuse it.
  g_seal.replace(g_seal.find(kSeal), 1, "g");
  EXPECT_EQ(send(g_seal), R"({"error":"invalid hex","ok":false})");
  std::string zero = init_line();
  zero.replace(zero.find(kSeal), 64, std::string(64, '0'));
  EXPECT_EQ(send(zero), R"({"error":"InvalidConfiguration","ok":false})");

  const std::string fresh =
      R"({"ok":true,"snapshot":{"active_lease_count":0,"enrolled_node_count":0,"is_conserved":true,"leased_active":0,"reconciled_retained_indeterminate":0,"reconciled_spent":0,"tdx_attestation_required":false,"unallocated":100}})";
  // Succeeds only because the three refused inits above left the slot empty; a later init is then
  // refused without disturbing the ledger.
  EXPECT_EQ(send(init_line()), fresh);
  EXPECT_EQ(send(init_line()), R"({"error":"ALREADY_INITIALIZED","ok":false})");
  EXPECT_EQ(send(R"({"op":"snapshot"})"), fresh);
  EXPECT_EQ(send(R"({"op":"enrolled_nodes"})"), R"({"nodes":[],"ok":true})");
  EXPECT_EQ(send(R"({"op":"issue_challenge","node_id":1})"), R"({"error":"InvalidConfiguration","ok":false})");
}

TEST_F(LineMode, UpperCaseHexIsAcceptedAndOutputIsLowerCase) {
  std::string upper = init_line();
  upper.replace(upper.find(kSeal), 64, std::string(64, 'A'));
  ASSERT_NE(send(upper).find("\"ok\":true"), std::string::npos);
  std::string mint = send(R"({"op":"mint_lease","node_id":1,"amount":30,"now_ns":0})");
  EXPECT_NE(mint.find(std::string(64, 'a')), std::string::npos);
  // Searches the whole answer, so member names and the other hex values must be free of a capital
  // A too.
  EXPECT_EQ(mint.find('A'), std::string::npos);
}

TEST_F(LineMode, WholeLeaseCycle) {
  ASSERT_NE(send(init_line()).find("\"ok\":true"), std::string::npos);
  std::string mint = send(R"({"op":"mint_lease","node_id":7,"amount":30,"now_ns":5})");
  std::string lease = member(mint, "lease");
  std::string key = member(mint, "node_report_key_hex");
  // 64 hex digits plus the two quotes that the raw JSON text keeps.
  ASSERT_EQ(key.size(), 66u);
  EXPECT_NE(mint.find(R"("unallocated":70)"), std::string::npos);

  EXPECT_EQ(send(R"({"op":"verify_lease","now_ns":5,"lease":)" + lease + "}"), R"({"ok":true})");
  std::string bad_lease = lease;
  // The name is 18 characters long; its closing quote, the colon and the opening quote take three
  // more, so +21 is the first digit of the HMAC. Swapping it for another valid digit makes the
  // check fail on the signature and not on decoding.
  size_t at = bad_lease.find("authority_hmac_hex") + 21;
  bad_lease[at] = bad_lease[at] == '0' ? '1' : '0';
  EXPECT_EQ(send(R"({"op":"verify_lease","now_ns":5,"lease":)" + bad_lease + "}"),
            R"({"error":"InvalidSignature","ok":false})");

  // The balances must account for the whole lease: 5 + 0 + 0 + 20 + 5 = 30. Settling returns 5 to
  // the 70 unallocated, giving 75, and books 20 as spent and 5 as retained.
  std::string signed_report = send(R"({"op":"sign_report","node_report_key_hex":)" + key + R"(,"lease":)" + lease +
                                   R"(,"balances":{"available":5,"reserved":0,"armed":0,"spent":20,"retained_indeterminate":5}})");
  std::string report = member(signed_report, "report");
  ASSERT_FALSE(report.empty()) << signed_report;
  std::string settled = send(R"({"op":"reconcile_report","report":)" + report + "}");
  EXPECT_EQ(settled,
            R"({"ok":true,"settlement":{"locked_indeterminate":5,"returned_unminted":5,"settled_spent":20},"snapshot":{"active_lease_count":0,"enrolled_node_count":0,"is_conserved":true,"leased_active":0,"reconciled_retained_indeterminate":5,"reconciled_spent":20,"tdx_attestation_required":false,"unallocated":75}})");
  // The report's signature is still good, but its lease is closed, so a replay cannot settle
  // twice.
  EXPECT_EQ(send(R"({"op":"reconcile_report","report":)" + report + "}"),
            R"({"error":"UnknownOrClosedLease","ok":false})");

  // Forfeit moves the whole lease to retained-indeterminate, once.
  send(R"({"op":"mint_lease","node_id":7,"amount":30,"now_ns":5})");
  // The second mint in this slot has lease id 2. Its 30 join the 5 retained by the settlement
  // above, which makes 35.
  std::string forfeited = send(R"({"op":"forfeit_lease","lease_id":2})");
  EXPECT_NE(forfeited.find(R"("leased_active":0,"reconciled_retained_indeterminate":35)"), std::string::npos);
  EXPECT_EQ(send(R"({"op":"forfeit_lease","lease_id":2})"), R"({"error":"UnknownOrClosedLease","ok":false})");
}

TEST_F(LineMode, SignReportWorksBeforeInitAndWireRecordsAreStrict) {
  // The HMAC here is made up, yet signing succeeds: sign_report takes all it needs from the
  // request and does not check that the authority issued the lease.
  std::string lease = R"({"epoch_seal_hex":")" + kSeal + R"(","lease_id":1,"node_id":2,"lease_cap":3,"expiry_ns":4,"authority_hmac_hex":")" + kKey + R"("})";
  std::string balances = R"({"available":3,"reserved":0,"armed":0,"spent":0,"retained_indeterminate":0})";
  std::string ok = send(R"({"op":"sign_report","node_report_key_hex":")" + kKey + R"(","lease":)" + lease +
                        R"(,"balances":)" + balances + "}");
  // A prefix test. It also pins the sorted member order of answers: "armed" comes first although
  // the request gave "available" first.
  EXPECT_EQ(ok.rfind(R"({"ok":true,"report":{"balances":{"armed":0,"available":3,)", 0), 0u) << ok;
  EXPECT_EQ(send(R"({"op":"verify_lease","now_ns":0,"lease":)" + lease + "}"),
            R"({"error":"NOT_INITIALIZED","ok":false})");
  std::string extra = lease;
  extra.insert(1, R"("x":1,)");
  std::string r = send(R"({"op":"verify_lease","now_ns":0,"lease":)" + extra + "}");
  EXPECT_NE(r.find("BAD_REQUEST: unknown field `x`, expected one of `epoch_seal_hex`"), std::string::npos) << r;
  std::string short_key = send(R"({"op":"sign_report","node_report_key_hex":"ab","lease":)" + lease +
                               R"(,"balances":)" + balances + "}");
  EXPECT_EQ(short_key, R"J({"error":"expected 64-char hex (32 bytes)","ok":false})J");
}

// ---- the real executable ----

TEST(LineModeProcess, EndOfInputBlankLinesAndMissingFinalNewline) {
  // The last request has no LF and must still be answered. Five input lines give three answers, as
  // the two blank ones give none.
  auto r = vy::testing::run_daemon("\n  \n{}\n" + init_line() + "\n{\"op\":\"snapshot\"}");
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].rfind(R"({"error":"BAD_REQUEST: missing field `op`)", 0), 0u);
  EXPECT_EQ(lines[1], lines[2]);
  // After the loop, start is just past the last LF, so this proves that the output ends with a
  // complete line.
  EXPECT_EQ(start, r.out.size());
}

TEST(LineModeProcess, InvalidUtf8EndsTheLoopQuietly) {
  // The CR before the first LF counts as white space after the object. The bad byte in the second
  // line stops the reading, so the valid third request gets no answer, and the exit code is still
  // 0.
  auto r = vy::testing::run_daemon("{\"op\":\"snapshot\"}\r\n{\"op\":\"snap\xff\"}\n{\"op\":\"snapshot\"}\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"error\":\"NOT_INITIALIZED\",\"ok\":false}\n");
}

TEST(LineModeProcess, ArgumentsThatAreNotAServiceModeRunLineMode) {
  // Each set comes close to a recognized form but has an extra, missing or unknown argument.
  // Getting the normal answer to a request shows that line mode ran.
  const std::vector<std::vector<std::string>> arg_sets = {
      {},
      {"--listen", "127.0.0.1:0", "--config", "cfg.json", "extra"},
      {"--witness", "127.0.0.1:0"},
      {"--help", "extra"},
      {"--version", "--help"},
      {"-h"},
  };
  for (const auto& args : arg_sets) {
    auto r = vy::testing::run_daemon("{\"op\":\"snapshot\"}\n", args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"error\":\"NOT_INITIALIZED\",\"ok\":false}\n");
  }
}

TEST(LineModeProcess, HelpAndVersionAloneExitAtOnce) {
  auto help = vy::testing::run_daemon("{\"op\":\"snapshot\"}\n", {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: vy_federated_daemon\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--listen ADDRESS --config FILE"), std::string::npos);
  EXPECT_NE(help.out.find("--witness ADDRESS --state FILE [--tdx-attest]"), std::string::npos);
  auto version = vy::testing::run_daemon("{\"op\":\"snapshot\"}\n", {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // Comparing the whole output also shows that the request waiting on standard input was not
  // answered.
  EXPECT_EQ(version.out, "vy_federated_daemon " VY_VERSION "\n");
}

// A journal path naming the response stream once wrote the journal header
// into it, so one request got two answers.
TEST(LineModeProcess, AJournalOnStandardOutputIsRefused) {
  std::string init = init_line();
  init.insert(init.size() - 1, R"(,"journal_path":"/dev/stdout")");
  auto r = vy::testing::run_daemon(init + "\n{\"op\":\"snapshot\"}\n");
  EXPECT_EQ(r.exit_code, 0);
  // The refused init leaves the process running and uninitialized, and exactly one answer per
  // request reaches the stream.
  EXPECT_EQ(r.out,
            R"J({"error":"JournalIo(\"journal path is not a regular file\")","ok":false})J" "\n"
            R"({"error":"NOT_INITIALIZED","ok":false})" "\n");
}

TEST(LineModeProcess, RequestResponseOneAtATime) {
  vy::testing::ChildProcess child(vy::testing::daemon_path());
  auto init = child.request(init_line(100));
  ASSERT_TRUE(init);
  EXPECT_NE(init->find("\"unallocated\":100"), std::string::npos);
  // Standard input stays open, so each answer must be flushed before the next request is sent; a
  // process that held its output until end of input would stall here. The second answer shows both
  // mints: 30 + 20 = 50 leased, 50 left.
  auto m1 = child.request(R"({"op":"mint_lease","node_id":1,"amount":30,"now_ns":0})");
  auto m2 = child.request(R"({"op":"mint_lease","node_id":2,"amount":20,"now_ns":0})");
  ASSERT_TRUE(m1 && m2);
  EXPECT_NE(m2->find(R"("active_lease_count":2)"), std::string::npos);
  EXPECT_NE(m2->find(R"("leased_active":50)"), std::string::npos);
  EXPECT_NE(m2->find(R"("unallocated":50)"), std::string::npos);
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace vy::daemon
