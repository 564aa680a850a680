// The whole life of attested nodes through the real executable: a policy
// built from a synthetic collateral directory, challenges, enrollment by
// quote (and its refusals), leases, a MAC report, an attested report backed
// by a proof bundle, and a restart from the journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "base/os.h"
#include "base/p256.h"
#include "support/bundle_fixtures.h"
#include "support/json_probe.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/tdx_world.h"
#include "vy_federated_authority/authority/attested_report.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_verify_witness/bundle/proof_bundle.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"
#include "vy_zk_witness/commitments/commitment_json.h"

namespace vy {
namespace {

using testing::ChildProcess;
using testing::json_member;
using testing::json_string_member;

// A 48-byte register value filled with one byte, so that expected and wrong measurements differ in
// each position and are easy to tell apart in a failure message.
ByteArray<48> measurement(uint8_t v) {
  ByteArray<48> m;
  m.fill(v);
  return m;
}

// Listed in the revocation list and used as the leaf serial of the second world. The ordinary
// world must keep a different serial, or its good quotes would be refused.
constexpr uint64_t kRevokedSerial = 99;

// Holds what a daemon needs to admit attested nodes: collateral on disk, an init request that
// points at it, and helpers that walk a node through challenge, quote file and enrollment. Tests
// start the daemon themselves, so they can stop it and start another on the same journal.
class AttestationScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = testing::TdxWorldConfig::defaults();
    config.pck_crl.revoked_serials = {kRevokedSerial};
    world_ = std::make_unique<testing::TdxWorld>(config);
    // Copied after the revocation list is set, so the two configurations differ only in the leaf
    // serial.
    auto revoked_config = config;
    revoked_config.pck_leaf.serial = kRevokedSerial;
    revoked_world_ = std::make_unique<testing::TdxWorld>(revoked_config);
    // Only world_ is written out, so quotes from revoked_world_ are judged against the root and
    // revocation list of world_.
    written_ = world_->write_to(dir_.path()).value();
    seal_ = testing::fixture_epoch_seal(7);
    // Lies in the fixture's own directory: processes started within one test share it, while
    // another test starts with none.
    journal_ = dir_.path() + "/ledger.wal";
  }

  // The policy admits a single MRTD, requires a value for RTMR 2 and leaves the other three
  // registers free with null. A restart sends the same line again to open the same journal. Paths
  // are inserted without JSON escaping, so they must not contain quotes or backslashes.
  std::string init_line() const {
    return R"({"op":"init","epoch_seal_hex":")" + encode_hex(seal_) +
           R"(","global_cap":1000,"expiry_ns":2000000000000000000,"lease_key_hex":")" + std::string(64, '7') +
           R"(","journal_path":")" + journal_ + R"(","tdx_policy":{"trusted_root_pem_path":")" + written_.root_pem_path +
           R"(","pcs_collateral_dir":")" + written_.collateral_dir + R"(","allowed_mrtds_hex":[")" +
           encode_hex(measurement(0xa1)) + R"("],"required_rtmrs_hex":[null,null,")" + encode_hex(measurement(0xb2)) +
           R"(",null]}})";
  }

  // A captured report bundle file for a quote over challenge || key.
  std::string bundle_file(const std::string& name, const std::string& challenge_hex, const ByteArray<32>& bound,
                          testing::QuoteSpec spec, const testing::TdxWorld* world = nullptr) {
    auto challenge = decode_hex_fixed<32>(challenge_hex);
    // An ASSERT cannot be used in a function that returns a value, so the helpers here use EXPECT.
    EXPECT_TRUE(challenge);
    // Replaces whatever report data the caller's spec had; spec is a copy, so the caller keeps its
    // own. The same bytes go into the bundle and the quote, so the two agree.
    spec.report_data = build_report_data(*challenge, bound);
    TsmReportBundle b;
    b.provider = "tdx_guest";
    b.generation = 1;
    b.report_data.assign(spec.report_data.begin(), spec.report_data.end());
    // A null world means the ordinary one, whose collateral the daemon has loaded.
    b.outblob = (world ? world : world_.get())->quote(spec);
    std::string path = dir_.path() + "/" + name + ".json";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // request names it.
    std::ofstream(path) << tsm_report_bundle_json(b);
    return path;
  }

  testing::QuoteSpec good_spec() const {
    testing::QuoteSpec s;
    s.mrtd = measurement(0xa1);
    s.rtmr[2] = measurement(0xb2);
    s.rtmr[3] = measurement(0xc3);  // not required: any value passes
    return s;
  }

  // Returns the new challenge as hex. A quote is tied to it through bundle_file, so this call has
  // to come before the bundle is built.
  std::string challenge(ChildProcess& p, uint64_t node) {
    auto r = p.request(R"({"op":"issue_challenge","node_id":)" + std::to_string(node) + "}");
    EXPECT_TRUE(r);
    return json_string_member(*r, "challenge_hex");
  }

  std::string enroll(ChildProcess& p, uint64_t node, const std::string& key_member, const std::string& key_hex,
                     const std::string& path, uint64_t now) {
    // The member name selects the operation: node_pubkey_hex means enroll_node, and any other name
    // means enroll_node_p256. The time is sent with the request, which lets a test choose the
    // moment at which the collateral is judged.
    auto r = p.request(R"({"op":")" + std::string(key_member == "node_pubkey_hex" ? "enroll_node" : "enroll_node_p256") +
                       R"(","node_id":)" + std::to_string(node) + R"(,")" + key_member + R"(":")" + key_hex +
                       R"(","tsm_bundle_path":")" + path + R"(","now_unix_secs":)" + std::to_string(now) + "}");
    EXPECT_TRUE(r);
    // An unanswered request becomes an empty string, which then fails the caller's comparison
    // instead of being dereferenced.
    return r.value_or("");
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::TdxWorld> world_, revoked_world_;
  testing::TdxWorld::Written written_;
  ByteArray<32> seal_;
  std::string journal_;
};

TEST_F(AttestationScenario, ChallengeEnrollLeaseReportAndRestart) {
  const ByteArray<32> key1 = testing::fixture_digest(1, 1);
  auto node2_key = p256::SigningKey::from_scalar(testing::fixture_digest(2, 2));
  ASSERT_TRUE(node2_key);
  const ByteArray<33> key2 = node2_key->public_key().compressed();
  // A compressed P-256 key has 33 bytes, but the report data takes a 32-byte value next to the
  // challenge, so the quote binds this commitment in its place.
  const ByteArray<32> key2_commitment = p256_pubkey_commitment(key2);
  const uint64_t now = world_->now();

  // Declared outside the block because they must outlive the first process and be compared with
  // the second one's answers.
  std::string nodes_before_restart, snapshot_before_restart;
  {
    ChildProcess p(testing::daemon_path());
    auto init = p.request(init_line());
    ASSERT_TRUE(init);
    ASSERT_NE(init->find(R"("tdx_attestation_required":true)"), std::string::npos) << *init;
    // The cap of 1000 would allow 10 units, so the refusal is due to the missing enrollment alone.
    EXPECT_EQ(*p.request(R"({"op":"mint_lease","node_id":1,"amount":10,"now_ns":0})"),
              R"({"error":"AttestationRequired","ok":false})");

    // Refusals, each on a fresh challenge.
    struct Refusal {
      // A null world selects the ordinary one. Only the start of the answer is compared, because
      // the text of a rejection goes on with details.
      std::string name;
      testing::QuoteSpec spec;
      const testing::TdxWorld* world;
      uint64_t now;
      std::string error_prefix;
    };
    auto wrong_mrtd = good_spec();
    wrong_mrtd.mrtd = measurement(0xee);
    auto wrong_rtmr = good_spec();
    wrong_rtmr.rtmr[2] = measurement(0xee);
    auto debug_td = good_spec();
    // The lowest attribute bit marks a TD that can be debugged, whose memory the host may inspect.
    // Its measurements are the allowed ones, so they cannot be the cause of the refusal.
    debug_td.td_attributes = 1;
    // The first two rows break the configured policy and are named by register; the other three
    // fail in quote verification and share one error. The last moves the request's time 400 days
    // past the world's own. The J delimiter is needed where the expected text itself contains a
    // parenthesis followed by a quote.
    const Refusal refusals[] = {
        {"wrong-mrtd", wrong_mrtd, nullptr, now, R"({"error":"DisallowedMrtd")"},
        {"wrong-rtmr", wrong_rtmr, nullptr, now, R"J({"error":"DisallowedRtmr(2)")J"},
        {"debug-td", debug_td, nullptr, now, R"J({"error":"AttestationRejected(\")J"},
        {"revoked-leaf", good_spec(), revoked_world_.get(), now, R"J({"error":"AttestationRejected(\")J"},
        {"expired-collateral", good_spec(), nullptr, now + 400 * 86400, R"J({"error":"AttestationRejected(\")J"},
    };
    for (const Refusal& r : refusals) {
      std::string path = bundle_file(r.name, challenge(p, 1), key1, r.spec, r.world);
      std::string answer = enroll(p, 1, "node_pubkey_hex", encode_hex(key1), path, r.now);
      // rfind with position 0 tests for a prefix: it returns 0 only if the answer starts with the
      // expected text.
      EXPECT_EQ(answer.rfind(r.error_prefix, 0), 0u) << r.name << ": " << answer;
      // The challenge was consumed by the attempt.
      EXPECT_EQ(enroll(p, 1, "node_pubkey_hex", encode_hex(key1), path, r.now),
                R"({"error":"NoPendingChallenge","ok":false})")
          << r.name;
    }
    // A missing bundle file leaves the challenge pending.
    std::string c1 = challenge(p, 1);
    // The file is read before the challenge is taken, so a wrong path costs the node nothing and
    // c1 can be used again below.
    std::string missing = enroll(p, 1, "node_pubkey_hex", encode_hex(key1), dir_.path() + "/nope.json", now);
    EXPECT_EQ(missing.rfind(R"({"error":"READ_TSM_BUNDLE: )", 0), 0u) << missing;

    // Node 1 enrolls with a 32-byte key on that same challenge.
    std::string good1 = bundle_file("node1", c1, key1, good_spec());
    std::string e1 = enroll(p, 1, "node_pubkey_hex", encode_hex(key1), good1, now);
    ASSERT_NE(e1.find(R"("ok":true)"), std::string::npos) << e1;
    // Node 1 enrolled with a plain 32-byte key, so there is no P-256 key to report.
    EXPECT_EQ(json_member(e1, "p256_verifying_key_hex"), "null");
    EXPECT_EQ(json_string_member(e1, "mrtd_hex"), encode_hex(measurement(0xa1)));
    EXPECT_EQ(json_string_member(e1, "tcb_status"), "UpToDate");
    // Replaying the used quote finds no challenge.
    EXPECT_EQ(enroll(p, 1, "node_pubkey_hex", encode_hex(key1), good1, now),
              R"({"error":"NoPendingChallenge","ok":false})");

    // Node 2 enrolls with a P-256 key: the report data binds its commitment.
    std::string good2 = bundle_file("node2", challenge(p, 2), key2_commitment, good_spec());
    std::string e2 = enroll(p, 2, "p256_pubkey_compressed_hex", encode_hex(key2), good2, now);
    ASSERT_NE(e2.find(R"("ok":true)"), std::string::npos) << e2;
    EXPECT_EQ(json_string_member(e2, "p256_verifying_key_hex"), encode_hex(key2));
    // From here on the node is identified by the commitment, while the full key is kept beside it
    // to check its report signatures.
    EXPECT_EQ(json_string_member(e2, "node_pubkey_hex"), encode_hex(key2_commitment));

    // Leases for both.
    auto m1 = *p.request(R"({"op":"mint_lease","node_id":1,"amount":30,"now_ns":1})");
    auto m2 = *p.request(R"({"op":"mint_lease","node_id":2,"amount":40,"now_ns":1})");
    // A node with a P-256 key gets no MAC key with its lease, since it has to close with a signed
    // report.
    EXPECT_EQ(json_member(m2, "node_report_key_hex"), "null");
    // json_member returns raw JSON text, quotes included, so these values go into the next
    // requests without quotes being added.
    std::string lease1 = json_member(m1, "lease");
    std::string report_key1 = json_member(m1, "node_report_key_hex");

    // Node 1 closes with a MAC report.
    auto signed1 = *p.request(R"({"op":"sign_report","node_report_key_hex":)" + report_key1 + R"(,"lease":)" + lease1 +
                              R"(,"balances":{"available":10,"reserved":0,"armed":0,"spent":15,"retained_indeterminate":5}})");
    auto settled1 = *p.request(R"({"op":"reconcile_report","report":)" + json_member(signed1, "report") + "}");
    EXPECT_NE(settled1.find(R"("settled_spent":15)"), std::string::npos) << settled1;

    // Node 2 closes with an attested report: 3 batches of mints and a held turn prove 7 mints.
    auto chain = testing::build_fixture_chain(seal_, {3, 0, 4});
    AttestedReport report;
    report.epoch_seal = seal_;
    report.lease_id = 2;
    report.node_id = 2;
    report.lease_cap = 40;
    // In order available, reserved, armed, spent and retained: 30 + 0 + 1 + 7 + 2 = 40, the lease
    // cap. The 7 spent units match the mints of the chain.
    report.balances = {30, 0, 1, 7, 2};
    report.witness_anchor = chain.anchor;
    // Signing comes last, because a field changed afterwards would no longer match the signature.
    ASSERT_TRUE(sign_attested_report(*node2_key, report));
    // Writes the ids, the cap and the reserved, armed and retained balances as fixed text and
    // takes only the rest from the report. A report passed here must hold those same fixed values,
    // or the request would differ from what was signed.
    auto attested_line = [&](const AttestedReport& r) {
      return R"({"op":"reconcile_attested_report","report":{"epoch_seal_hex":")" + encode_hex(r.epoch_seal) +
             R"(","lease_id":2,"node_id":2,"lease_cap":40,"balances":{"available":)" +
             std::to_string(r.balances.available) + R"(,"reserved":0,"armed":1,"spent":)" +
             std::to_string(r.balances.spent) + R"(,"retained_indeterminate":2},"witness_anchor":)" +
             trusted_anchor_json(r.witness_anchor) + R"(,"report_ecdsa_sig_hex":")" + encode_hex(r.report_ecdsa_sig) +
             R"("},"witness_bundle":)" + proof_bundle_json(chain.bundle) + "}";
    };
    // A MAC report for node 2 is refused even with the right key.
    auto lease2 = json_member(m2, "lease");
    auto mac2 = *p.request(R"({"op":"sign_report","node_report_key_hex":")" + std::string(64, '0') + R"(","lease":)" +
                           lease2 + R"(,"balances":{"available":40,"reserved":0,"armed":0,"spent":0,"retained_indeterminate":0}})");
    EXPECT_EQ(*p.request(R"({"op":"reconcile_report","report":)" + json_member(mac2, "report") + "}"),
              R"({"error":"AsymmetricSignatureRequired","ok":false})");
    // Claiming one spent unit more than the bundle proves leaves the lease open.
    AttestedReport greedy = report;
    // One unit moves from available to spent, so the sum is still 40 and the report is signed
    // again. The mint count is then the one thing left to object to.
    greedy.balances = {29, 0, 1, 8, 2};
    ASSERT_TRUE(sign_attested_report(*node2_key, greedy));
    EXPECT_EQ(*p.request(attested_line(greedy)),
              R"({"error":"WitnessMintCountMismatch { reported_spent: 8, witness_mints: 7 }","ok":false})");
    auto settled2 = *p.request(attested_line(report));
    // Armed and retained units are locked together, 1 + 2 = 3, and 30 go back. Over both leases
    // spent is 15 + 7 = 22 and retained is 5 + 3 = 8, which leaves 1000 - 22 - 8 = 970
    // unallocated.
    EXPECT_EQ(settled2,
              R"({"ok":true,"settlement":{"locked_indeterminate":3,"returned_unminted":30,"settled_spent":7},"snapshot":{"active_lease_count":0,"enrolled_node_count":2,"is_conserved":true,"leased_active":0,"reconciled_retained_indeterminate":8,"reconciled_spent":22,"tdx_attestation_required":true,"unallocated":970}})");
    // A settled lease is closed, so the same valid report cannot be counted twice.
    EXPECT_EQ(*p.request(attested_line(report)), R"({"error":"UnknownOrClosedLease","ok":false})");

    nodes_before_restart = *p.request(R"({"op":"enrolled_nodes"})");
    snapshot_before_restart = *p.request(R"({"op":"snapshot"})");
    // End of input makes the daemon exit with status 0. Waiting for that ensures that the first
    // process has left the journal before the second opens it.
    p.close_stdin();
    EXPECT_EQ(p.wait(), 0);
  }
  // A restart replays the journal to the same nodes and ledger.
  ChildProcess p(testing::daemon_path());
  auto init = p.request(init_line());
  ASSERT_TRUE(init);
  // After a replay, init answers with the same text as a snapshot request, so the whole ledger
  // state is compared in one step.
  EXPECT_EQ(*init, snapshot_before_restart);
  EXPECT_EQ(*p.request(R"({"op":"enrolled_nodes"})"), nodes_before_restart);
  auto m3 = *p.request(R"({"op":"mint_lease","node_id":1,"amount":1,"now_ns":1})");
  // Leases 1 and 2 are closed, yet their numbers are not given out again: the counter is restored
  // along with the ledger.
  EXPECT_EQ(json_member(json_member(m3, "lease"), "lease_id"), "3");
}

// Challenges and failed attempts write nothing to the journal, and a
// challenge lives only as long as the process that issued it.
TEST_F(AttestationScenario, ChallengesCostNoJournalSpaceAndEndWithTheProcess) {
  const ByteArray<32> key = testing::fixture_digest(3, 3);
  const uint64_t now = world_->now();
  std::string before_restart;
  {
    ChildProcess p(testing::daemon_path());
    ASSERT_TRUE(p.request(init_line()));
    // Measured after init, so that anything written while opening the journal is not charged to
    // the challenges.
    const auto opened = std::filesystem::file_size(journal_);
    for (uint64_t node = 1; node <= 20; ++node) challenge(p, node);
    auto staged = p.request(R"({"op":"issue_challenge","node_id":21,"bind_epoch_seal":true})");
    // With bind_epoch_seal the challenge is the epoch seal itself rather than a new value.
    EXPECT_EQ(json_string_member(*staged, "challenge_hex"), encode_hex(seal_));
    auto wrong = good_spec();
    wrong.mrtd = measurement(0xee);
    EXPECT_EQ(enroll(p, 1, "node_pubkey_hex", encode_hex(key), bundle_file("wrong", challenge(p, 1), key, wrong), now),
              R"({"error":"DisallowedMrtd","ok":false})");
    EXPECT_EQ(std::filesystem::file_size(journal_), opened);
    // Left pending on purpose, to be tried against the next process.
    before_restart = challenge(p, 3);
    p.close_stdin();
    EXPECT_EQ(p.wait(), 0);
  }
  ChildProcess p(testing::daemon_path());
  ASSERT_TRUE(p.request(init_line()));
  const auto opened = std::filesystem::file_size(journal_);
  // The quote is good and matches the old challenge, so the refusal shows that the new process
  // does not know that challenge.
  EXPECT_EQ(enroll(p, 3, "node_pubkey_hex", encode_hex(key), bundle_file("old", before_restart, key, good_spec()), now),
            R"({"error":"NoPendingChallenge","ok":false})");
  const std::string after_restart = challenge(p, 3);
  EXPECT_NE(after_restart, before_restart);
  std::string enrolled = enroll(p, 3, "node_pubkey_hex", encode_hex(key), bundle_file("new", after_restart, key, good_spec()), now);
  EXPECT_NE(enrolled.find(R"("ok":true)"), std::string::npos) << enrolled;
  // A successful enrollment does grow the file, which shows that the equal sizes measured earlier
  // mean something.
  EXPECT_GT(std::filesystem::file_size(journal_), opened);
}

TEST_F(AttestationScenario, PolicyErrorsAtInit) {
  ChildProcess p(testing::daemon_path());
  std::string line = init_line();
  // Sends a copy of the good init line with the first occurrence of `from` replaced. The text must
  // be present: otherwise find returns npos and replace throws. One process serves all cases, so a
  // refused init has to leave it ready for the next.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string l = line;
    l.replace(l.find(from), from.size(), to);
    return *p.request(l);
  };
  EXPECT_EQ(with(R"("allowed_mrtds_hex")", R"("allowed_mrtds")").rfind(R"({"error":"BAD_REQUEST: unknown field `allowed_mrtds`)", 0), 0u);
  // Removing one null leaves three registers where four are expected.
  EXPECT_EQ(with(R"([null,null,)", R"([null,)").rfind(R"({"error":"BAD_REQUEST: invalid length 3, expected an array of length 4)", 0), 0u);
  EXPECT_EQ(with(written_.root_pem_path, dir_.path() + "/missing.pem").rfind(R"({"error":"READ_ROOT_PEM: )", 0), 0u);
  EXPECT_EQ(with(written_.collateral_dir, dir_.path() + "/missing").rfind(R"({"error":"LOAD_PCS_COLLATERAL: )", 0), 0u);
  // One hex digit short of the 96 that 48 bytes need.
  EXPECT_EQ(with(encode_hex(measurement(0xa1)), std::string(95, 'a')),
            R"J({"error":"expected 96-char hex (48 bytes)","ok":false})J");
  // An empty allow-list builds, but no authority may be created with it.
  EXPECT_EQ(with(R"(")" + encode_hex(measurement(0xa1)) + R"(")", ""), R"({"error":"InvalidConfiguration","ok":false})");
  // Files that are not regular are refused at once, whatever they would yield.
  EXPECT_EQ(with(written_.root_pem_path, "/dev/zero"), R"({"error":"READ_ROOT_PEM: not a regular file","ok":false})");
  const std::string crl = written_.collateral_dir + "/pck_platform_crl.pem";
  // mkfifo fails on an existing name, so the real file has to go first. This damages the
  // collateral for good, which is why the case comes after those that need the directory intact.
  ASSERT_EQ(::unlink(crl.c_str()), 0);
  ASSERT_EQ(::mkfifo(crl.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // file type has to be found out without such a wait.
  auto fifo_collateral = p.request(line);
  ASSERT_TRUE(fifo_collateral) << "a FIFO in the collateral directory hung the request";
  EXPECT_NE(fifo_collateral->find(R"(LOAD_PCS_COLLATERAL: )"), std::string::npos) << *fifo_collateral;
  EXPECT_NE(fifo_collateral->find("not a regular file"), std::string::npos) << *fifo_collateral;
  // None of those initialised anything.
  EXPECT_EQ(*p.request(R"({"op":"snapshot"})"), R"({"error":"NOT_INITIALIZED","ok":false})");
}

// Bundle files named by requests: only regular files (symlinks followed) of
// bounded size. Before that, /dev/zero grew the process without end and a
// FIFO stalled line mode for good.
TEST_F(AttestationScenario, BundleFilesMustBeRegularAndBounded) {
  ChildProcess p(testing::daemon_path());
  ASSERT_TRUE(p.request(init_line()));
  const ByteArray<32> key1 = testing::fixture_digest(1, 1);
  const uint64_t now = world_->now();
  std::string c1 = challenge(p, 1);

  const std::string fifo = dir_.path() + "/bundle.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string oversized = dir_.path() + "/big.json";
  std::ofstream(oversized).close();
  // Extends the empty file to one byte over the limit without writing any data. Its size alone
  // must lead to the refusal.
  std::filesystem::resize_file(oversized, kMaxTsmBundleFileBytes + 1);
  struct Case {
    std::string path, response;
  };
  const Case refused[] = {
      {"/dev/zero", R"({"error":"READ_TSM_BUNDLE: not a regular file","ok":false})"},
      {fifo, R"({"error":"READ_TSM_BUNDLE: not a regular file","ok":false})"},
      {dir_.path(), R"({"error":"READ_TSM_BUNDLE: not a regular file","ok":false})"},
      {oversized, R"({"error":"READ_TSM_BUNDLE: file larger than 4194304 bytes","ok":false})"},
  };
  // All four attempts name the same node and its one pending challenge, which none of them may use
  // up.
  for (const Case& c : refused) EXPECT_EQ(enroll(p, 1, "node_pubkey_hex", encode_hex(key1), c.path, now), c.response);

  // The challenge is still pending, and a symlink to a good bundle enrolls.
  const std::string link = dir_.path() + "/bundle.link";
  // The path returned by bundle_file is a temporary that lives until the end of this statement,
  // long enough for the call.
  ASSERT_EQ(::symlink(bundle_file("node1", c1, key1, good_spec()).c_str(), link.c_str()), 0);
  std::string e1 = enroll(p, 1, "node_pubkey_hex", encode_hex(key1), link, now);
  EXPECT_NE(e1.find(R"("ok":true)"), std::string::npos) << e1;
}

// Without an admission policy enrollment cannot succeed, so the bundle file
// is not even opened: the refusal is the authority's.
TEST(EnrollWithoutPolicy, FailsBeforeTheBundleIsRead) {
  ChildProcess p(testing::daemon_path());
  // Has no tdx_policy member, which is what sets this daemon apart from those of the fixture.
  ASSERT_TRUE(p.request(R"({"op":"init","epoch_seal_hex":")" + std::string(64, '1') +
                        R"(","global_cap":10,"expiry_ns":1,"lease_key_hex":")" + std::string(64, '2') + R"("})"));
  // The path does not exist, so an attempt to open it would have answered with a READ_TSM_BUNDLE
  // error.
  EXPECT_EQ(*p.request(R"({"op":"enroll_node","node_id":1,"node_pubkey_hex":")" + std::string(64, 'a') +
                       R"(","tsm_bundle_path":"/nonexistent/bundle.json","now_unix_secs":1})"),
            R"({"error":"InvalidConfiguration","ok":false})");
  // A P-256 key is still checked first.
  EXPECT_EQ(*p.request(R"({"op":"enroll_node_p256","node_id":1,"p256_pubkey_compressed_hex":"04)" +
                       std::string(64, 'a') + R"(","tsm_bundle_path":"/dev/zero","now_unix_secs":1})"),
            R"({"error":"InvalidNodePublicKey","ok":false})");
}

}  // namespace
}  // namespace vy
