// The witness over real sockets: the executable in witness mode against
// hostile input, an in-process server for the connection bound and for
// attestation through the configfs-tsm emulation, and crash safety under
// SIGKILL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/conn_server.h"
#include "base/hex.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/os.h"
#include "base/str.h"
#include "support/counting_quote_provider.h"
#include "support/fake_configfs.h"
#include "support/filled.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/tdx_world.h"
#include "support/witness_process.h"
#include "vy_federated_authority/authority/authenticators.h"
#include "vy_federated_authority/quorum/witness_server.h"
#include "vy_federated_authority/quorum/witness_store.h"
#include "vy_federated_authority/quorum/witness_session.h"
#include "vy_verify_witness/pcs_collateral/tcb_eval.h"

namespace vy::quorum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::filled;
using testing::WitnessProcess;

// The process id keeps test processes running at once apart, and the name separates tests inside
// one process. The directory is emptied before use, so a state file left by an earlier process
// with the same id is not loaded as this test's starting tip.
fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("vy_witness_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A client that writes raw lines, for what a well-behaved session never sends.
class RawConn {
 public:
  explicit RawConn(uint16_t port, const char* source = "127.0.0.1") {
    auto from = net::SocketAddress::parse_numeric(std::string(source) + ":0");
    auto c = net::tcp_connect(net::SocketAddress::ipv4_loopback(port), 5s, &*from);
    EXPECT_TRUE(c) << c.error().text();
    if (c) fd_ = std::move(*c);
    (void)net::set_read_timeout(fd_.get(), 10s);
    reader_ = std::make_unique<LineReader>(fd_.get(), size_t{1} << 20, 8192);
  }
  // The line is taken by value so that its LF can be appended. A true result says that the bytes
  // were handed to the socket, not that the witness accepted them; tests learn that from read().
  bool send(std::string line) {
    line.push_back('\n');
    return bool(net::send_all(fd_.get(), as_bytes(line)));
  }
  // The next line, or "<closed>" when the witness ended the connection.
  std::string read() {
    // The view is copied into a string before returning, so the result does not depend on the
    // reader's storage.
    std::string_view line;
    auto st = reader_->next(&line);
    if (st == LineReader::Status::kLine) return std::string(line);
    // A reset is a close with our own bytes still unread on the other side.
    if (st == LineReader::Status::kEnd || (st == LineReader::Status::kError && reader_->error() == ECONNRESET))
      return "<closed>";
    // Kept distinct from "<closed>" so that a witness which neither answers nor closes within the
    // ten-second read timeout fails a test that expects a close.
    return "<read failed>";
  }
  // The result of send() is dropped here, since a failed send shows up as "<closed>" or "<read
  // failed>" in what read() returns.
  std::string exchange(const std::string& line) {
    send(line);
    return read();
  }
  // A completed handshake: the session key.
  Secret<32> handshake() {
    // The nonce is the same in each handshake, but the ephemeral key pair is new, so two
    // connections still end up with different session keys.
    auto eph = generate_ephemeral_ecdh();
    auto nonce = filled(0x42);
    auto hello = parse_witness_answer(exchange(encode_wire_frame(TunnelHello{encode_hex(eph->public_key()),
                                                                              encode_hex(nonce)})));
    EXPECT_TRUE(hello && hello->ok);
    auto server = decode_hex_fixed<33>(*hello->server_ephemeral_pk_hex);
    // The key is derived from the ECDH secret, the nonce, the client's public key and the
    // server's, in that order. Both ends must feed in the same values, or the first sealed frame
    // fails to decrypt.
    return derive_witness_session_key(eph->shared_secret(*p256::PublicKey::from_compressed(*server)).value(), nonce,
                                      eph->public_key(), *server);
  }

 private:
  // Declared before the reader, so it is destroyed after it: the descriptor stays open for as long
  // as the reader exists.
  UniqueFd fd_;
  std::unique_ptr<LineReader> reader_;
};

// The caller picks the counter instead of a session tracking it, which is what lets a test send 0
// or skip a number. The direction constant is part of sealing, and open_answer uses the opposite
// one for replies.
std::string sealed_query(const Secret<32>& key, uint64_t seq, const ByteArray<32>& seal) {
  auto inner = encode_inner_request(QueryTip{encode_hex(seal), encode_hex(filled(1))});
  return encode_wire_frame(*encrypt_aead_frame(key, kDirClientToWitness, seq, as_bytes(inner)));
}

// `seq` is the counter expected of the witness's answer. A failure comes back as text, either the
// raw line when it was not encrypted or the decryption error, so a comparison in a test prints the
// reason without a separate check.
std::string open_answer(const Secret<32>& key, uint64_t seq, const std::string& line) {
  auto frame = decode_wire_frame(line);
  if (!frame || !std::holds_alternative<EncryptedFrame>(*frame)) return "<not encrypted: " + line + ">";
  auto plain = decrypt_aead_frame(key, kDirWitnessToClient, seq, std::get<EncryptedFrame>(*frame));
  return plain ? std::string(as_chars(*plain)) : plain.error();
}

// A full session through the client: the witness still serves.
void expect_serving(const std::string& addr) {
  // A null policy and an empty pin mean that neither a quote nor a particular witness key is
  // demanded. The time of 0 is harmless here because there is no policy to evaluate at that time.
  auto s = WitnessAeadSession::connect(addr, nullptr, std::nullopt, 0);
  // A fatal assertion in a helper returns from the helper alone; the test that called it carries
  // on with its next statement.
  ASSERT_TRUE(s) << s.error();
  auto a = s->send_encrypted(QueryTip{encode_hex(filled(3)), encode_hex(filled(4))});
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->ok);
}

// Retries a session until the witness serves one, within `limit`.
void expect_serving_within(const std::string& addr, std::chrono::milliseconds limit) {
  // Holds the error of the latest failed attempt, so that running out of time reports why the
  // witness was not serving.
  std::string last;
  bool served = poll_until(
      [&] {
        auto s = WitnessAeadSession::connect(addr, nullptr, std::nullopt, 0);
        // The comma expression stores the error and then yields false, which makes poll_until try
        // again.
        if (!s) return last = s.error(), false;
        auto a = s->send_encrypted(QueryTip{encode_hex(filled(3)), encode_hex(filled(4))});
        if (!a) return last = a.error(), false;
        return a->ok;
      },
      limit);
  EXPECT_TRUE(served) << last;
}

class WitnessProcessTest : public ::testing::Test {
 protected:
  // The directory carries the running test's name, so tests of this fixture do not share a state
  // file and each begins with an unbound witness.
  void SetUp() override {
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    witness_ = std::make_unique<WitnessProcess>((dir_ / "state.json").string());
  }
  void TearDown() override {
    // The process object goes first, so the witness is not left running over a state directory
    // that is being deleted.
    witness_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<WitnessProcess> witness_;
};

TEST_F(WitnessProcessTest, HelloAnswerAndTipAnswerShapes) {
  RawConn c(witness_->port());
  auto eph = generate_ephemeral_ecdh();
  std::string hello = c.exchange(encode_wire_frame(TunnelHello{encode_hex(eph->public_key()), encode_hex(filled(7))}));
  // Members in name order, no quote source.
  EXPECT_EQ(hello.rfind(R"({"handshake_sig_hex":")", 0), 0u) << hello;
  // The signature differs from run to run, so the test checks the text around it. The closing
  // brace in the pattern also proves that witness_id is the last member.
  EXPECT_NE(hello.find(R"(","tdx_quote_hex":null,"witness_id":"witness-)" + witness_->addr() + "\"}"),
            std::string::npos)
      << hello;

  auto s = WitnessAeadSession::connect(witness_->addr(), nullptr, std::nullopt, 0);
  ASSERT_TRUE(s) << s.error();
  auto a = s->send_encrypted(QueryTip{encode_hex(filled(3)), encode_hex(filled(4))});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->highest_wal_seq, 0u);
  // A witness without a stored tip reports sequence 0 and a MAC of 32 zero bytes, which is 64 hex
  // zeros.
  EXPECT_EQ(a->head_mac_hex, std::string(64, '0'));
  EXPECT_EQ(a->witness_id, "witness-" + witness_->addr());
  // A session carries several requests, counters rising in both directions.
  auto b = s->send_encrypted(*signed_advance(*testing::test_coordinator_key(), filled(3), 2, filled(5), filled(6)));
  ASSERT_TRUE(b) << b.error();
  // The tip goes from 0 straight to 2: an advance has to move forward, but not by exactly one.
  EXPECT_EQ(b->highest_wal_seq, 2u);
  // The answer to the advance has already arrived, so its write is finished and the temporary name
  // must be gone.
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp"));
}

TEST_F(WitnessProcessTest, FatalFramesAreRefusedAndTheConnectionEnds) {
  struct Case {
    const char* name;
    // A function rather than fixed text, because a sealed frame can be built only once the key of
    // that case's own connection is known. Cases without a handshake receive a default key and
    // ignore it.
    std::function<std::vector<std::string>(const Secret<32>&)> lines;  // after a handshake when needed
    bool handshake;
    std::string answer;
  };
  const auto seal = filled(3);
  const Case cases[] = {
      {"plaintext inner request",
       [&](const Secret<32>&) {
         return std::vector<std::string>{encode_inner_request(QueryTip{encode_hex(seal), encode_hex(seal)})};
       },
       false, R"({"error":"WITNESS_TUNNEL_REQUIRED","ok":false})"},
      {"not json", [](const Secret<32>&) { return std::vector<std::string>{"hello"}; }, false,
       R"({"error":"WITNESS_TUNNEL_REQUIRED","ok":false})"},
      {"encrypted before hello",
       [&](const Secret<32>&) { return std::vector<std::string>{sealed_query(Secret<32>(filled(1)), 1, seal)}; },
       false, R"({"error":"WITNESS_TUNNEL_NOT_ESTABLISHED","ok":false})"},
      {"second hello",
       [&](const Secret<32>&) {
         // The members are malformed as well, yet the expected answer is about the active tunnel.
         // This shows that the session's state is checked before the members of the hello are
         // decoded.
         return std::vector<std::string>{encode_wire_frame(TunnelHello{"00", "00"})};
       },
       true, R"({"error":"WITNESS_TUNNEL_ALREADY_ACTIVE","ok":false})"},
      {"counter zero", [&](const Secret<32>& k) { return std::vector<std::string>{sealed_query(k, 0, seal)}; },
       true, R"({"error":"WITNESS_FRAME_SEQ_MISMATCH: expected 1, got 0","ok":false})"},
      {"counter skipped", [&](const Secret<32>& k) { return std::vector<std::string>{sealed_query(k, 2, seal)}; },
       true, R"({"error":"WITNESS_FRAME_SEQ_MISMATCH: expected 1, got 2","ok":false})"},
      {"wrong key", [&](const Secret<32>&) { return std::vector<std::string>{sealed_query(Secret<32>(filled(9)), 1, seal)}; },
       true, R"({"error":"WITNESS_AEAD_DECRYPT_FAILED","ok":false})"},
      {"bad tag",
       [&](const Secret<32>& k) {
         auto inner = encode_inner_request(QueryTip{encode_hex(seal), encode_hex(seal)});
         auto f = *encrypt_aead_frame(k, kDirClientToWitness, 1, as_bytes(inner));
         // Turns '0' into '1' and anything else into '0', so the digit is certain to change while
         // the text stays valid hex. The frame therefore fails authentication, not hex decoding.
         f.ciphertext_hex.back() = f.ciphertext_hex.back() == '0' ? '1' : '0';
         return std::vector<std::string>{encode_wire_frame(f)};
       },
       true, R"({"error":"WITNESS_AEAD_DECRYPT_FAILED","ok":false})"},
      {"line over 64 KiB", [](const Secret<32>&) { return std::vector<std::string>{std::string(65536, ' ')}; },
       false, R"({"error":"WITNESS_FRAME_TOO_LARGE","ok":false})"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the fault under test ends the one it was sent on.
    RawConn conn(witness_->port());
    Secret<32> key;
    if (c.handshake) key = conn.handshake();
    auto lines = c.lines(key);
    for (const auto& l : lines) conn.send(l);
    // The error line has to arrive before the close, so the client learns the reason. The second
    // read shows that nothing else follows it.
    EXPECT_EQ(conn.read(), c.answer) << c.name;
    EXPECT_EQ(conn.read(), "<closed>") << c.name;
    // A fault ends one connection and not the process: a new session must work after each case.
    expect_serving(witness_->addr());
  }
}

TEST_F(WitnessProcessTest, LineOfExactlyTheLimitIsRead) {
  RawConn conn(witness_->port());
  // 65,535 bytes and its LF: not too large, just not a frame.
  EXPECT_EQ(conn.exchange(std::string(65534, ' ') + "x"), R"({"error":"WITNESS_TUNNEL_REQUIRED","ok":false})");
}

TEST_F(WitnessProcessTest, RecoverableFaultsKeepTheConnection) {
  RawConn conn(witness_->port());
  // Blank lines are skipped without an answer. If either were answered, the next exchange would
  // read that answer in place of its own and fail.
  conn.send("");
  conn.send("   ");
  // A hello with bad members is refused, and the connection takes another.
  EXPECT_EQ(conn.exchange(encode_wire_frame(TunnelHello{std::string(66, '0'), "00"})),
            R"x({"error":"expected 32 bytes (64 hex chars)","ok":false})x");
  // 66 zeros have the right length for a compressed key, but a leading 00 byte is not a valid
  // prefix for one. The hello before this had the same bad key and was refused for its nonce's
  // length, so lengths are checked before the point.
  EXPECT_EQ(conn.exchange(encode_wire_frame(TunnelHello{std::string(66, '0'), std::string(64, '0')})),
            R"({"error":"INVALID_CLIENT_EPHEMERAL_PK","ok":false})");
  EXPECT_EQ(conn.exchange(encode_wire_frame(TunnelHello{"0", std::string(64, '0')})),
            R"({"error":"odd hex length","ok":false})");
  // Three refused hellos leave the connection without a session, so a valid hello is still
  // accepted as its first.
  Secret<32> key = conn.handshake();
  // An inner request that is not one is refused inside the session.
  auto bad = *encrypt_aead_frame(key, kDirClientToWitness, 1, as_bytes(R"({"op":"drop_tip"})"));
  // The refusal is itself an encrypted frame with the witness's counter 1. Column 7 is the opening
  // quote of the value in {"op":"drop_tip"}.
  EXPECT_EQ(open_answer(key, 1, conn.exchange(encode_wire_frame(bad))),
            R"({"error":"BAD_WITNESS_REQ: unknown variant `drop_tip`, expected one of `query_tip`, `advance_tip` at line 1 column 7","ok":false})");
  // The refused request used up counter 1 in both directions, so the next request and its answer
  // both carry 2.
  std::string ok = open_answer(key, 2, conn.exchange(sealed_query(key, 2, filled(3))));
  EXPECT_EQ(ok.rfind(R"({"head_mac_hex":"0000)", 0), 0u) << ok;
}

TEST_F(WitnessProcessTest, FloodOfConnectionsLeavesTheWitnessServing) {
  // More idle connections than the witness serves at once: those past the
  // bound are closed, and the witness serves again once the flood is gone.
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawConn>(witness_->port()));
  // The last connection is the one to read, because it is certain to be past the bound. An early
  // one is held open without an answer, and reading it would just wait for the timeout.
  EXPECT_EQ(flood.back()->read(), "<closed>");
  flood.clear();
  // The witness frees the slots as it sees the closes: it serves again once
  // it has (a refused attempt is closed at once, and is tried again).
  expect_serving_within(witness_->addr(), 20s);
}

TEST(WitnessMode, ArgumentPatternsAndStartErrors) {
  fs::path dir = fresh_dir("args");
  // "--tdx-attest" after the state path selects an attested identity; here
  // no configfs-tsm exists, so every hello fails with the capture's text
  // while the connection stays open.
  {
    // The witness starts even though it cannot produce a quote: the failure belongs to each hello
    // and not to start-up.
    WitnessProcess w((dir / "a.json").string(), {"--tdx-attest"});
    RawConn c(w.port());
    auto eph = generate_ephemeral_ecdh();
    std::string hello =
        c.exchange(encode_wire_frame(TunnelHello{encode_hex(eph->public_key()), encode_hex(filled(7))}));
    if (fs::exists("/sys/kernel/config/tsm/report")) {
      // GTEST_SKIP returns from the whole test body, so on such a machine the start-up errors
      // below are not run either.
      GTEST_SKIP() << "configfs-tsm present: hellos may succeed here";
    }
    EXPECT_EQ(hello.rfind(R"({"error":"TSM_QUOTE_FAILED: )", 0), 0u) << hello;
  }
  // A malformed state file stops the witness with exit code 2.
  std::string bad = (dir / "bad.json").string();
  { std::ofstream(bad) << "{"; }
  // The first argument is the daemon's standard input, empty here. The state file is truncated
  // JSON, and the witness must refuse it rather than begin again from an empty tip.
  auto r = testing::run_daemon("", {"--witness", "127.0.0.1:0", "--state", bad});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "vy-federated-daemon witness error: parse witness state: EOF while parsing an object at line 1 column 1\n");
  // An address that cannot be bound.
  r = testing::run_daemon("", {"--witness", "256.0.0.1:1", "--state", (dir / "x.json").string()});
  EXPECT_EQ(r.exit_code, 2);
  // Only the prefix is compared, since the rest of the message comes from the system's address
  // handling and may vary.
  EXPECT_EQ(r.err.rfind("vy-federated-daemon witness error: bind 256.0.0.1:1: ", 0), 0u) << r.err;
  // Coordinator keys must be 66 hex digits of a P-256 point.
  const struct {
    std::vector<std::string> key_args;
    std::string error;
  } bad_keys[] = {
      {{"--coordinator-key"}, "INVALID_COORDINATOR_KEY: no key after --coordinator-key"},
      {{"--coordinator-key", "02"}, "INVALID_COORDINATOR_KEY: expected 33 bytes (66 hex chars)"},
      {{"--coordinator-key", "02" + std::string(64, 'f')}, "INVALID_COORDINATOR_KEY: not a P-256 point"},
  };
  // The three cases fail at different steps: the flag with nothing after it, a key of one byte,
  // and one of the right length and prefix that is no point. The last has an x of 2^256 - 1, which
  // exceeds the P-256 field prime.
  for (const auto& c : bad_keys) {
    std::vector<std::string> args = {"--witness", "127.0.0.1:0", "--state", (dir / "k.json").string()};
    args.insert(args.end(), c.key_args.begin(), c.key_args.end());
    r = testing::run_daemon("", args);
    EXPECT_EQ(r.exit_code, 2) << c.error;
    EXPECT_EQ(r.err, "vy-federated-daemon witness error: " + c.error + "\n");
  }
  // Without a key the witness warns that it trusts on first use, and names
  // the key it pinned once it has one.
  {
    const std::string state = (dir / "tofu.json").string();
    // The part that both forms of the warning share; what follows depends on whether the state
    // file already holds a pinned key.
    const std::string warning = "WARNING: no --coordinator-key given: this witness trusts on first use";
    WitnessProcess w(state);
    EXPECT_EQ(w.child().read_stderr_line(),
              warning + ", pinning the first coordinator key whose signed advance it accepts");
    auto s = WitnessAeadSession::connect(w.addr(), nullptr, std::nullopt, 0);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->send_encrypted(*signed_advance(*testing::test_coordinator_key(), filled(3), 1, filled(1), filled(2))));
    // The second process gets the same state file, so the key it names must have been stored with
    // the accepted advance.
    w.restart();
    EXPECT_EQ(w.child().read_stderr_line(),
              warning + " and has pinned coordinator key " +
                  encode_hex(testing::test_coordinator_key()->public_key().compressed()));
  }
  // "--witness" with only an address is line mode.
  r = testing::run_daemon("{\"op\":\"snapshot\"}\n", {"--witness", "127.0.0.1:0"});
  // Line mode reads requests from standard input and exits with 0 at its end, even when a request
  // was answered with an error.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"error\":\"NOT_INITIALIZED\",\"ok\":false}\n");
  fs::remove_all(dir);
}

// ---- in-process server ----

class InProcessWitness {
 public:
  // The socket is bound before the thread starts, so port() is usable as soon as the constructor
  // returns. Without an identity the witness gets a freshly generated key and has no quote source.
  InProcessWitness(const std::string& state_path, size_t max_connections,
                   std::shared_ptr<const CoordinatorIdentity> identity = nullptr) {
    auto server = net::ConnServer::bind(net::SocketAddress::ipv4_loopback(0));
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    auto inner = load_or_new(state_path);
    // The key has to be taken from the identity before the identity is moved into the state below.
    // Using the identity's own key is what makes the witness's public key match the attested one.
    p256::SigningKey key = identity ? identity->signing_key() : *p256::generate_p256_signing_key();
    state_ = std::make_shared<WitnessServerState>("witness-in-process", std::move(key), std::move(identity),
                                                  std::move(*inner));
    // serve_witness blocks until the server is stopped, so it needs its own thread. The thread
    // keeps `this`, which means the object must stay where it was built until the destructor has
    // joined.
    thread_ = std::thread([this, max_connections] {
      WitnessServeOptions options;
      options.max_connections = max_connections;
      serve_witness(state_, *server_, options);
    });
  }
  // stop() makes serve_witness return, and join() then waits for it. In the other order the join
  // would not end, and without a join the thread could use the server and state while they are
  // destroyed.
  ~InProcessWitness() {
    server_->stop();
    thread_.join();
  }
  std::string addr() const { return str_cat("127.0.0.1:", port()); }
  uint16_t port() const { return server_->port(); }
  WitnessServerState& state() { return *state_; }
  net::ConnServer& server() { return *server_; }

 private:
  std::unique_ptr<net::ConnServer> server_;
  std::shared_ptr<WitnessServerState> state_;
  std::thread thread_;
};

// An attested witness captures a quote per hello: from one address, hellos
// beyond its share are refused in plaintext without a capture, while
// another address is served.
TEST(WitnessBound, QuoteCapturesForHellosAreRateLimited) {
  fs::path dir = fresh_dir("hello-rate");
  // Shared with the identity, so the test can read the capture count while the witness uses the
  // provider.
  auto provider = std::make_shared<testing::CountingQuoteProvider>();
  auto identity = CoordinatorIdentity::generate_with_provider(provider);
  ASSERT_TRUE(identity);
  // The bound of 64 exceeds the 40 connections opened below, so a refusal can come only from the
  // rate limit and not from the connection bound.
  InProcessWitness w((dir / "s.json").string(), 64, *identity);
  int served = 0, limited = 0;
  for (int i = 0; i < 40; ++i) {
    RawConn c(w.port(), "127.0.0.2");
    auto eph = generate_ephemeral_ecdh();
    ASSERT_TRUE(eph);
    auto answer = parse_witness_answer(
        c.exchange(encode_wire_frame(TunnelHello{encode_hex(eph->public_key()), encode_hex(filled(9))})));
    ASSERT_TRUE(answer);
    if (answer->ok) {
      ++served;
    } else {
      EXPECT_EQ(answer->error, "RATE_LIMITED: tunnel hellos from this address");
      ++limited;
    }
  }
  // The test does not fix how many of the 40 are refused, as that may depend on timing. It
  // requires at least one refusal, and below it as many captures as served hellos.
  EXPECT_GT(limited, 0);
  EXPECT_EQ(provider->captured.load(), served);
  RawConn worker(w.port());
  Secret<32> key = worker.handshake();
  EXPECT_EQ(provider->captured.load(), served + 1);
  fs::remove_all(dir);
}

TEST(WitnessBound, ConnectionsPastTheBoundAreClosedAtOnce) {
  fs::path dir = fresh_dir("bound");
  InProcessWitness w((dir / "s.json").string(), 3);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(w.port()));
  // A client's connect can return before the server has accepted it. Waiting until three are
  // counted makes sure that the next connection is the one past the bound.
  ASSERT_TRUE(w.server().wait_live_at_least(3, 10s));
  RawConn extra(w.port());
  EXPECT_EQ(extra.read(), "<closed>");
  // The held connections are live sessions still.
  Secret<32> key = held[0]->handshake();
  EXPECT_NE(open_answer(key, 1, held[0]->exchange(sealed_query(key, 1, filled(3)))).find("\"ok\":true"),
            std::string::npos);
  held.clear();
  // expect_serving tries once and does not retry, so the slots must be seen as free before it
  // connects.
  ASSERT_TRUE(w.server().wait_live_at_most(0, 10s));
  expect_serving(w.addr());
  fs::remove_all(dir);
}

TEST(WitnessAttestation, QuoteFromTheConfigfsEmulationSatisfiesThePolicy) {
  // Declared before the emulation, whose quote callback refers to it, and so destroyed after it.
  testing::TdxWorld world;
  testing::FakeConfigfsOptions options;
  options.quote = [&](const ByteArray<64>& report_data) { return world.quote_with_report_data(report_data); };
  auto fake = testing::FakeConfigfs::start(options);
  if (!fake) GTEST_SKIP() << (*fake ? "" : fake.error());
  // The live provider is pointed at the emulated report directory, so the capture code under test
  // is the one used with a real configfs-tsm.
  auto identity = CoordinatorIdentity::generate_with_provider(
      std::make_shared<LiveTsmQuoteProvider>((*fake)->report_dir()));
  ASSERT_TRUE(identity);
  fs::path dir = fresh_dir("attest");
  InProcessWitness w((dir / "s.json").string(), 8, *identity);

  TdxAdmissionPolicy policy;
  policy.trusted_root_pem = world.root_pem();
  policy.collateral = std::make_shared<PcsCollateralBundle>(world.collateral());
  policy.allowed_mrtds = {ByteArray<48>{}};  // the world's default measurement

  // The time is passed in, not read from the clock, so that the quote is judged at the moment for
  // which the world's collateral was made.
  auto s = WitnessAeadSession::connect(w.addr(), &policy, std::nullopt, world.now());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->witness_pubkey(), (*identity)->public_key_compressed());

  TdxAdmissionPolicy strict = policy;
  // An empty list of allowed measurements refuses every quote; it does not mean that any is
  // accepted.
  strict.allowed_mrtds.clear();
  auto refused = WitnessAeadSession::connect(w.addr(), &strict, std::nullopt, world.now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "WITNESS_DISALLOWED_MRTD");
  // Starts again from the accepted policy, so that the register requirement is the single
  // difference and the error can be tied to it.
  strict = policy;
  strict.required_rtmrs[2] = filled<48>(0xee);
  refused = WitnessAeadSession::connect(w.addr(), &strict, std::nullopt, world.now());
  EXPECT_EQ(refused.error(), "WITNESS_DISALLOWED_RTMR_2");
  // 400 days of 86,400 seconds is 34,560,000 seconds later. The policy is the one accepted above,
  // so the refusal comes from the later time alone.
  refused = WitnessAeadSession::connect(w.addr(), &policy, std::nullopt, world.now() + 400ull * 86400);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("WITNESS_TDX_REJECTED: ", 0), 0u) << refused.error();
  fs::remove_all(dir);
}

TEST(WitnessSession, HelloChecksWithoutQuoteSource) {
  fs::path dir = fresh_dir("hello");
  InProcessWitness w((dir / "s.json").string(), 8);
  // Nothing is filled in, yet the error names the missing quote: its absence is found before the
  // content of the policy matters.
  TdxAdmissionPolicy policy;
  auto missing = WitnessAeadSession::connect(w.addr(), &policy, std::nullopt, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "WITNESS_TDX_QUOTE_MISSING");
  auto pinned = WitnessAeadSession::connect(w.addr(), nullptr, filled<33>(2), 0);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error(), "WITNESS_PUBKEY_PIN_MISMATCH");
  // The same witness and check as the refused pin above, now with the witness's real key, so the
  // pin alone decides.
  auto good = WitnessAeadSession::connect(w.addr(), nullptr, w.state().pubkey_compressed, 0);
  EXPECT_TRUE(good) << good.error();
  auto refused = WitnessAeadSession::connect(str_cat("127.0.0.1:", testing::free_loopback_port()), nullptr,
                                             std::nullopt, 0);
  ASSERT_FALSE(refused);
  // The port changes from run to run, so the text before it and the system error after it are
  // checked separately.
  EXPECT_EQ(refused.error().rfind("connect 127.0.0.1:", 0), 0u);
  EXPECT_NE(refused.error().find(": Connection refused (os error 111)"), std::string::npos) << refused.error();
  auto bad_addr = WitnessAeadSession::connect("nowhere", nullptr, std::nullopt, 0);
  ASSERT_FALSE(bad_addr);
  EXPECT_EQ(bad_addr.error().rfind("resolve nowhere: ", 0), 0u) << bad_addr.error();
  fs::remove_all(dir);
}

// ---- crash safety ----

TEST(WitnessCrash, KilledDuringAdvancesNeverFallsBehindAnAcknowledgedTip) {
  fs::path dir = fresh_dir("crash");
  const std::string state = (dir / "state.json").string();
  const auto seal = filled(3);
  WitnessProcess w(state);
  std::mt19937 rng(12345);
  uint64_t acked = 0;
  // The MAC is computed from the sequence number, so a record that mixes the number of one advance
  // with the MAC of another can be recognised. Sequence 5 gives the byte 05 followed by 31 zero
  // bytes.
  auto mac_for = [](uint64_t seq) {
    ByteArray<32> m{};
    put_u64_le(m.data(), seq);
    return m;
  };
  // At most 30 kills; past 8 the loop stops once the budget is spent.
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  int kills = 0;
  for (; kills < 30 && (kills < 8 || std::chrono::steady_clock::now() < deadline); ++kills) {
    std::atomic<uint64_t> acked_now{acked};
    std::atomic<bool> stop{false};
    std::thread client([&] {
      for (uint64_t seq = acked_now + 1; !stop; ++seq) {
        auto s = WitnessAeadSession::connect(w.addr(), nullptr, std::nullopt, 0);
        // A failed connect or request ends the stream quietly, since the kill is expected to break
        // whatever is in progress.
        if (!s) return;
        auto a = s->send_encrypted(*signed_advance(*testing::test_coordinator_key(), seal, seq, mac_for(seq), seal));
        if (!a || !a->ok) return;
        // Set only after a positive answer, so this number is never ahead of what the witness has
        // acknowledged.
        acked_now = seq;
      }
    });
    // Let at least one advance through (slow builds too), then kill at a
    // random moment of the stream.
    const uint64_t before = acked_now;
    // Waits in steps of 2 ms, at least a second in all, and goes on to the kill even if nothing
    // was acknowledged in that time.
    for (int i = 0; i < 500 && acked_now == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    // The kill comes before the stop flag, so it falls while advances are still being sent. The
    // client is joined before its counter is read, so an answer already received is counted.
    w.kill();
    stop = true;
    client.join();
    acked = acked_now;

    // The file is whole and holds at least the last acknowledged tip.
    auto record = load_or_new(state);
    ASSERT_TRUE(record) << record.error();
    // At least, not equal: the witness may be killed after storing a tip and before its answer
    // arrives. The client may then know of 7 while the file holds 8.
    ASSERT_GE(record->highest_wal_seq, acked);
    if (record->highest_wal_seq > 0) {
      EXPECT_EQ(record->head_mac, mac_for(record->highest_wal_seq));
    }
    w.restart();
    auto s = WitnessAeadSession::connect(w.addr(), nullptr, std::nullopt, 0);
    ASSERT_TRUE(s) << s.error();
    auto q = s->send_encrypted(QueryTip{encode_hex(seal), encode_hex(seal)});
    ASSERT_TRUE(q && q->ok);
    EXPECT_EQ(q->highest_wal_seq, record->highest_wal_seq);
    // Continues from the stored tip, which may be ahead of the last acknowledged one. If the file
    // holds 8, the next round begins at 9 and the next check requires at least 8.
    acked = record->highest_wal_seq;
  }
  // Without this the test could pass with no advance ever stored, since each check in the loop
  // also holds for an empty tip.
  EXPECT_GT(acked, 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vy::quorum
