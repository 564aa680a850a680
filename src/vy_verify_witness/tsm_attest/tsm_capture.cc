#include "vy_verify_witness/tsm_attest/tsm_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/json.h"
#include "base/os.h"
#include "base/str.h"
#include "base/utf8.h"

namespace vy {
namespace {

std::atomic<uint64_t> g_entry_seq{0};

// Removes the entry directory when the capture ends. configfs drops the
// attribute files with the directory; a failed removal is not the caller's
// problem (the entry is merely left behind), so it is ignored.
class EntryGuard {
 public:
  explicit EntryGuard(std::string path) : path_(std::move(path)) {}
  ~EntryGuard() { ::rmdir(path_.c_str()); }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;

 private:
  std::string path_;
};

TsmError io_error(int err) { return TsmError::io(os_error_text(err)); }

// The whole attribute file; an oversized one is an I/O error here, callers
// that give it its own meaning look at `oversized`.
std::expected<Bytes, TsmError> read_file(const std::string& path, size_t limit, bool* oversized = nullptr) {
  auto r = read_file_up_to(path, limit);
  if (!r) {
    if (oversized != nullptr) *oversized = r.error().kind == FileReadError::Kind::TooLarge;
    return std::unexpected(TsmError::io(r.error().to_string()));
  }
  return Bytes(r->begin(), r->end());
}

constexpr size_t kUnlimited = SIZE_MAX;

// A text attribute, trimmed. Not being UTF-8 counts as a read failure.
std::expected<std::string, TsmError> read_text(const std::string& path) {
  auto bytes = read_file(path, kUnlimited);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string_view text = as_chars(*bytes);
  if (!valid_utf8(text)) return std::unexpected(TsmError::io("stream did not contain valid UTF-8"));
  return std::string(trim_white_space(text));
}

// Unsigned decimal with an optional leading '+'; nothing else.
std::optional<uint64_t> parse_generation(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::expected<uint64_t, TsmError> read_generation(const std::string& path, std::string_view bad_msg) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = parse_generation(*text);
  if (!v) return std::unexpected(TsmError::invalid_quote(bad_msg));
  return *v;
}

std::expected<void, TsmError> write_inblob(const std::string& path, const ByteArray<64>& data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_error(errno));
  if (auto w = write_fully(fd, as_chars(data)); !w) {
    ::close(fd);
    return std::unexpected(io_error(w.error()));
  }
  // Attribute files may commit the write only when closed, so a failed
  // close is a failed write.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace

std::expected<TsmReportBundle, TsmError> capture_tsm_report(const ByteArray<64>& report_data) {
  return capture_tsm_report_at(std::string(kTsmReportDir), report_data);
}

std::expected<TsmReportBundle, TsmError> capture_tsm_report_at(const std::string& base_dir,
                                                               const ByteArray<64>& report_data) {
  struct stat st{};
  if (::stat(base_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(TsmError::unavailable(base_dir));
  }

  uint64_t seq = g_entry_seq.fetch_add(1, std::memory_order_relaxed);
  std::string entry = str_cat(base_dir, "/vy_report_", static_cast<int64_t>(::getpid()), "_", seq);
  if (::mkdir(entry.c_str(), 0777) != 0) return std::unexpected(io_error(errno));
  EntryGuard guard(entry);

  if (auto w = write_inblob(entry + "/inblob", report_data); !w) return std::unexpected(std::move(w.error()));

  auto provider = read_text(entry + "/provider");
  if (!provider) return std::unexpected(std::move(provider.error()));

  auto before = read_generation(entry + "/generation", "non-numeric configfs-tsm generation");
  if (!before) return std::unexpected(std::move(before.error()));

  bool oversized = false;
  auto outblob = read_file(entry + "/outblob", kTsmOutblobMaxLen, &oversized);
  if (!outblob && !oversized) return std::unexpected(std::move(outblob.error()));
  if (!outblob || outblob->empty()) return std::unexpected(TsmError::invalid_quote("outblob empty or exceeds 64 KiB"));

  std::optional<Bytes> auxblob;
  if (auto aux = read_file(entry + "/auxblob", kUnlimited); aux && !aux->empty()) auxblob = std::move(*aux);

  auto after = read_generation(entry + "/generation", "non-numeric post-read generation");
  if (!after) return std::unexpected(std::move(after.error()));

  // Another write to this entry's inblob between the two reads would have
  // moved the generation, and the outblob might then not be over our data.
  if (*before != *after) return std::unexpected(TsmError::generation_race(*before, *after));

  TsmReportBundle bundle;
  bundle.provider = std::move(*provider);
  bundle.generation = *before;
  bundle.report_data.assign(report_data.begin(), report_data.end());
  bundle.outblob = std::move(*outblob);
  bundle.auxblob = std::move(auxblob);
  return bundle;
}

}  // namespace vy
