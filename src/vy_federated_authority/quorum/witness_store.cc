#include "vy_federated_authority/quorum/witness_store.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "base/str.h"

namespace vy::quorum {
namespace {

constexpr std::string_view kStateFields[] = {"epoch_seal_hex", "highest_wal_seq", "head_mac_hex",
                                             "coordinator_pubkey_hex"};

}  // namespace

std::expected<WitnessInner, std::string> parse_witness_state(std::string_view text) {
  WitnessInner inner;
  std::string seal_hex, mac_hex;
  std::optional<std::string> pin_hex;
  json::Reader r(text);
  bool good = json::read_object(r, kStateFields, 0x7, false, [&](size_t i) {
    switch (i) {
      case 0: return r.read_string(&seal_hex);
      case 1: return r.read_u64(&inner.highest_wal_seq);
      case 2: return r.read_string(&mac_hex);
      default: return r.read_string(&pin_hex.emplace());
    }
  });
  if (!good || !r.finish()) return std::unexpected("parse witness state: " + r.error());
  auto seal = decode_hex_fixed<32>(seal_hex);
  if (!seal) return std::unexpected(std::move(seal.error()));
  auto mac = decode_hex_fixed<32>(mac_hex);
  if (!mac) return std::unexpected(std::move(mac.error()));
  if (pin_hex) {
    auto pin = decode_hex_fixed<33>(*pin_hex);
    if (!pin) return std::unexpected(std::move(pin.error()));
    inner.coordinator_pubkey = *pin;
  }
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
                                 const ByteArray<32>& head_mac, const std::optional<ByteArray<33>>& coordinator_pubkey) {
  std::string out = str_cat("{\n  \"epoch_seal_hex\": \"", encode_hex(epoch_seal), "\",\n  \"highest_wal_seq\": ",
                            highest_wal_seq, ",\n  \"head_mac_hex\": \"", encode_hex(head_mac), "\"");
  if (coordinator_pubkey) out += str_cat(",\n  \"coordinator_pubkey_hex\": \"", encode_hex(*coordinator_pubkey), "\"");
  out += "\n}";
  return out;
}

std::string witness_temp_path(const std::string& state_path) {
  std::string tmp = std::filesystem::path(state_path).replace_extension("tmp").string();
  // A state path that already ends in ".tmp" would be truncated before it is
  // rewritten; write beside it instead.
  if (tmp == state_path) tmp = state_path + ".tmp";
  return tmp;
}

std::expected<void, std::string> persist_atomic(const WitnessInner& inner, const ByteArray<32>& epoch_seal) {
  using S = DurableWriteError::Step;
  std::string body =
      encode_witness_state(epoch_seal, inner.highest_wal_seq, inner.head_mac, inner.coordinator_pubkey);
  auto written = write_file_durably(inner.state_path, body, DurableWrite{witness_temp_path(inner.state_path)});
  if (written) return {};
  const char* what = "";
  switch (written.error().step) {
    case S::kOpen: what = "open tmp witness state: "; break;
    case S::kWrite:
    case S::kClose: what = "write tmp: "; break;
    case S::kSync: what = "fsync tmp: "; break;
    case S::kPlace: what = "rename witness state: "; break;
    case S::kSyncDir: what = "fsync witness state dir: "; break;
  }
  return std::unexpected(what + os_error_text(written.error().err));
}

std::expected<void, std::string> WitnessStore::Locked::replace(WitnessInner next) {
  if (!next.epoch_seal) return std::unexpected(std::string("witness record not bound"));
  if (auto p = persist_atomic(next, *next.epoch_seal); !p) return p;
  store_->record_ = std::move(next);
  return {};
}

}  // namespace vy::quorum
