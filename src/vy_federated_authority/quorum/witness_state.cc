// The witness's tip record: the state file and the rules for a tip request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "base/secure.h"
#include "base/str.h"
#include "vy_federated_authority/quorum/witness_server.h"

namespace vy::quorum {
namespace {

constexpr std::string_view kStateFields[] = {"epoch_seal_hex", "highest_wal_seq", "head_mac_hex"};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Makes the rename itself durable: without it a power loss can bring back
// the old record, moving the witness backwards.
std::expected<void, std::string> fsync_parent_dir(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  UniqueFd fd(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected("fsync witness state dir: " + os_error_text(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected("fsync witness state dir: " + os_error_text(errno));
  return {};
}

}  // namespace

std::expected<WitnessInner, std::string> parse_witness_state(std::string_view text) {
  WitnessInner inner;
  std::string seal_hex, mac_hex;
  json::Reader r(text);
  bool good = json::read_object(r, kStateFields, 0x7, false, [&](size_t i) {
    switch (i) {
      case 0: return r.read_string(&seal_hex);
      case 1: return r.read_u64(&inner.highest_wal_seq);
      default: return r.read_string(&mac_hex);
    }
  });
  if (!good || !r.finish()) return std::unexpected("parse witness state: " + r.error());
  auto seal = decode_hex_fixed<32>(seal_hex);
  if (!seal) return std::unexpected(std::move(seal.error()));
  auto mac = decode_hex_fixed<32>(mac_hex);
  if (!mac) return std::unexpected(std::move(mac.error()));
  inner.epoch_seal = *seal;
  inner.head_mac = *mac;
  return inner;
}

std::expected<WitnessInner, std::string> load_or_new(const std::string& state_path) {
  WitnessInner fresh;
  fresh.state_path = state_path;
  struct stat st;
  if (::stat(state_path.c_str(), &st) != 0) return fresh;
  auto text = read_file_up_to(state_path, kMaxWitnessStateFileBytes);
  if (!text) return std::unexpected("read witness state: " + text.error().to_string());
  auto inner = parse_witness_state(*text);
  if (inner) inner->state_path = state_path;
  return inner;
}

std::string encode_witness_state(const ByteArray<32>& epoch_seal, uint64_t highest_wal_seq,
                                 const ByteArray<32>& head_mac) {
  return str_cat("{\n  \"epoch_seal_hex\": \"", encode_hex(epoch_seal), "\",\n  \"highest_wal_seq\": ",
                 highest_wal_seq, ",\n  \"head_mac_hex\": \"", encode_hex(head_mac), "\"\n}");
}

std::string witness_temp_path(const std::string& state_path) {
  std::string tmp = std::filesystem::path(state_path).replace_extension("tmp").string();
  // A state path that already ends in ".tmp" would be truncated before it is
  // rewritten; write beside it instead.
  if (tmp == state_path) tmp = state_path + ".tmp";
  return tmp;
}

std::expected<void, std::string> persist_atomic(const WitnessInner& inner, const ByteArray<32>& epoch_seal) {
  std::string body = encode_witness_state(epoch_seal, inner.highest_wal_seq, inner.head_mac);
  std::string tmp = witness_temp_path(inner.state_path);
  UniqueFd fd(open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected("open tmp witness state: " + os_error_text(errno));
  if (auto w = write_fully(fd.get(), body); !w) return std::unexpected("write tmp: " + os_error_text(w.error()));
  if (::fsync(fd.get()) != 0) return std::unexpected("fsync tmp: " + os_error_text(errno));
  fd.reset();
  if (::rename(tmp.c_str(), inner.state_path.c_str()) != 0)
    return std::unexpected("rename witness state: " + os_error_text(errno));
  return fsync_parent_dir(inner.state_path);
}

namespace {

std::string refuse(WitnessServerState& state, WitnessStats::Refusal why, std::string text) {
  if (state.stats) state.stats->refuse(why);
  return witness_refusal(text);
}

}  // namespace

std::string handle_inner_witness_req(WitnessServerState& state, const WitnessInnerRequest& request) {
  using R = WitnessStats::Refusal;
  WitnessStats* stats = state.stats.get();
  const bool advance = std::holds_alternative<AdvanceTip>(request);
  const std::string& seal_hex =
      advance ? std::get<AdvanceTip>(request).epoch_seal_hex : std::get<QueryTip>(request).epoch_seal_hex;
  const std::string& nonce_hex =
      advance ? std::get<AdvanceTip>(request).rpc_nonce_hex : std::get<QueryTip>(request).rpc_nonce_hex;

  auto seal = decode_hex_fixed<32>(seal_hex);
  if (!seal) return refuse(state, R::kBadFrame, "INVALID_EPOCH_SEAL");
  ByteArray<32> proposed_mac{};
  if (advance) {
    auto mac = decode_hex_fixed<32>(std::get<AdvanceTip>(request).head_mac_hex);
    if (!mac) return refuse(state, R::kBadFrame, "INVALID_HEAD_MAC");
    proposed_mac = *mac;
  }
  auto nonce = decode_hex_fixed<32>(nonce_hex);
  if (!nonce) return refuse(state, R::kBadFrame, "INVALID_RPC_NONCE");

  std::lock_guard lock(state.inner_mu);
  WitnessInner& inner = state.inner;
  if (inner.epoch_seal && !ct_equal(*inner.epoch_seal, *seal))
    return refuse(state, R::kEpochMismatch, "WITNESS_EPOCH_MISMATCH");

  if (advance) {
    const uint64_t proposed = std::get<AdvanceTip>(request).wal_seq;
    const uint64_t held = inner.highest_wal_seq;
    if (proposed < held)
      return refuse(state, R::kRollback,
                    str_cat("WAL_ROLLBACK_DETECTED: proposed seq ", proposed, " < witness seq ", held));
    if (proposed == held && held != 0 && !ct_equal(proposed_mac, inner.head_mac))
      return refuse(state, R::kEquivocation, "WAL_EQUIVOCATION_DETECTED: head_mac mismatch at identical seq");
    if (proposed > held || !inner.epoch_seal) {
      // Memory follows the disk: a record that could not be stored is rolled
      // back, so no later request is acknowledged on its strength.
      WitnessInner before = inner;
      inner.epoch_seal = *seal;
      inner.highest_wal_seq = proposed;
      inner.head_mac = proposed_mac;
      const auto started = std::chrono::steady_clock::now();
      auto p = persist_atomic(inner, *seal);
      if (stats) stats->persist_ns.observe(elapsed_ns(started));
      if (!p) {
        inner = std::move(before);
        return witness_refusal(p.error());
      }
      if (stats) stats->highest_wal_seq.store(inner.highest_wal_seq, std::memory_order_relaxed);
    }
  }

  auto signed_ack = state.signing_key.sign(quorum_ack_signing_msg(*seal, inner.highest_wal_seq, inner.head_mac, *nonce));
  if (!signed_ack) return witness_refusal(signed_ack.error());
  const ByteArray<64> sig = *signed_ack;
  if (advance && stats) stats->advances_accepted.fetch_add(1, std::memory_order_relaxed);
  json::Writer w;
  w.begin_object()
      .key("head_mac_hex")
      .hex(inner.head_mac)
      .key("highest_wal_seq")
      .u64(inner.highest_wal_seq)
      .key("ok")
      .boolean(true)
      .key("pubkey_compressed_hex")
      .hex(state.pubkey_compressed)
      .key("rpc_nonce_hex")
      .string(nonce_hex)
      .key("sig_hex")
      .hex(sig)
      .key("witness_id")
      .string(state.witness_id)
      .end_object();
  return w.take();
}

}  // namespace vy::quorum
