// Helpers for journal tests: a scratch directory, whole-file access, and
// records built independently of the journal's own writer (by string
// concatenation and the one-shot entry MAC), so a test can forge records with
// valid MACs and chosen content.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/str.h"
#include "vy_federated_authority/journal/journal.h"
#include "vy_federated_authority/journal/wal_event.h"

namespace vy::wal_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vy-wal-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

template <size_t N>
ByteArray<N> filled(uint8_t v) {
  ByteArray<N> a;
  a.fill(v);
  return a;
}

// The epoch every journal test uses unless it says otherwise.
struct Epoch {
  ByteArray<32> seal = filled<32>(0x22);
  uint64_t cap = 1000;
  uint64_t expiry_ns = 5'000'000'000;
  ByteArray<32> lease_key = filled<32>(0x11);
  ByteArray<32> wal_key() const { return derive_wal_key(lease_key, seal); }
  wal::Header header() const { return wal::Header{1, encode_hex(seal), cap, expiry_ns}; }
  auto open(const std::string& path) const {
    return CoordinatorJournal::open_or_create(path, seal, cap, expiry_ns, lease_key);
  }
};

// One record line, LF included, from an event's JSON text as it should
// appear under "event" (need not be canonical: the MAC is taken over
// `mac_input`, which defaults to the same text).
inline std::string forge_line(const ByteArray<32>& wal_key, uint64_t seq, ByteArray<32> prev,
                              const std::string& event_text, ByteArray<32>* mac_out = nullptr,
                              const std::string* mac_input = nullptr) {
  ByteArray<32> mac = compute_entry_mac(wal_key, seq, prev, mac_input ? *mac_input : event_text);
  if (mac_out) *mac_out = mac;
  return str_cat("{\"seq\":", seq, ",\"prev_mac_hex\":\"", encode_hex(prev), "\",\"event\":", event_text,
                 ",\"mac_hex\":\"", encode_hex(mac), "\"}\n");
}

// A whole journal: the given event texts as records 0.., chained.
inline std::string forge_journal(const ByteArray<32>& wal_key, const std::vector<std::string>& event_texts) {
  std::string out;
  ByteArray<32> prev{};
  for (size_t i = 0; i < event_texts.size(); ++i) out += forge_line(wal_key, i, prev, event_texts[i], &prev);
  return out;
}

inline std::string error_text(const FederatedError& e) { return e.to_string(); }

}  // namespace vy::wal_test
