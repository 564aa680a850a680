// JSON reader throughput on a large document of integer arrays, and its peak
// memory as a multiple of the input size. The baseline in the same run is a
// plain pass over the bytes (memchr for a character that never occurs).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "base/json.h"

namespace {

using Clock = std::chrono::steady_clock;

// ru_maxrss is a high-water mark, in KiB on Linux, and it never falls. A later reading therefore
// exceeds an earlier one only if memory rose past the previous peak in between.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The fixed seed gives the same document for the same size. Size is checked only between rows, so
// the last row can pass the target by about 1,350 bytes at most (64 numbers of up to 20 digits,
// plus separators), well inside the 8192 spare bytes.
std::string make_document(size_t target_bytes) {
  std::mt19937_64 rng(7);
  std::string doc = "[";
  doc.reserve(target_bytes + 8192);  // one allocation, so RSS shows the input once
  bool first_row = true;
  while (doc.size() < target_bytes) {
    if (!first_row) doc += ',';
    first_row = false;
    doc += '[';
    for (int i = 0; i < 64; ++i) {
      if (i) doc += ',';
      // A random shift of 0 to 63 bits spreads the values over 1 to 20 digits; unshifted 64-bit
      // values would nearly all have 19 or 20.
      doc += std::to_string(rng() >> (rng() % 64));
    }
    doc += ']';
  }
  doc += ']';
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::string doc = make_document(mib << 20);
  long rss_before = max_rss_kib();

  auto t0 = Clock::now();
  // The document holds only digits, commas and brackets, so the search runs to the last byte.
  // Printing hit later keeps the scan from being optimised away.
  const void* hit = std::memchr(doc.data(), '#', doc.size());
  double scan_s = std::chrono::duration<double>(Clock::now() - t0).count();

  auto t1 = Clock::now();
  vy::json::Reader r(doc);
  uint64_t sum = 0, count = 0;
  bool ok = r.begin_array();
  while (ok && r.next_element()) {
    ok = r.begin_array();
    while (ok && r.next_element()) {
      uint64_t v;
      ok = r.read_u64(&v);
      sum += v;
      ++count;
    }
    // The inner loop can also end with ok still true, when next_element returns false, so the
    // reader's own state is asked before going on to another row.
    ok = ok && r.ok();
  }
  ok = ok && r.finish();
  double parse_s = std::chrono::duration<double>(Clock::now() - t1).count();
  // Read before the skip pass below, so the reported peak covers only building the input and the
  // typed read.
  long rss_after = max_rss_kib();

  // Decimal megabytes, while the argument counts units of 2^20 bytes: the default 256 prints as
  // 268.4 MB.
  double mb = static_cast<double>(doc.size()) / 1e6;
  std::printf("document: %.1f MB, %llu integers, parsed %s (sum %llu)%s\n", mb,
              static_cast<unsigned long long>(count), ok ? "ok" : r.error().c_str(),
              static_cast<unsigned long long>(sum), hit ? "!" : "");
  std::printf("typed read of every u64: %.0f MB/s; plain memchr pass: %.0f MB/s (ratio %.1fx)\n", mb / parse_s,
              mb / scan_s, parse_s / scan_s);
  std::printf("validating skip of the whole document: ");
  auto t2 = Clock::now();
  vy::json::Reader s(doc);
  bool skipped = s.skip_value() && s.finish();
  double skip_s = std::chrono::duration<double>(Clock::now() - t2).count();
  std::printf("%.0f MB/s (%s)\n", mb / skip_s, skipped ? "ok" : "error");
  std::printf("peak memory: %.3fx the input (max RSS %.1f MB with the input built, %.1f MB after parsing)\n",
              static_cast<double>(rss_after) * 1024 / static_cast<double>(doc.size()), rss_before / 1024.0,
              rss_after / 1024.0);
  return ok ? 0 : 1;
}
