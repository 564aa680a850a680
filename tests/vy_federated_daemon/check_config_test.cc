// `--check-config` through the real executable, on a configuration of the
// demo's kind (simulated TDX world and attested witnesses, Roughtime, a
// lease key file, a journal, three witnesses, two acks required): one line
// per check and exit 0, or exit 2 with the very line a start-up prints for
// the same fault; and in every case not a byte written, no port bound, no
// lock taken, no witness moved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/fd.h"
#include "base/hex.h"
#include "base/net.h"
#include "base/os.h"
#include "base/str.h"
#include "support/filled.h"
#include "support/net_worker.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/roughtime_server.h"
#include "support/tdx_world.h"
#include "support/witness_process.h"
#include "vy_federated_authority/authority/tdx_policy.h"
#include "vy_federated_authority/journal/journal.h"
#include "vy_federated_authority/quorum/quorum_client.h"

namespace vy::daemon {
namespace {

namespace fs = std::filesystem;

// Serves twice: as the required start of the check's stderr, and as the length cut off when only
// the message after it is compared.
constexpr std::string_view kErrorPrefix = "vy-federated-daemon error: ";

uint64_t wall_secs() { return static_cast<uint64_t>(std::time(nullptr)); }

// Only adds the quotes and escapes nothing, so the text must not hold a quote or a backslash. The
// paths, hex strings and addresses passed here must keep to that.
std::string json_text(std::string_view s) { return str_cat("\"", s, "\""); }

// Returns the newline-terminated lines without their newlines. Text after the last newline is not
// returned: "a\nb\nc" gives "a" and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    out.push_back(text.substr(start, lf - start));
  return out;
}

// Every file and directory under the roots: bytes (files) and modification
// time in nanoseconds.
using Snapshot = std::map<std::string, std::pair<std::string, int64_t>>;
// Two snapshots are equal only if the same paths exist with the same bytes and times. The time
// catches a rewrite with identical bytes, and a directory's own time changes when an entry is
// created or removed in it, even if nothing is left behind.
Snapshot snapshot(const std::vector<std::string>& roots) {
  Snapshot out;
  auto add = [&out](const fs::path& p) {
    struct stat st;
    // A path that cannot be examined is left out, so one that appears later shows up as an extra
    // key in the comparison.
    if (::stat(p.c_str(), &st) != 0) return;
    std::string bytes;
    // Only regular files are read; a directory keeps empty bytes and is compared by its time
    // alone.
    if (S_ISREG(st.st_mode)) bytes = testing::read_test_file(p).value_or("<unreadable>");
    out[p] = {std::move(bytes), int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  };
  for (const std::string& root : roots) {
    add(root);
    // The recursive iterator does not yield its own root and needs a directory, so the root is
    // added beforehand and a root that is a plain file stops there.
    if (fs::is_directory(root))
      for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  }
  return out;
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so a
// process started next sees the full text; an existing file keeps its mode.
void write_text(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Builds a complete healthy setup in a temporary directory: simulated TDX world, lease key,
// journal, and three running witnesses that already stand at the journal's tip. Tests change
// fields_ or the files, call write_config, and then run check.
class CheckConfig : public ::testing::Test {
 protected:
  // The order matters. The world must exist before the quote helper is used, the coordinator key
  // is derived before the witnesses start because its public half is on their command line, and
  // good_fields comes last because it asks the witnesses for their addresses.
  void SetUp() override {
    const std::string sim = testing::built_tool("src/tools", "vy_tdx_sim");
    ASSERT_FALSE(sim.empty()) << "vy_tdx_sim is built with the daemon's tests";
    auto init = testing::run_program(sim, {"init", "--dir", world_, "--seed", "check", "--mrtd", mrtd_hex_});
    ASSERT_EQ(init.exit_code, 0) << init.err;
    // The witnesses' quotes come from the simulated world, as in the demo.
    write_text(helper_, str_cat("#!/bin/sh\nexec \"", sim, "\" quote --dir \"", world_, "\" --report-data \"$1\"\n"));
    ::chmod(helper_.c_str(), 0755);
    write_files();
    auto key = quorum::derive_coordinator_witness_key(lease_key_, seal_);
    ASSERT_TRUE(key);
    coordinator_key_ = std::make_shared<const p256::SigningKey>(std::move(*key));
    witnesses_ = std::make_unique<testing::WitnessGroup>(3, "", witness_args());
    // The tip is read back from the journal just written, so the expected texts and the witnesses
    // follow the file itself and not numbers repeated in the test.
    auto tip = CoordinatorJournal::read_verified(journal_, seal_, lease_key_);
    ASSERT_TRUE(tip) << tip.error().to_string();
    tip_seq_ = tip->next_seq;
    tip_mac_ = tip->head_mac;
    advance(witnesses_->addrs(), tip_seq_, tip_mac_);
    fields_ = good_fields();
  }

  // Needs coordinator_key_ to be set already; every witness group in these tests, including the
  // extra ones, is started with the same key.
  std::vector<std::string> witness_args() const {
    return {"--tdx-quote-helper", helper_, "--coordinator-key",
            encode_hex(coordinator_key_->public_key().compressed())};
  }

  // The key file and a journal in which two nodes are enrolled.
  void write_files() {
    // Removed first because an earlier case may have changed the mode or the length, and writing
    // over an existing file would keep its mode.
    fs::remove(key_file_);
    write_text(key_file_, std::string_view(reinterpret_cast<const char*>(lease_key_.data()), lease_key_.size()));
    ::chmod(key_file_.c_str(), 0600);
    fs::remove(journal_);
    // The cap 1000 and the expiry UINT64_MAX are the same values good_fields puts in the
    // configuration. The arguments are the same on each call because the witnesses are not moved
    // back between cases: they must still agree with the rewritten journal.
    ASSERT_TRUE(testing::write_p256_enrolled_journal(journal_, seal_, lease_key_, 1000, UINT64_MAX, 2,
                                                     testing::filled<48>(0xd0), 1750000000));
  }

  // Moves witnesses to a tip, as this coordinator would.
  void advance(const std::vector<std::string>& addrs, uint64_t seq, const ByteArray<32>& mac) {
    // Admits the witnesses by the same root, collateral and MRTD that the daemon's configuration
    // names.
    auto policy = load_tdx_admission_policy(world_ + "/root_ca.pem", world_ + "/collateral", {mrtd_hex_}, {});
    ASSERT_TRUE(policy) << policy.error();
    // The number of acks asked for is the length of the whole list, so one lagging witness is
    // enough to fail the setup here and not in a later, more puzzling place.
    auto client = quorum::QuorumClient::create(addrs, addrs.size(), coordinator_key_, *policy);
    ASSERT_TRUE(client) << client.error();
    auto acks = (*client)->commit_tip(seal_, seq, mac);
    ASSERT_TRUE(acks) << acks.error().text;
  }

  // Values are raw JSON text, not plain strings: strings go through json_text, while numbers,
  // booleans and lists stand as they are. Being a map, it lets a test replace or erase a member by
  // its name.
  std::map<std::string, std::string> good_fields() const {
    return {{"epoch_seal_hex", json_text(encode_hex(seal_))},
            {"global_cap", "1000"},
            {"expiry_ns", std::to_string(UINT64_MAX)},
            {"lease_key_file", json_text(key_file_)},
            {"journal_path", json_text(journal_)},
            {"require_encrypted_tunnel", "true"},
            {"require_roughtime", "true"},
            {"roughtime_servers", servers_json(roughtime_.spec("local"))},
            {"tdx_policy", policy_json(world_)},
            {"quorum_witnesses", "[" + witnesses_->addrs_json() + "]"},
            {"quorum_required_acks", "2"},
            {"metrics_listen", json_text("127.0.0.1:" + std::to_string(metrics_port_))}};
  }

  // Gives a list of exactly one server, which is why the failure text for a server that is down
  // counts 0/1.
  static std::string servers_json(const RoughtimeServerSpec& s) {
    return str_cat(R"([{"name":")", s.name, R"(","address":")", s.address, R"(","root_pubkey_hex":")",
                   s.root_pubkey_hex, R"("}])");
  }
  // The extra text is placed just before the closing brace, so it must bring its own leading
  // comma.
  std::string policy_json(const std::string& world, std::string_view extra = "") const {
    return str_cat(R"({"trusted_root_pem_path":)", json_text(world + "/root_ca.pem"), R"(,"pcs_collateral_dir":)",
                   json_text(world + "/collateral"), R"(,"allowed_mrtds_hex":[)", json_text(mrtd_hex_), "]", extra, "}");
  }

  void write_config() {
    std::string text = "{";
    // The size is 1 only while the text is the opening brace, so the first member gets no comma
    // and later ones do. Values are copied unchecked, which lets a case break the syntax: "1000,"
    // for global_cap puts two commas in a row.
    for (const auto& [name, value] : fields_) text += str_cat(text.size() > 1 ? "," : "", json_text(name), ":", value);
    write_text(config_, text + "}");
  }

  // The witnesses' state is listed separately from the temporary directory, so a witness that
  // moved during the check is noticed too. The configuration file lies inside dir_ and must be
  // written before the first snapshot.
  std::vector<std::string> watched() const {
    std::vector<std::string> roots = {dir_.path()};
    for (size_t i = 0; i < witnesses_->size(); ++i) roots.push_back((*witnesses_)[i].state_path());
    return roots;
  }

  testing::RunResult check() { return testing::run_daemon("", {"--check-config", config_}); }

  // Must stay the first member: the path members below are initialised from it in declaration
  // order. It is also destroyed last, after the witnesses whose helper script and world lie in it.
  testing::TempDir dir_;
  const std::string world_ = dir_.path() + "/tdx";
  const std::string helper_ = dir_.path() + "/quote-helper";
  const std::string key_file_ = dir_.path() + "/lease.key";
  const std::string journal_ = dir_.path() + "/coordinator.journal";
  const std::string config_ = dir_.path() + "/coordinator.json";
  // The same 48 bytes are given to the journal writer, the simulated world and the policy's list
  // of allowed MRTDs, so all three agree.
  const std::string mrtd_hex_ = encode_hex(testing::filled<48>(0xd0));
  const ByteArray<32> seal_ = testing::filled(0xde);
  const ByteArray<32> lease_key_ = testing::filled(0x3c);
  const uint16_t metrics_port_ = testing::free_loopback_port();
  testing::RoughtimeTestServer roughtime_;
  std::shared_ptr<const p256::SigningKey> coordinator_key_;
  std::unique_ptr<testing::WitnessGroup> witnesses_;
  // The journal's next_seq as read in SetUp; the expected output uses it both as the record count
  // and as the witnesses' tip.
  uint64_t tip_seq_ = 0;
  ByteArray<32> tip_mac_{};
  std::map<std::string, std::string> fields_;
};

// What a line must be: the whole text, or its beginning where it carries the
// time.
struct Expected {
  std::string text;
  bool prefix = false;
};

void expect_lines(const std::string& out, const std::vector<Expected>& expected) {
  const std::vector<std::string> got = lines_of(out);
  // A fatal assertion, because the loop below indexes both lists by the same position.
  ASSERT_EQ(got.size(), expected.size()) << out;
  for (size_t i = 0; i < got.size(); ++i) {
    if (expected[i].prefix) {
      EXPECT_TRUE(got[i].starts_with(expected[i].text)) << got[i];
    } else {
      EXPECT_EQ(got[i], expected[i].text);
    }
  }
}

TEST_F(CheckConfig, DemoConfigurationPassesWritingNothingTakingNoLockOrPort) {
  // As beside a running coordinator: the journal locked, the metrics port
  // taken. Neither stops the check, which needs neither.
  UniqueFd held(::open(journal_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // The lock belongs to this open descriptor and lasts until held goes out of scope, so it covers
  // both runs of the check below.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto metrics = net::tcp_listen(net::SocketAddress::ipv4_loopback(metrics_port_));
  ASSERT_TRUE(metrics) << metrics.error().text();
  write_config();
  // Taken after write_config, or the test's own write would count as a change.
  const Snapshot before = snapshot(watched());

  testing::RunResult r = check();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<Expected> expected = {
      {"config: ok (" + config_ + ")"},
      {"roughtime: ok, anchor_unix_secs=", true},
      {"lease key file: ok (" + key_file_ + ": 32 bytes, owner only)"},
      {"tdx policy: ok, 1 allowed MRTD(s)"},
      {str_cat("journal: ok, ", tip_seq_, " records, tip ", encode_hex(tip_mac_))},
      {"Coordinator witness key: " + encode_hex(coordinator_key_->public_key().compressed())}};
  // Index 3 is just after the lease key line and before the TDX policy line. The line ends in the
  // current time, so only its beginning is compared.
  expected.insert(expected.begin() + 3, Expected{"collateral: ok, " + world_ + "/collateral valid at unix time ", true});
  for (const std::string& addr : witnesses_->addrs()) expected.push_back({str_cat("witness ", addr, ": ok, tip ", tip_seq_)});
  // In 3/2 the first number is the witnesses that agree and the second is quorum_required_acks;
  // with one killed the same line reads 2/2.
  expected.push_back({str_cat("quorum: ok, 3/2 witnesses agree with the journal at wal_seq=", tip_seq_)});
  expect_lines(r.out, expected);
  EXPECT_EQ(snapshot(watched()), before) << "the check changed a file";

  // One witness down still leaves a quorum: it is named, and the check
  // passes as the start would.
  (*witnesses_)[2].kill();
  r = check();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string down = (*witnesses_)[2].addr();
  EXPECT_NE(r.out.find(str_cat("witness ", down, ": connect ", down, ": Connection refused (os error 111)\n")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("quorum: ok, 2/2 witnesses"), std::string::npos) << r.out;
}

// Before the first start: no key file and no journal yet. The check says
// what the start will create, and creates neither.
TEST_F(CheckConfig, FirstStartFilesAreAnnouncedNotCreated) {
  fields_["lease_key_file"] = json_text(dir_.path() + "/new.key");
  fields_["journal_path"] = json_text(dir_.path() + "/new.journal");
  // The witnesses already stand at the tip of the journal made in SetUp, which a coordinator
  // without a journal cannot match, so both quorum members are dropped together.
  fields_.erase("quorum_witnesses");
  fields_.erase("quorum_required_acks");
  write_config();
  const Snapshot before = snapshot(watched());
  testing::RunResult r = check();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("lease key file: absent; the first start creates " + dir_.path() + "/new.key (mode 0600)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("journal: absent; the first start creates " + dir_.path() + "/new.journal\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(snapshot(watched()), before);
  EXPECT_FALSE(fs::exists(dir_.path() + "/new.key"));
}

// How the start-up's own failure line compares with the check's.
enum class Start {
  kSame,          // the start ends with exactly the check's line
  kEndsWith,      // the start's text ends with the check's (the refresh's own cause comes first)
  kNotCompared,   // the start would serve: the check is stricter
};

// Each case breaks one thing in a healthy setup, runs the check, and then, where the start is
// expected to fail too, runs a real start on the same files and compares the last line of its
// stderr.
TEST_F(CheckConfig, EachStepsFaultEndsTheCheckWithStartUpsText) {
  testing::RoughtimeTestServer misbehaving;
  misbehaving.set_fault(testing::RoughtimeFault::WrongResponseSignature);
  // Collateral that expired long ago, with its own root.
  const std::string old_world = dir_.path() + "/old";
  // The world is dated 3 * 365 * 86400 = 94,608,000 seconds back, about three years.
  testing::TdxWorld old(testing::TdxWorldConfig::defaults(wall_secs() - 3 * 365 * 86400));
  ASSERT_TRUE(old.write_to(old_world));
  // A witness that saw a later tip, and one that saw another record 1.
  testing::WitnessGroup ahead(1, "", witness_args()), forked(1, "", witness_args());
  // Two records past the local journal, with a made-up MAC: the journal then looks as if it had
  // lost its end.
  advance(ahead.addrs(), tip_seq_ + 2, testing::filled(0x55));
  // Sequence 1 lies within the journal, so here the number is fine and only the MAC differs from
  // the journal's own record.
  advance(forked.addrs(), 1, testing::filled(0x77));
  const std::string dead = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  // Keeps the real server's key and changes only the address to a port where nothing listens, so
  // the fault is the connection and not the key.
  RoughtimeServerSpec down_server = roughtime_.spec("down");
  down_server.address = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  const std::string w0 = json_text((*witnesses_)[0].addr()), w1 = json_text((*witnesses_)[1].addr());

  auto flip_last_mac = [this] {
    std::string text = *testing::read_test_file(journal_);
    // The search text is 11 characters long, so this is the first hex digit of the last record's
    // MAC. Changing it to another digit ('7' to '0', '0' to '1') keeps the JSON and the length
    // valid and leaves only the MAC wrong.
    const size_t at = text.rfind(R"("mac_hex":")") + 11;
    text[at] = text[at] == '0' ? '1' : '0';
    write_text(journal_, text);
  };
  struct Case {
    std::string name;
    // Called after the good files and fields are restored and before the configuration is written,
    // so it may alter either of them.
    std::function<void()> fault;
    std::string text;  // the check's error begins with it
    Start start = Start::kSame;
  };
  const std::vector<Case> cases = {
      {"unknown member", [&] { fields_["bogus"] = "1"; }, "PARSE_CONFIG: unknown field `bogus`"},
      {"not JSON", [&] { fields_["global_cap"] = "1000,"; }, "PARSE_CONFIG: "},
      {"key file mode 0644", [&] { ::chmod(key_file_.c_str(), 0644); },
       "READ_KEYFILE: " + key_file_ + " can be read or written by group or others (mode 0644)"},
      {"key file of 31 bytes", [&] { write_text(key_file_, std::string(31, 'k')); },
       "INVALID_KEYFILE_LEN: expected 32, got 31"},
      {"root and collateral missing", [&] { fields_["tdx_policy"] = policy_json(dir_.path() + "/none"); },
       "READ_ROOT_PEM: "},
      {"collateral directory empty",
       [&] {
         fs::remove_all(world_ + "/collateral");
         fs::create_directory(world_ + "/collateral");
       },
       "LOAD_PCS_COLLATERAL: "},
      {"collateral directory empty, refreshed at start-up",
       [&] {
         fs::remove_all(world_ + "/collateral");
         fs::create_directory(world_ + "/collateral");
         fields_["tdx_policy"] = policy_json(world_, R"(,"refresh_pcs_on_startup":true)");
       },
       "CACHE_LOAD_FAILED: ", Start::kEndsWith},
      {"collateral expired", [&] { fields_["tdx_policy"] = policy_json(old_world); },
       "CACHED_PCS_INVALID_OR_EXPIRED: ", Start::kNotCompared},
      {"journal with a flipped MAC byte", flip_last_mac, "JournalCorrupted"},
      {"journal of another lease key",
       [&] {
         fs::remove(journal_);
         ASSERT_TRUE(testing::write_p256_enrolled_journal(journal_, seal_, testing::filled(0x3d), 1000, UINT64_MAX,
                                                          2, testing::filled<48>(0xd0), 1750000000));
       },
       "JournalCorrupted"},
      {"journal with a torn last record", [&] { std::ofstream(journal_, std::ios::app) << R"({"seq":)"; },
       "JournalCorrupted"},
      {"journal of another cap", [&] { fields_["global_cap"] = "999"; }, "JournalCorrupted"},
      {"Roughtime server misbehaving", [&] { fields_["roughtime_servers"] = servers_json(misbehaving.spec("bad")); },
       "ROUGHTIME_QUORUM_FAILED"},
      {"Roughtime server down", [&] { fields_["roughtime_servers"] = servers_json(down_server); },
       "ROUGHTIME_QUORUM_FAILED (got 0/1): down: "},
      {"witnesses unreachable",
       [&] { fields_["quorum_witnesses"] = str_cat("[", json_text(dead), ",", w0, "]"); },
       "QUORUM_STARTUP_UNAVAILABLE (1/2): " + dead + ": connect " + dead},
      {"witness ahead of the journal",
       [&] { fields_["quorum_witnesses"] = str_cat("[", w0, ",", json_text(ahead[0].addr()), ",", w1, "]"); },
       str_cat("WAL_ROLLBACK_DETECTED: local wal_seq=", tip_seq_, " < witness ", ahead[0].addr(),
               " wal_seq=", tip_seq_ + 2)},
      {"forked witness",
       [&] { fields_["quorum_witnesses"] = str_cat("[", w0, ",", json_text(forked[0].addr()), ",", w1, "]"); },
       "WAL_ROLLBACK_DETECTED: head_mac mismatch against witness " + forked[0].addr() + " at wal_seq=1"},
  };

  // The two extra witnesses are not part of witnesses_, so watched() does not list their state.
  std::vector<std::string> roots = watched();
  roots.push_back(ahead[0].state_path());
  roots.push_back(forked[0].state_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good files and configuration.
    if (!fs::exists(world_ + "/collateral/tdx_tcb_info.json")) {
      auto again = testing::run_program(testing::built_tool("src/tools", "vy_tdx_sim"),
                                        {"init", "--dir", world_, "--seed", "check", "--mrtd", mrtd_hex_});
      ASSERT_EQ(again.exit_code, 0) << again.err;
    }
    write_files();
    fields_ = good_fields();
    c.fault();
    write_config();
    // Taken after the fault, so that only what the check itself does can differ.
    const Snapshot before = snapshot(roots);
    testing::RunResult r = check();
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(std::string(kErrorPrefix) + c.text)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(snapshot(roots), before) << "the check changed a file";
    // Such a start would keep serving and not exit, so there is no failure line to compare.
    if (c.start == Start::kNotCompared) continue;

    // Runs only after the snapshots have been compared, because a real start, unlike the check,
    // may write. Port 0 lets the system pick a free one.
    testing::RunResult started = testing::run_daemon("", {"--listen", "127.0.0.1:0", "--config", config_});
    EXPECT_EQ(started.exit_code, 2) << started.err;
    const std::vector<std::string> lines = lines_of(started.err);
    ASSERT_FALSE(lines.empty());
    // Drops the final newline; with exactly one newline expected above, the rest is the whole
    // message.
    const std::string check_line = r.err.substr(0, r.err.size() - 1);
    if (c.start == Start::kSame) {
      EXPECT_EQ(lines.back(), check_line);
    } else {
      // For a check line "PREFIX CACHE_LOAD_FAILED: x" the start must begin with the same prefix
      // and end in "; CACHE_LOAD_FAILED: x", leaving room for the refresh's cause between them.
      const std::string tail = "; " + check_line.substr(kErrorPrefix.size());
      EXPECT_TRUE(lines.back().starts_with(kErrorPrefix) && lines.back().ends_with(tail)) << lines.back();
    }
  }
}

}  // namespace
}  // namespace vy::daemon
