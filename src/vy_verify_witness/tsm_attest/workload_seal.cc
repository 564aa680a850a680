/*
 * Binds a guest to one set of binaries by folding a digest of their hashes into RTMR3. The main
 * path, extend_tdx_rtmr3_from_seal, parses the seal, recomputes the digest and the register value
 * it leads to, hashes the running executable, then finds, reads, extends and rereads the register.
 * The checks come before the single write because an extension cannot be undone.
 * make_workload_seal goes through the same two hash functions, so a change to the hash layout
 * invalidates seals already written.
 */
#include "vy_verify_witness/tsm_attest/workload_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/hash.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/os.h"
#include "base/str.h"

namespace vy {
namespace {

// The explicit length 25 keeps the trailing NUL in the view: 24 visible characters plus one. Built
// from the literal alone, the view would stop before the NUL and every digest would change.
constexpr std::string_view kWorkloadLabel{"vy-tdx-workload/rtmr3/v1\0", 25};

// Seal hex is compared trimmed and lowercased.
std::string normalized(std::string_view text) { return ascii_lowercase(trim_white_space(text)); }

// RTMR files are tiny; anything longer than this is refused unread.
constexpr size_t kRtmrReadLimit = 4096;

// Returns whatever length the file gives; the caller checks for 48 bytes.
std::expected<std::string, std::string> read_register(const std::string& path) {
  auto r = read_file_up_to(path, kRtmrReadLimit);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// Success means that open, write and close all succeeded, because a failed close may be the only
// sign that the extension was refused.
std::expected<void, std::string> write_register(const std::string& path, ByteView data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  auto w = write_fully(fd, as_chars(data));
  // A file system may act on the data only when the file is closed.
  int closed = ::close(fd);
  // Saved at once, because later calls may overwrite errno.
  int close_err = errno;
  // A write error takes precedence over a close error, as it is the earlier cause.
  if (!w) return std::unexpected(os_error_text(w.error()));
  if (closed != 0) return std::unexpected(os_error_text(close_err));
  return {};
}

}  // namespace

// Checks structure only: the strings are stored as they appear, and neither their length nor their
// hex digits are examined here.
std::expected<WorkloadSeal, std::string> parse_workload_seal(std::string_view text) {
  static constexpr std::string_view kFields[] = {"dm_verity_root_hash", "vy_federated_daemon_sha256",
                                                 "vy_tdx_worker_sha256", "rtmr3_extend_digest_hex",
                                                 "predicted_rtmr3_hex"};
  WorkloadSeal seal;
  // Slot i receives the member named kFields[i], so the two arrays must stay in the same order.
  // The mask 0b11111 has one bit for each of these five members.
  std::string* slots[] = {&seal.dm_verity_root_hash, &seal.vy_federated_daemon_sha256, &seal.vy_tdx_worker_sha256,
                          &seal.rtmr3_extend_digest_hex, &seal.predicted_rtmr3_hex};
  json::Reader r(text);
  bool ok = json::read_object(r, kFields, 0b11111, /*deny_unknown=*/false,
                              [&](size_t i) { return r.read_string(slots[i]); }, "struct WorkloadSeal");
  if (ok) ok = r.finish();
  if (!ok) return std::unexpected(r.error());
  return seal;
}

// The ascending order comes from the order of these calls, so a new member has to be inserted at
// its sorted place.
std::string workload_seal_json(const WorkloadSeal& seal) {
  json::Writer w;
  w.begin_object();
  w.key("dm_verity_root_hash").string(seal.dm_verity_root_hash);
  w.key("predicted_rtmr3_hex").string(seal.predicted_rtmr3_hex);
  w.key("rtmr3_extend_digest_hex").string(seal.rtmr3_extend_digest_hex);
  w.key("vy_federated_daemon_sha256").string(seal.vy_federated_daemon_sha256);
  w.key("vy_tdx_worker_sha256").string(seal.vy_tdx_worker_sha256);
  w.end_object();
  return w.take();
}

ByteArray<48> compute_workload_rtmr3_extend_digest(std::string_view dm_verity_root_hash,
                                                   std::string_view daemon_sha256,
                                                   std::string_view worker_sha256) {
  // The zero byte between fields keeps their boundaries in the hash: without it "ab" followed by
  // "c" would hash the same as "a" followed by "bc".
  static constexpr uint8_t kZero = 0;
  const ByteView separator(&kZero, 1);
  std::string dm = normalized(dm_verity_root_hash);
  std::string daemon = normalized(daemon_sha256);
  std::string worker = normalized(worker_sha256);
  Digest d(HashAlg::Sha384);
  d.update(as_bytes(kWorkloadLabel)).update(as_bytes(dm)).update(separator);
  d.update(as_bytes(daemon)).update(separator).update(as_bytes(worker));
  ByteArray<48> out;
  d.finish(out.data());
  return out;
}

ByteArray<48> predict_rtmr3(const ByteArray<48>& extend_digest) {
  // An extension replaces the register with SHA-384(old value ‖ digest). The first 48 bytes stay
  // zero as the old value, and the digest fills bytes 48 to 95.
  std::array<uint8_t, 96> input{};
  std::copy(extend_digest.begin(), extend_digest.end(), input.begin() + 48);
  return sha384(input);
}

// The three inputs are stored exactly as given; trimming and lowercasing affect only the digest,
// so a seal made from uppercase hashes still verifies.
WorkloadSeal make_workload_seal(std::string_view dm_verity_root_hash, std::string_view daemon_sha256,
                                std::string_view worker_sha256) {
  ByteArray<48> e = compute_workload_rtmr3_extend_digest(dm_verity_root_hash, daemon_sha256, worker_sha256);
  return WorkloadSeal{std::string(dm_verity_root_hash), std::string(daemon_sha256), std::string(worker_sha256),
                      encode_hex(e), encode_hex(predict_rtmr3(e))};
}

// An empty file is not an error and yields the SHA-256 of no input.
std::expected<ByteArray<32>, std::string> sha256_of_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  Digest d(HashAlg::Sha256);
  std::array<uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    d.update(ByteView(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  ByteArray<32> out;
  d.finish(out.data());
  return out;
}

// Tests existence only. If the chosen file then cannot be read, the caller fails and does not fall
// back to a later path.
std::optional<std::string> probe_rtmr3_abi(const Rtmr3Interfaces& where) {
  for (const std::string& path : where.rtmr3_paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

std::expected<ByteArray<48>, std::string> extend_tdx_rtmr3_from_seal(const std::string& seal_path,
                                                                     const Rtmr3Interfaces& where) {
  auto text = read_file_up_to(seal_path, kMaxWorkloadSealFileBytes);
  if (!text) return std::unexpected(str_cat("READ_WORKLOAD_SEAL (", seal_path, "): ", text.error().to_string()));
  auto seal = parse_workload_seal(*text);
  if (!seal) return std::unexpected("PARSE_WORKLOAD_SEAL: " + seal.error());

  const ByteArray<48> e = compute_workload_rtmr3_extend_digest(
      seal->dm_verity_root_hash, seal->vy_federated_daemon_sha256, seal->vy_tdx_worker_sha256);
  const ByteArray<48> p = predict_rtmr3(e);
  const std::string p_hex = encode_hex(p);
  // p_hex is compared with lowercased text, so this relies on encode_hex producing lowercase
  // digits.
  if (p_hex != normalized(seal->predicted_rtmr3_hex))
    return std::unexpected(
        str_cat("WORKLOAD_SEAL_RTMR3_MISMATCH: computed=", p_hex, " manifest=", seal->predicted_rtmr3_hex));

  auto self_hash = sha256_of_file(where.self_exe);
  if (!self_hash) return std::unexpected(str_cat("read ", where.self_exe, ": ", self_hash.error()));
  const std::string self_hex = encode_hex(*self_hash);
  // One match is enough, since the process may be either of the two executables.
  if (self_hex != normalized(seal->vy_federated_daemon_sha256) && self_hex != normalized(seal->vy_tdx_worker_sha256))
    return std::unexpected(
        str_cat("SELF_BINARY_HASH_MISMATCH: ", where.self_exe, "=", self_hex, " not in workload seal"));

  auto path = probe_rtmr3_abi(where);
  if (!path) return std::unexpected(std::string("RTMR3_KERNEL_ABI_UNAVAILABLE"));

  auto current = read_register(*path);
  if (!current) return std::unexpected(str_cat("READ_RTMR3 (", *path, "): ", current.error()));
  if (current->size() != 48)
    return std::unexpected(
        str_cat("RTMR3_UNEXPECTED_LEN: expected 48 bytes from ", *path, ", got ", current->size()));
  // Already extended with this workload (a restart in the same guest).
  if (*current == as_chars(p)) return p;
  // The prediction assumes an all-zero start, so from any other value the extension could not
  // reach p. Refusing here leaves the register untouched.
  if (current->find_first_not_of('\0') != std::string::npos)
    return std::unexpected(
        str_cat("RTMR3_UNEXPECTED_STATE: current=", encode_hex(as_bytes(*current)), " expected=", p_hex));

  // Writes the digest e and not the prediction p: the register does the hashing itself, and p is
  // what should be read back.
  if (auto w = write_register(*path, e); !w)
    return std::unexpected(str_cat("EXTEND_RTMR3 (", *path, "): ", w.error()));
  auto after = read_register(*path);
  if (!after) return std::unexpected(str_cat("READBACK_RTMR3 (", *path, "): ", after.error()));
  if (*after != as_chars(p))
    return std::unexpected(
        str_cat("RTMR3_READBACK_MISMATCH: got=", encode_hex(as_bytes(*after)), " expected=", p_hex));
  return p;
}

}  // namespace vy
