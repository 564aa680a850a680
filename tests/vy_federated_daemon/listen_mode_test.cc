// Listen mode: the configuration, the lease key, and the real executable
// serving workers on a loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "base/hex.h"
#include "base/net.h"
#include "base/os.h"
#include "base/str.h"
#include "support/filled.h"
#include "support/json_probe.h"
#include "support/net_worker.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/tdx_world.h"
#include "support/witness_process.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/quorum/quorum_client.h"
#include "vy_federated_authority/quorum/witness_session.h"
#include "vy_federated_authority/quorum/witness_store.h"
#include "vy_federated_daemon/listen_mode.h"
#include "vy_verify_witness/tsm_attest/tsm_bundle.h"

namespace vy::daemon {
namespace {

using namespace std::chrono_literals;
using testing::json_member;
using testing::json_string_member;

const std::string kSealHex(64, 'a');

void write_text(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

std::string base_config(std::string_view extra = "") {
  return R"({"epoch_seal_hex":")" + kSealHex + R"(","global_cap":500,"expiry_ns":18446744073709551615)" +
         std::string(extra) + "}";
}

TEST(ListenConfig, DecodesAllMembersAndRefusesUnknownOnes) {
  auto full = decode_listen_config(base_config(
      R"(,"lease_key_file":"/k","journal_path":"/j","require_encrypted_tunnel":true,)"
      R"("enable_coordinator_tdx_attestation":false,"require_roughtime":true,)"
      R"("roughtime_servers":[{"name":"a","address":"127.0.0.1:2002","root_pubkey_hex":"00"}],)"
      R"("quorum_witnesses":["127.0.0.1:7000"],"quorum_required_acks":2,"workload_seal_path":"/s",)"
      R"("max_connections":16,"idle_timeout_secs":30,"commit_pipeline":false,"metrics_listen":"127.0.0.1:9100")"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->global_cap, 500u);
  EXPECT_EQ(*full->lease_key_file, "/k");
  EXPECT_TRUE(full->require_encrypted_tunnel);
  EXPECT_EQ(full->roughtime_servers->at(0).address, "127.0.0.1:2002");
  EXPECT_EQ(full->quorum_witnesses, std::vector<std::string>{"127.0.0.1:7000"});
  EXPECT_EQ(full->quorum_required_acks, 2u);
  EXPECT_EQ(full->max_connections, 16u);
  EXPECT_EQ(full->idle_timeout_secs, 30u);
  EXPECT_FALSE(full->commit_pipeline);
  EXPECT_EQ(full->metrics_listen, "127.0.0.1:9100");

  auto defaults = decode_listen_config(base_config());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->quorum_required_acks, 1u);
  EXPECT_EQ(defaults->max_connections, 1024u);
  EXPECT_EQ(defaults->idle_timeout_secs, 300u);
  EXPECT_TRUE(defaults->commit_pipeline);
  EXPECT_FALSE(defaults->lease_key_hex || defaults->lease_key_file || defaults->tdx_policy ||
               defaults->metrics_listen);

  auto extra = decode_listen_config(base_config(R"(,"listen":"x")"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().rfind("unknown field `listen`, expected one of `epoch_seal_hex`", 0), 0u) << extra.error();
  EXPECT_EQ(decode_listen_config(R"({"global_cap":1})").error().rfind("missing field `epoch_seal_hex`", 0), 0u);
}

TEST(ListenConfig, ConnectionLimitsTheirDefaultsAndZeroRefused) {
  auto set = decode_listen_config(base_config(
      R"(,"handshake_timeout_secs":3,"max_connections_per_address":8,"max_buffered_bytes":1048576)"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->handshake_timeout_secs, 3u);
  EXPECT_EQ(set->max_connections_per_address, 8u);
  EXPECT_EQ(set->max_buffered_bytes, 1048576u);
  auto defaults = decode_listen_config(base_config());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->handshake_timeout_secs, 10u);
  EXPECT_EQ(defaults->max_connections_per_address, 64u);
  EXPECT_EQ(defaults->max_buffered_bytes, uint64_t{256} << 20);
  for (std::string_view name : {"max_connections", "idle_timeout_secs", "handshake_timeout_secs",
                                "max_connections_per_address", "max_buffered_bytes"}) {
    auto zero = decode_listen_config(base_config(str_cat(R"(,")", name, R"(":0)")));
    ASSERT_FALSE(zero) << name;
    EXPECT_EQ(zero.error(), str_cat("member \"", name, "\": must be at least 1"));
  }
}

TEST(ListenConfig, ErrorsNameTheMemberNeverItsValue) {
  // A lease key put where a number belongs, or nested in the policy.
  const std::string secret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";
  struct Case {
    std::string extra;
    std::string error;
  } cases[] = {
      {R"(,"max_connections":")" + secret + R"(")",
       "member \"max_connections\": invalid type: a string, expected u64 at line 1 column 154"},
      {R"(,"require_roughtime":")" + secret + R"(")",
       "member \"require_roughtime\": invalid type: a string, expected a boolean at line 1 column 156"},
      {R"(,"max_buffered_bytes":-1)", "member \"max_buffered_bytes\": invalid value: integer `...`, expected u64 at line 1 column 157"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_listen_config(base_config(c.extra));
    ASSERT_FALSE(decoded) << c.extra;
    EXPECT_EQ(decoded.error(), c.error);
    EXPECT_EQ(decoded.error().find(secret), std::string::npos);
  }
}

// Builds a T in local storage, destroys it, and tells whether `text` is
// still in that storage. A short text lives inside its string object, so
// whether the destructor wiped it shows in the storage itself.
template <typename T, typename Make>
bool text_outlives(Make make, std::string_view text) {
  alignas(T) unsigned char storage[sizeof(T)];
  auto in_storage = [&] {
    return std::search(storage, storage + sizeof storage, text.begin(), text.end()) != storage + sizeof storage;
  };
  T* t = new (storage) T(make());
  EXPECT_TRUE(in_storage()) << "the text is not where the test looks for it";
  t->~T();
  return in_storage();
}

TEST(LeaseKey, HexTextIsWipedWithTheConfigurationAndTheResolvedKey) {
  const std::string secret = "k3y-s3cr3t";
  const std::string config = base_config(R"(,"lease_key_hex":")" + secret + R"(")");
  using Decoded = std::expected<ListenConfig, std::string>;
  using Resolved = std::expected<WipedString, std::string>;
  EXPECT_FALSE(text_outlives<Decoded>([&] { return decode_listen_config(config); }, secret));
  const ListenConfig c = *decode_listen_config(config);
  EXPECT_FALSE(text_outlives<Resolved>([&] { return resolve_coordinator_lease_key_hex(c); }, secret));
}

TEST(LeaseKey, ResolvedFromHexFileOrFreshBytes) {
  testing::TempDir dir;
  ListenConfig c = *decode_listen_config(base_config());
  // Fresh bytes per start-up.
  EXPECT_NE(resolve_coordinator_lease_key_hex(c)->str(), resolve_coordinator_lease_key_hex(c)->str());

  // A missing key file is created 0600 with 32 bytes and read back next time.
  c.lease_key_file = dir.path() + "/lease.key";
  auto created = resolve_coordinator_lease_key_hex(c);
  ASSERT_TRUE(created) << created.error();
  struct stat st;
  ASSERT_EQ(::stat(c.lease_key_file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(resolve_coordinator_lease_key_hex(c)->str(), created->str());
  EXPECT_EQ(encode_hex(as_bytes(*read_file_up_to(*c.lease_key_file, 64))), created->str());

  // The hex member wins: the file is neither read nor created.
  c.lease_key_hex = WipedString(std::string(64, 'B'));
  c.lease_key_file = dir.path() + "/never.key";
  EXPECT_EQ(resolve_coordinator_lease_key_hex(c)->str(), std::string(64, 'B'));
  EXPECT_NE(::stat(c.lease_key_file->c_str(), &st), 0);

  c.lease_key_hex.reset();
  c.lease_key_file = dir.path() + "/short.key";
  write_text(*c.lease_key_file, std::string(31, 'x'));
  ASSERT_EQ(::chmod(c.lease_key_file->c_str(), 0600), 0);
  EXPECT_EQ(resolve_coordinator_lease_key_hex(c).error(), "INVALID_KEYFILE_LEN: expected 32, got 31");

  // A key file that group or others can read or write is refused.
  c.lease_key_file = dir.path() + "/lease.key";
  for (mode_t mode : {0640, 0604, 0620, 0644}) {
    ASSERT_EQ(::chmod(c.lease_key_file->c_str(), mode), 0);
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(resolve_coordinator_lease_key_hex(c).error(),
              str_cat("READ_KEYFILE: ", *c.lease_key_file, " can be read or written by group or others (mode ", shown,
                      "); allow the owner only (chmod 600)"));
  }
  ASSERT_EQ(::chmod(c.lease_key_file->c_str(), 0400), 0);
  EXPECT_EQ(resolve_coordinator_lease_key_hex(c)->str(), created->str());
}

// The line listen mode writes before its quorum step.
std::string witness_key_line(const ByteArray<32>& lease_key, const ByteArray<32>& seal) {
  auto key = quorum::derive_coordinator_witness_key(lease_key, seal);
  EXPECT_TRUE(key);
  return "Coordinator witness key: " + encode_hex(key->public_key().compressed());
}

// The key follows from the lease key and the seal alone: the same at every
// start, another for another epoch or lease key, a valid P-256 key.
TEST(CoordinatorWitnessKey, DerivedFromLeaseKeyAndSeal) {
  auto a = quorum::derive_coordinator_witness_key(testing::filled(1), testing::filled(2));
  auto b = quorum::derive_coordinator_witness_key(testing::filled(1), testing::filled(2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key().compressed(), b->public_key().compressed());
  EXPECT_NE(quorum::derive_coordinator_witness_key(testing::filled(1), testing::filled(3))->public_key().compressed(),
            a->public_key().compressed());
  EXPECT_NE(quorum::derive_coordinator_witness_key(testing::filled(4), testing::filled(2))->public_key().compressed(),
            a->public_key().compressed());
  EXPECT_TRUE(p256::PublicKey::from_compressed(a->public_key().compressed()));
}

// The operator's command prints the line listen mode will write, from the
// same configuration, creating a missing lease key file as a start would.
TEST(CoordinatorWitnessKey, PrintedBeforeTheFirstStart) {
  testing::TempDir dir;
  const std::string config = dir.path() + "/listen.json";
  write_text(config, base_config(R"(,"lease_key_hex":")" + encode_hex(testing::filled(0x3c)) + R"(")"));
  testing::RunResult r = testing::run_daemon("", {"--coordinator-witness-key", "--config", config});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, witness_key_line(testing::filled(0x3c), testing::filled(0xaa)) + "\n");

  const std::string key_file = dir.path() + "/lease.key";
  write_text(config, base_config(R"(,"lease_key_file":")" + key_file + R"(")"));
  r = testing::run_daemon("", {"--coordinator-witness-key", "--config", config});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto created = read_file_up_to(key_file, 64);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->size(), 32u);
  ByteArray<32> lease_key;
  std::copy(created->begin(), created->end(), lease_key.begin());
  EXPECT_EQ(r.out, witness_key_line(lease_key, testing::filled(0xaa)) + "\n");

  const struct {
    std::string config_text;
    std::string error;
  } refusals[] = {
      {base_config(), "NO_STABLE_LEASE_KEY: configure lease_key_hex or lease_key_file"},
      {base_config(R"(,"lease_key_hex":"zz")"), "INVALID_KEY_OR_SEAL: lease key and epoch seal must be 64 hex digits"},
      {base_config(R"(,"port":1)"), "PARSE_CONFIG: unknown field `port`"},
  };
  for (const auto& c : refusals) {
    write_text(config, c.config_text);
    r = testing::run_daemon("", {"--coordinator-witness-key", "--config", config});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vy-federated-daemon error: " + c.error, 0), 0u) << r.err;
  }
}

// Connects to a daemon that is starting, retrying for a few seconds.
std::unique_ptr<testing::LineClient> connect_when_up(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    auto c = testing::LineClient::connect(port);
    if (c) return std::move(*c);
    std::this_thread::sleep_for(25ms);
  }
  return nullptr;
}

// A worker authenticated as enrolled node 1 on a starting coordinator;
// null (with the failure recorded) when that fails.
std::unique_ptr<testing::TestWorker> node_one(testing::ChildProcess& daemon, uint16_t port) {
  auto line = connect_when_up(port);
  EXPECT_TRUE(line) << daemon.read_stderr();
  if (!line) return nullptr;
  auto worker = std::make_unique<testing::TestWorker>(std::move(line));
  worker->net_hello(1);
  const std::string auth = worker->net_auth(1, testing::enrolled_node_key(1));
  EXPECT_EQ(auth, R"({"authenticated_node_id":1,"ok":true})");
  if (auth != R"({"authenticated_node_id":1,"ok":true})") return nullptr;
  return worker;
}

// Node 1 mints `amount`; the answer.
std::string mint(testing::TestWorker& worker, int amount) {
  return worker.signed_frame(R"({"op":"mint_lease","node_id":1,"amount":)" + std::to_string(amount) + R"(,"now_ns":1})",
                             testing::enrolled_node_key(1));
}

TEST(ListenMode, ServesWorkersFromTheJournal) {
  testing::TempDir dir;
  std::string journal = dir.path() + "/ledger.wal";
  auto lease_key = testing::filled(0x3c);
  auto seal = testing::filled(0xaa);
  ASSERT_TRUE(testing::write_p256_enrolled_journal(journal, seal, lease_key, 500, UINT64_MAX, 2,
                                                   testing::filled<48>(1), 1750000000));
  std::string config = dir.path() + "/listen.json";
  write_text(config, base_config(R"(,"lease_key_hex":")" + encode_hex(lease_key) + R"(","journal_path":")" + journal +
                                 R"(","require_encrypted_tunnel":true)"));
  uint16_t port = testing::free_loopback_port();
  testing::ChildProcess daemon(testing::daemon_path(),
                               {"--listen", "127.0.0.1:" + std::to_string(port), "--config", config});
  auto line = connect_when_up(port);
  ASSERT_TRUE(line) << daemon.read_stderr();
  testing::TestWorker w(std::move(line));
  EXPECT_EQ(json_string_member(*w.line().request(R"({"op":"net_hello","node_id":1})"), "error"),
            "ENCRYPTED_TUNNEL_REQUIRED");
  ASSERT_TRUE(w.open_tunnel());
  w.net_hello(2);
  ASSERT_EQ(w.net_auth(2, testing::enrolled_node_key(2)), R"({"authenticated_node_id":2,"ok":true})");
  std::string minted = w.signed_frame(R"({"op":"mint_lease","node_id":2,"amount":25,"now_ns":1})",
                                      testing::enrolled_node_key(2));
  EXPECT_EQ(json_member(minted, "unallocated"), "475") << minted;

  // A second coordinator on the same journal cannot start.
  testing::RunResult busy = testing::run_daemon("", {"--listen", "127.0.0.1:0", "--config", config});
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_EQ(busy.err, "vy-federated-daemon error: JournalBusy\n");
  daemon.kill(SIGKILL);
  daemon.wait();
}

// Three witness processes, two acknowledgements required, and a coordinator
// in listen mode: commits with one witness down, not with two; a restarted
// witness fails its pin; a journal replaced or restored from an old copy is
// refused at start-up.
// The same texts whether witness rounds are shared between requests
// (`extra` empty: the default) or not ("commit_pipeline":false).
void witness_quorum_guards_the_journal(const std::string& extra) {
  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  const auto lease_key = testing::filled(0x3c);
  const auto seal = testing::filled(0xaa);
  ASSERT_TRUE(testing::write_p256_enrolled_journal(journal, seal, lease_key, 500, UINT64_MAX, 1,
                                                   testing::filled<48>(1), 1750000000));
  const std::string replaced = dir.path() + "/replaced.wal";
  ASSERT_TRUE(testing::write_p256_enrolled_journal(replaced, seal, lease_key, 500, UINT64_MAX, 1,
                                                   testing::filled<48>(1), 1750000001));
  const std::string old_copy = dir.path() + "/old.wal";
  std::filesystem::copy_file(journal, old_copy);
  auto records = [](const std::string& path) {
    auto text = read_file_up_to(path, 1 << 20);
    return uint64_t(std::count(text->begin(), text->end(), '\n'));
  };
  const uint64_t start_seq = records(journal);

  testing::WitnessGroup w(3);
  const std::string config = dir.path() + "/listen.json";
  write_text(config, base_config(R"(,"lease_key_hex":")" + encode_hex(lease_key) + R"(","journal_path":")" + journal +
                                 R"(","quorum_witnesses":[)" + w.addrs_json() + R"(],"quorum_required_acks":2)" + extra));
  const uint16_t port = testing::free_loopback_port();
  const std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port), "--config", config};

  // A first start advances the fresh witnesses to the journal's tip.
  {
    testing::ChildProcess daemon(testing::daemon_path(), args);
    ASSERT_TRUE(connect_when_up(port)) << daemon.read_stderr();
    daemon.kill(SIGKILL);
    daemon.wait();
    EXPECT_EQ(daemon.read_stderr(), witness_key_line(lease_key, seal) + "\nQuorum startup continuity verified: wal_seq=" +
                                        std::to_string(start_seq) + " req_acks=2\n");
  }
  // A journal of the same length with other records: replaced.
  std::filesystem::copy_file(replaced, journal, std::filesystem::copy_options::overwrite_existing);
  testing::RunResult r = testing::run_daemon("", args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, witness_key_line(lease_key, seal) +
                       "\nvy-federated-daemon error: WAL_ROLLBACK_DETECTED: head_mac mismatch against witness " +
                       w[0].addr() + " at wal_seq=" + std::to_string(start_seq) + "\n");
  std::filesystem::copy_file(old_copy, journal, std::filesystem::copy_options::overwrite_existing);

  {
    testing::ChildProcess daemon(testing::daemon_path(), args);
    auto worker = node_one(daemon, port);
    ASSERT_TRUE(worker);
    EXPECT_EQ(json_member(mint(*worker, 25), "unallocated"), "475");
    w[1].kill();
    EXPECT_EQ(json_member(mint(*worker, 25), "unallocated"), "450");  // one witness down: still two acks
    w[1].restart();                                                   // a new key at the same address
    w[0].kill();
    EXPECT_EQ(json_string_member(mint(*worker, 25), "error"),
              "QUORUM_COMMIT_FAILED (1/2): " + w[0].addr() + ": connect " + w[0].addr() +
                  ": Connection refused (os error 111); " + w[1].addr() + ": WITNESS_PUBKEY_PIN_MISMATCH");
    // The lease was minted and journaled all the same.
    EXPECT_EQ(json_member(worker->signed_frame(R"({"op":"snapshot"})", testing::enrolled_node_key(1)),
                          "unallocated"),
              "425");
    daemon.kill(SIGKILL);
    daemon.wait();
  }
  w[0].restart();

  // Put the old copy back: the witnesses hold later tips than it has.
  std::filesystem::copy_file(old_copy, journal, std::filesystem::copy_options::overwrite_existing);
  r = testing::run_daemon("", args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, witness_key_line(lease_key, seal) + "\nvy-federated-daemon error: WAL_ROLLBACK_DETECTED: local wal_seq=" +
                       std::to_string(start_seq) + " < witness " + w[0].addr() +
                       " wal_seq=" + std::to_string(start_seq + 2) + "\n");
}

TEST(ListenMode, WitnessQuorumGuardsTheJournal) { witness_quorum_guards_the_journal(""); }
TEST(ListenMode, WitnessQuorumGuardsTheJournalOneCommitAtATime) {
  witness_quorum_guards_the_journal(R"(,"commit_pipeline":false)");
}

// A witness session opened from 127.0.0.2, the address attacks come from.
quorum::WitnessAeadSession session_from_elsewhere(const testing::WitnessProcess& w) {
  auto source = net::resolve("127.0.0.2:0", net::SocketType::kStream);
  EXPECT_TRUE(source);
  auto conn = net::tcp_connect(net::SocketAddress::ipv4_loopback(w.port()), 5s, &*source);
  EXPECT_TRUE(conn) << conn.error().text();
  auto s = quorum::WitnessAeadSession::handshake(std::move(*conn), nullptr, std::nullopt, 0);
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

// A coordinator's files: a journal with node 1 enrolled, and a listen
// configuration over it requiring two witness acknowledgements.
class QuorumCoordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::write_p256_enrolled_journal(journal, seal, lease_key, 500, UINT64_MAX, 1,
                                                     testing::filled<48>(1), 1750000000));
  }
  // `witnesses`: the members of the JSON array of addresses.
  void write_config(const std::string& witnesses) {
    write_text(config, base_config(R"(,"lease_key_hex":")" + encode_hex(lease_key) + R"(","journal_path":")" +
                                   journal + R"(","quorum_witnesses":[)" + witnesses + R"(],"quorum_required_acks":2)"));
  }

  testing::TempDir dir;
  const std::string journal = dir.path() + "/ledger.wal";
  const std::string config = dir.path() + "/listen.json";
  const ByteArray<32> lease_key = testing::filled(0x3c);
  const ByteArray<32> seal = testing::filled(0xaa);
};

// Witnesses configured with the key the operator printed accept advances
// from the coordinator alone: an advance that is unsigned, signed by another
// key, badly signed, or a real signature sent with another rpc nonce is
// refused, leaves the state file as it was, and the coordinator goes on
// committing. The issue's attack, one advance to the highest sequence
// number, is among them.
TEST_F(QuorumCoordinator, WitnessesMoveOnlyForTheirCoordinator) {
  write_config("");
  testing::RunResult printed = testing::run_daemon("", {"--coordinator-witness-key", "--config", config});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  const std::string key_line = printed.out.substr(0, printed.out.size() - 1);
  const std::string key_hex = key_line.substr(key_line.rfind(' ') + 1);
  ASSERT_EQ(key_hex.size(), 66u);

  testing::WitnessGroup w(2, "", {"--coordinator-key", key_hex});
  write_config(w.addrs_json());
  const uint16_t port = testing::free_loopback_port();
  testing::ChildProcess daemon(testing::daemon_path(),
                               {"--listen", "127.0.0.1:" + std::to_string(port), "--config", config});
  EXPECT_EQ(daemon.read_stderr_line(30000), key_line);
  auto worker = node_one(daemon, port);
  ASSERT_TRUE(worker);
  ASSERT_EQ(json_member(mint(*worker, 25), "unallocated"), "475");

  const auto coordinator = *quorum::derive_coordinator_witness_key(lease_key, seal);
  const auto stranger = *p256::SigningKey::from_scalar(testing::filled(0x21));
  const auto nonce = testing::filled(0x31);
  const auto max_tip = *quorum::signed_advance(coordinator, seal, UINT64_MAX, testing::filled(0x66), nonce);
  quorum::AdvanceTip unsigned_tip = max_tip;
  unsigned_tip.coordinator_pubkey_hex.reset();
  unsigned_tip.coordinator_sig_hex.reset();
  quorum::AdvanceTip flipped = max_tip;
  flipped.coordinator_sig_hex->front() = flipped.coordinator_sig_hex->front() == '0' ? '1' : '0';
  quorum::AdvanceTip replayed = max_tip;
  replayed.rpc_nonce_hex = encode_hex(testing::filled(0x32));
  const struct {
    const char* name;
    quorum::AdvanceTip req;
    const char* error;
  } attacks[] = {
      {"unsigned", unsigned_tip, "WITNESS_ADVANCE_UNAUTHENTICATED: unsigned advance"},
      {"another key", *quorum::signed_advance(stranger, seal, UINT64_MAX, testing::filled(0x66), nonce),
       "WITNESS_ADVANCE_UNAUTHENTICATED: coordinator key not accepted"},
      {"bad signature", flipped, "WITNESS_ADVANCE_UNAUTHENTICATED: bad coordinator signature"},
      {"replayed with another nonce", replayed, "WITNESS_ADVANCE_UNAUTHENTICATED: bad coordinator signature"},
  };
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string before = *read_file_up_to(w[i].state_path(), 1 << 16);
    for (const auto& a : attacks) {
      auto s = session_from_elsewhere(w[i]);
      auto answer = s.send_encrypted(a.req);
      ASSERT_TRUE(answer) << a.name << ": " << answer.error();
      EXPECT_FALSE(answer->ok) << a.name;
      EXPECT_EQ(answer->error, a.error) << a.name;
      EXPECT_EQ(*read_file_up_to(w[i].state_path(), 1 << 16), before) << a.name;
    }
    // Anyone may still read the tip.
    auto s = session_from_elsewhere(w[i]);
    auto tip = s.send_encrypted(quorum::QueryTip{encode_hex(seal), encode_hex(nonce)});
    ASSERT_TRUE(tip && tip->ok);
    EXPECT_EQ(tip->highest_wal_seq, 3u);
  }
  // The coordinator keeps committing: both witnesses are required.
  EXPECT_EQ(json_member(mint(*worker, 25), "unallocated"), "450");
  EXPECT_EQ(quorum::load_or_new(w[0].state_path())->highest_wal_seq, 4u);
  daemon.kill(SIGKILL);
  daemon.wait();
}

// A backup restored and grown by a start without witnesses is a fork of the
// journal the witnesses saw: longer than their tips, with another record at
// their sequence number. It is refused at start-up.
TEST_F(QuorumCoordinator, StartUpCatchesAForkedJournal) {
  const std::string backup = dir.path() + "/backup.wal";
  std::filesystem::copy_file(journal, backup);
  testing::WitnessGroup w(2);
  const uint16_t port = testing::free_loopback_port();
  const std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port), "--config", config};
  // Mints of `amount`, `count` times, by a coordinator started on `witnesses`.
  auto serve_mints = [&](const std::string& witnesses, int count, int amount) {
    write_config(witnesses);
    testing::ChildProcess daemon(testing::daemon_path(), args);
    auto worker = node_one(daemon, port);
    ASSERT_TRUE(worker);
    for (int i = 0; i < count; ++i) {
      std::string minted = mint(*worker, amount);
      ASSERT_EQ(json_member(minted, "ok"), "true") << minted;
    }
    daemon.kill(SIGKILL);
    daemon.wait();
  };
  // The witnesses see the journal grow to 4 records.
  serve_mints(w.addrs_json(), 2, 25);
  ASSERT_EQ(quorum::load_or_new(w[0].state_path())->highest_wal_seq, 4u);
  // The backup (2 records) comes back and grows to 5 with no witness told.
  std::filesystem::copy_file(backup, journal, std::filesystem::copy_options::overwrite_existing);
  serve_mints("", 3, 10);
  const std::string grown = *read_file_up_to(journal, 1 << 20);
  EXPECT_EQ(std::count(grown.begin(), grown.end(), '\n'), 5);

  // Its second line tells: a refusal, or (were the fork missed) the
  // continuity line of a coordinator that goes on serving.
  write_config(w.addrs_json());
  testing::ChildProcess daemon(testing::daemon_path(), args);
  EXPECT_EQ(daemon.read_stderr_line(30000), witness_key_line(lease_key, seal));
  const auto second = daemon.read_stderr_line(30000);
  if (second && second->starts_with("Quorum startup continuity verified")) daemon.kill(SIGKILL);
  EXPECT_EQ(second, "vy-federated-daemon error: WAL_ROLLBACK_DETECTED: head_mac mismatch against witness " +
                        w[0].addr() + " at wal_seq=4");
  EXPECT_EQ(daemon.wait(), 2);
  // Nothing moved the witnesses.
  EXPECT_EQ(quorum::load_or_new(w[0].state_path())->highest_wal_seq, 4u);
}

TEST(ListenMode, AnAttestedIdentityAlwaysRequiresTheTunnel) {
  testing::TempDir dir;
  std::string config = dir.path() + "/listen.json";
  write_text(config, base_config(R"(,"enable_coordinator_tdx_attestation":true,"require_encrypted_tunnel":false)"));
  uint16_t port = testing::free_loopback_port();
  testing::ChildProcess daemon(testing::daemon_path(),
                               {"--listen", "127.0.0.1:" + std::to_string(port), "--config", config});
  auto line = connect_when_up(port);
  ASSERT_TRUE(line) << daemon.read_stderr();
  EXPECT_EQ(json_string_member(*line->request(R"({"op":"net_hello","node_id":1})"), "error"),
            "ENCRYPTED_TUNNEL_REQUIRED");
  daemon.kill(SIGKILL);
  daemon.wait();
}

TEST(ListenMode, StartUpFailuresEndWithOneLine) {
  testing::TempDir dir;
  std::string config = dir.path() + "/listen.json";
  struct Case {
    std::string config_text;  // empty: no file
    std::string address;
    std::string error;
  } cases[] = {
      {"", "127.0.0.1:0", "READ_CONFIG: "},
      {base_config(R"(,"port":1)"), "127.0.0.1:0", "PARSE_CONFIG: unknown field `port`"},
      {base_config(R"(,"require_roughtime":true,"roughtime_servers":[])"), "127.0.0.1:0",
       "ROUGHTIME_INSUFFICIENT_SERVERS_CONFIGURED"},
      {base_config(R"(,"workload_seal_path":"/nonexistent/seal.json")"), "127.0.0.1:0",
       "READ_WORKLOAD_SEAL (/nonexistent/seal.json): No such file or directory (os error 2)"},
      {base_config(R"(,"quorum_witnesses":["127.0.0.1:1"])"), "127.0.0.1:0",
       "QUORUM_STARTUP_UNAVAILABLE (0/1): 127.0.0.1:1: connect 127.0.0.1:1: "},
      {base_config(R"(,"quorum_witnesses":["127.0.0.1:1"],"quorum_required_acks":2)"), "127.0.0.1:0",
       "QUORUM_INVALID_THRESHOLD"},
      {base_config(R"(,"lease_key_hex":"zz")"), "127.0.0.1:0", "expected 64-char hex (32 bytes)"},
      {base_config(), "", "TCP_SERVE: "},
  };
  // A port already listened on.
  auto taken = net::tcp_listen(net::SocketAddress::ipv4_loopback(0));
  ASSERT_TRUE(taken);
  cases[std::size(cases) - 1].address = "127.0.0.1:" + std::to_string(net::local_address(taken->get())->port());
  for (const auto& c : cases) {
    std::string path = c.config_text.empty() ? dir.path() + "/missing.json" : config;
    if (!c.config_text.empty()) write_text(config, c.config_text);
    testing::RunResult r = testing::run_daemon("", {"--listen", c.address, "--config", path});
    EXPECT_EQ(r.exit_code, 2) << c.error;
    // Only the coordinator's witness key may come before the error, when
    // the quorum step is reached.
    std::string_view err = r.err;
    if (err.starts_with("Coordinator witness key: ")) err.remove_prefix(err.find('\n') + 1);
    EXPECT_EQ(err.rfind("vy-federated-daemon error: " + c.error, 0), 0u) << r.err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << r.err;
  }
}


// ---- unauthenticated traffic and restarts ----

// Resident memory of a process in KiB, from /proc (0 when unreadable).
uint64_t resident_kib(pid_t pid) {
  auto status = read_file_up_to("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (!status) return 0;
  const auto at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoull(status->c_str() + at + 6, nullptr, 10);
}

// A coordinator in listen mode with a journal and an admission policy
// trusting a simulated world, serving plain lines (what a recorder of the
// wire sees).
class ListenModeAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = dir_.path() + "/ledger.wal";
    auto written = world_.write_to(dir_.path());
    ASSERT_TRUE(written) << written.error();
    config_ = dir_.path() + "/listen.json";
    write_text(config_, base_config(R"(,"lease_key_hex":")" + encode_hex(lease_key_) + R"(","journal_path":")" +
                                    journal_ + R"(","tdx_policy":{"trusted_root_pem_path":")" + written->root_pem_path +
                                    R"(","pcs_collateral_dir":")" + written->collateral_dir +
                                    R"(","allowed_mrtds_hex":[")" + std::string(96, '0') + R"("]})"));
    port_ = testing::free_loopback_port();
  }
  std::unique_ptr<testing::ChildProcess> start() {
    auto daemon = std::make_unique<testing::ChildProcess>(
        testing::daemon_path(), std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_), "--config", config_});
    return daemon;
  }
  // Enrolls `node` with `key` through `w`, its quote from the world.
  void enroll(testing::TestWorker& w, uint64_t node, const p256::SigningKey& key) {
    auto challenge = decode_hex_fixed<32>(
        json_string_member(*w.line().request(R"({"node_id":)" + std::to_string(node) + R"(,"op":"issue_challenge"})"),
                           "challenge_hex"));
    ASSERT_TRUE(challenge);
    const ByteArray<33>& pub = key.public_key().compressed();
    const Bytes quote = world_.quote_with_report_data(build_report_data(*challenge, p256_pubkey_commitment(pub)));
    auto enrolled = w.line().request(str_cat(R"({"node_id":)", node, R"(,"now_unix_secs":)", world_.now(),
                                             R"(,"op":"enroll_node_p256","p256_pubkey_compressed_hex":")",
                                             encode_hex(pub), R"(","quote_hex":")", encode_hex(quote), R"("})"));
    ASSERT_TRUE(enrolled);
    ASSERT_NE(enrolled->find(R"("ok":true)"), std::string::npos) << *enrolled;
  }

  testing::TempDir dir_;
  testing::TdxWorld world_;
  const ByteArray<32> lease_key_ = testing::filled(0x3c);
  std::string journal_, config_;
  uint16_t port_ = 0;
};

// Anyone may ask for challenges, try to enroll with garbage, open tunnels
// and say net_hello. A flood of all of it from 127.0.0.2, at full rate,
// bounded in time and count, leaves the journal as it was and the
// coordinator serving: a node then enrolls and mints from 127.0.0.1.
// VY_FLOOD_SECS sets the flood's length (3 s by default; the figure in the
// closing note comes from a 60-second run).
TEST_F(ListenModeAttack, UnauthenticatedFloodSpendsNoJournalSpace) {
  auto daemon = start();
  auto first = connect_when_up(port_);
  ASSERT_TRUE(first) << daemon->read_stderr();
  first.reset();
  const auto journal_before = std::filesystem::file_size(journal_);
  const uint64_t rss_before = resident_kib(daemon->pid());

  const char* secs_env = std::getenv("VY_FLOOD_SECS");
  const int secs = secs_env != nullptr ? std::max(1, std::atoi(secs_env)) : 3;
  const uint64_t max_requests = uint64_t(secs) * 100'000;  // far above what 2 cores serve
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  const std::string garbage_key = encode_hex(testing::enrolled_node_key(9).public_key().compressed());
  std::atomic<uint64_t> sent{0}, tunnels{0};
  std::atomic<bool> failed{false};
  std::string first_failure;
  std::mutex failure_mu;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lk(failure_mu);
    if (!failed.exchange(true)) first_failure = what;
  };
  auto more = [&] { return !failed && sent.load() < max_requests && std::chrono::steady_clock::now() < deadline; };
  // Plain requests on one kept connection per thread.
  auto plain = [&](uint64_t seed) {
    auto c = testing::LineClient::connect_from("127.0.0.2", port_);
    if (!c) return fail("connect: " + c.error());
    uint64_t x = seed;
    auto next_id = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull; };
    auto ask = [&](const std::string& line, std::string_view expect) {
      auto answer = (*c)->request(line);
      sent.fetch_add(1);
      if (!answer) return fail("no answer to " + line), false;
      if (answer->find(expect) == std::string::npos) fail(line + " -> " + *answer);
      return true;
    };
    while (more()) {
      const std::string id = std::to_string(next_id());
      if (!ask(R"({"node_id":)" + id + R"(,"op":"issue_challenge"})", R"("challenge_hex")")) return;
      const std::string enrolling = std::to_string(next_id());
      if (!ask(R"({"node_id":)" + enrolling + R"(,"op":"issue_challenge"})", R"("challenge_hex")")) return;
      if (!ask(R"({"node_id":)" + enrolling + R"(,"now_unix_secs":1750000000,"op":"enroll_node_p256","p256_pubkey_compressed_hex":")" +
                   garbage_key + R"(","quote_hex":"0400deadbeef"})",
               R"("error":"AttestationRejected()"))
        return;
      if (!ask(R"({"node_id":)" + std::to_string(next_id()) + R"(,"op":"net_hello"})", "ATTESTATION_REQUIRED_P256")) return;
    }
  };
  // Tunnel handshakes, one fresh connection each.
  auto tunnel = [&] {
    while (more()) {
      auto c = testing::LineClient::connect_from("127.0.0.2", port_);
      if (!c) return fail("connect: " + c.error());
      testing::TestWorker w(std::move(*c));
      auto t = w.open_tunnel();
      sent.fetch_add(1);
      if (!t) return fail("tunnel_hello: " + t.error());
      tunnels.fetch_add(1);
    }
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> flood;
  for (uint64_t t = 1; t <= 3; ++t) flood.emplace_back(plain, t);
  flood.emplace_back(tunnel);
  for (auto& th : flood) th.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(failed) << first_failure;
  std::printf("flood from 127.0.0.2: %llu requests (%llu tunnel handshakes) in %.1f s, %.0f requests/s; "
              "coordinator RSS %llu -> %llu KiB\n",
              (unsigned long long)sent.load(), (unsigned long long)tunnels.load(), elapsed, sent.load() / elapsed,
              (unsigned long long)rss_before, (unsigned long long)resident_kib(daemon->pid()));
  EXPECT_EQ(std::filesystem::file_size(journal_), journal_before);

  // A worker on 127.0.0.1 is served as before: it enrolls and mints.
  auto line = testing::LineClient::connect(port_);
  ASSERT_TRUE(line) << line.error();
  testing::TestWorker w(std::move(*line));
  const auto& key = testing::enrolled_node_key(7);
  enroll(w, 7, key);
  w.net_hello(7);
  ASSERT_EQ(w.net_auth(7, key), R"({"authenticated_node_id":7,"ok":true})");
  const std::string minted = w.signed_frame(R"({"op":"mint_lease","node_id":7,"amount":25,"now_ns":1})", key);
  EXPECT_EQ(json_member(minted, "unallocated"), "475") << minted;
  EXPECT_GT(std::filesystem::file_size(journal_), journal_before);
  daemon->kill(SIGKILL);
  daemon->wait();
}

// A recorder of a plaintext session keeps a node's signed net_auth_p256 and
// a signed mint. After the coordinator restarts, the same connection number
// brings another session nonce, so neither line is accepted again.
TEST_F(ListenModeAttack, SignedRequestsDoNotReplayAcrossARestart) {
  const auto& key = testing::enrolled_node_key(4);
  const std::string mint_body = R"({"op":"mint_lease","node_id":4,"amount":30,"now_ns":1})";
  std::string recorded_auth, recorded_mint;
  ByteArray<32> recorded_nonce{};
  {
    auto daemon = start();
    auto line = connect_when_up(port_);  // connection 1
    ASSERT_TRUE(line) << daemon->read_stderr();
    testing::TestWorker w(std::move(line));
    enroll(w, 4, key);
    w.net_hello(4);
    recorded_nonce = w.session_nonce();
    recorded_auth = str_cat(R"({"node_id":4,"op":"net_auth_p256","sig_hex":")",
                            encode_hex(key.sign(transport::auth_handshake_msg(w.epoch_seal(), 4, recorded_nonce)).value()),
                            R"("})");
    recorded_mint = testing::signed_frame_request(w.epoch_seal(), 4, recorded_nonce, 1, mint_body, key);
    ASSERT_EQ(*w.line().request(recorded_auth), R"({"authenticated_node_id":4,"ok":true})");
    EXPECT_EQ(json_member(*w.line().request(recorded_mint), "unallocated"), "470");
    daemon->kill(SIGKILL);
    daemon->wait();
  }
  auto daemon = start();
  auto line = connect_when_up(port_);  // connection 1 again
  ASSERT_TRUE(line) << daemon->read_stderr();
  testing::TestWorker w(std::move(line));
  w.net_hello(4);
  EXPECT_NE(w.session_nonce(), recorded_nonce);
  EXPECT_EQ(*w.line().request(recorded_auth), R"({"error":"AUTH_SIGNATURE_FAILED","ok":false})");
  EXPECT_EQ(*w.line().request(recorded_mint), R"({"error":"UNAUTHENTICATED_SESSION","ok":false})");
  // The node itself still gets in, and the ledger holds the one mint.
  w.net_hello(4);
  ASSERT_EQ(w.net_auth(4, key), R"({"authenticated_node_id":4,"ok":true})");
  EXPECT_EQ(json_member(w.signed_frame(R"({"op":"snapshot"})", key), "unallocated"), "470");
  daemon->kill(SIGKILL);
  daemon->wait();
}

}  // namespace
}  // namespace vy::daemon
