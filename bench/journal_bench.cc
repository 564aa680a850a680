// Journal benchmarks, each reported against a baseline measured in the same
// run on the same file system:
//   1. durable appends through CoordinatorJournal vs. a raw loop of
//      write + fdatasync of records of the same size;
//   2. opening and verifying a 64 MiB journal vs. HMAC-SHA256 over the same
//      bytes, with the peak memory of a fresh process doing only the open.
//
// Usage: journal_bench [appends|open] [directory]
//        (default: both; the system temporary directory)
// For instruction counts (valgrind --tool=callgrind): --open-child FILE runs
// one open, --hmac-child FILE one HMAC pass over FILE.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/str.h"
#include "vy_federated_authority/journal/journal.h"
#include "vy_federated_authority/journal/wal_event.h"

namespace {

using namespace vy;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <size_t N>
ByteArray<N> filled(uint8_t v) {
  ByteArray<N> a;
  a.fill(v);
  return a;
}

const ByteArray<32> kSeal = filled<32>(0x22);
const ByteArray<32> kLeaseKey = filled<32>(0x11);
constexpr uint64_t kCap = 1'000'000'000'000ull;
constexpr uint64_t kExpiry = 9'000'000'000'000'000'000ull;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The events of a busy epoch: a mint, then mostly reconciliations, some
// forfeits, with ids and amounts of realistic width.
WalEvent event_at(uint64_t i) {
  const uint64_t lease = 100'000 + i / 2;
  if (i % 2 == 0) return wal::LeaseMinted{lease, 1 + i % 37, 1000 + i % 9000};
  if (i % 7 == 3) return wal::LeaseForfeited{lease};
  return wal::LeaseReconciled{lease, WalBalances{100, 20, 5, 800 + i % 77, 75}};
}

// ---- 1. appends ----

double journal_appends(const std::string& path, int n, size_t* record_bytes) {
  std::filesystem::remove(path);
  auto opened = CoordinatorJournal::open_or_create(path, kSeal, kCap, kExpiry, kLeaseKey);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    std::exit(1);
  }
  const auto start_size = std::filesystem::file_size(path);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = opened->journal.append(wal::LeaseMinted{100'000u + static_cast<uint64_t>(i), 7, 1000});
    if (!r) {
      std::fprintf(stderr, "append: %s\n", r.error().to_string().c_str());
      std::exit(1);
    }
  }
  double s = seconds_since(t0);
  *record_bytes = (std::filesystem::file_size(path) - start_size) / static_cast<size_t>(n);
  return n / s;
}

double raw_appends(const std::string& path, int n, size_t record_bytes, bool full_fsync) {
  std::filesystem::remove(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) std::exit(1);
  std::string record(record_bytes - 1, 'x');
  record.push_back('\n');
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) std::exit(1);
    if ((full_fsync ? ::fsync(fd) : ::fdatasync(fd)) != 0) std::exit(1);
  }
  double s = seconds_since(t0);
  ::close(fd);
  return n / s;
}

void bench_appends(const std::string& dir) {
  const std::string jpath = dir + "/bench-append.wal", rpath = dir + "/bench-append.raw";
  size_t record = 0;
  // Size the runs to about half a second each from a short probe.
  double probe = raw_appends(rpath, 50, 200, false);
  int n = std::clamp(static_cast<int>(probe / 2), 200, 20000);
  std::vector<double> journal, raw, raw_fsync;
  for (int round = 0; round < 5; ++round) {  // interleaved, so drift hits all three
    journal.push_back(journal_appends(jpath, n, &record));
    raw.push_back(raw_appends(rpath, n, record, false));
    raw_fsync.push_back(raw_appends(rpath, n, record, true));
  }
  std::filesystem::remove(jpath);
  std::filesystem::remove(rpath);
  double j = median(journal), r = median(raw), rf = median(raw_fsync);
  std::printf("appends: %d records of %zu bytes per run, median of 5 interleaved runs\n", n, record);
  std::printf("  journal append (encode, HMAC, write, fsync): %10.0f records/s\n", j);
  std::printf("  raw write + fdatasync, same size:            %10.0f records/s\n", r);
  std::printf("  raw write + fsync, same size:                %10.0f records/s\n", rf);
  std::printf("  ratio journal / raw fdatasync:               %10.3f\n", j / r);
  std::printf("  ratio journal / raw fsync:                   %10.3f\n", j / rf);
}

// ---- 2. open and verify ----

// Writes a valid journal just under `limit` bytes directly (one write per
// 1 MiB, no per-record flush); returns the number of records.
uint64_t write_big_journal(const std::string& path, uint64_t limit) {
  const ByteArray<32> key = derive_wal_key(kLeaseKey, kSeal);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::exit(1);
  std::string chunk, event;
  ByteArray<32> prev{};
  uint64_t size = 0, seq = 0;
  for (;; ++seq) {
    event.clear();
    encode_wal_event(seq == 0 ? WalEvent(wal::Header{1, encode_hex(kSeal), kCap, kExpiry}) : event_at(seq), event);
    ByteArray<32> mac = compute_entry_mac(key, seq, prev, event);
    std::string line = str_cat("{\"seq\":", seq, ",\"prev_mac_hex\":\"", encode_hex(prev), "\",\"event\":", event,
                               ",\"mac_hex\":\"", encode_hex(mac), "\"}\n");
    if (size + line.size() > limit) break;
    size += line.size();
    prev = mac;
    chunk += line;
    if (chunk.size() >= (1u << 20)) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::exit(1);
      chunk.clear();
    }
  }
  if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::exit(1);
  ::fsync(fd);
  ::close(fd);
  return seq;
}

// Wall and CPU seconds of one measured piece.
struct Timing {
  double wall = 0, cpu = 0;
};
double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
template <typename F>
Timing timed(F&& f) {
  double c0 = cpu_now();
  auto t0 = Clock::now();
  f();
  return {seconds_since(t0), cpu_now() - c0};
}
Timing best(const std::vector<Timing>& v) {
  Timing b = v.front();
  for (const Timing& t : v) {
    b.wall = std::min(b.wall, t.wall);
    b.cpu = std::min(b.cpu, t.cpu);
  }
  return b;
}

// One open in this process.
Timing open_once(const std::string& path, size_t* events) {
  std::expected<CoordinatorJournal::Opened, FederatedError> opened = std::unexpected(FederatedError());
  Timing t = timed([&] { opened = CoordinatorJournal::open_or_create(path, kSeal, kCap, kExpiry, kLeaseKey); });
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    std::exit(1);
  }
  *events = opened->events.size();
  return t;
}

// A "Vm...:" figure of /proc/self/status, in KiB. VmHWM is the peak resident
// size of this process image (reset by exec, unlike ru_maxrss).
long proc_status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) v = std::strtol(line + n, nullptr, 10);
  std::fclose(f);
  return v;
}

// Child mode: one open in a fresh process; prints
// "wall cpu rss_before_kib peak_kib events".
int open_child(const std::string& path) {
  long before = proc_status_kib("VmRSS:");
  size_t events = 0;
  Timing t = open_once(path, &events);
  long peak = proc_status_kib("VmHWM:");
  std::printf("%.6f %.6f %ld %ld %zu\n", t.wall, t.cpu, before, peak, events);
  return 0;
}

struct ChildResult {
  Timing t;
  long rss_before = 0, peak = 0;
  size_t events = 0;
};

ChildResult run_child(const std::string& self, const std::string& path) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execl(self.c_str(), self.c_str(), "--open-child", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[256] = {};
  ssize_t got = 0, r;
  while ((r = ::read(pipefd[0], buf + got, sizeof buf - 1 - static_cast<size_t>(got))) > 0) got += r;
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult c;
  if (std::sscanf(buf, "%lf %lf %ld %ld %zu", &c.t.wall, &c.t.cpu, &c.rss_before, &c.peak, &c.events) != 5) {
    std::fprintf(stderr, "child failed: %s\n", buf);
    std::exit(1);
  }
  return c;
}

void bench_open(const std::string& self, const std::string& dir) {
  const std::string path = dir + "/bench-open.wal";
  const uint64_t records = write_big_journal(path, kMaxJournalBytes);
  const size_t size = std::filesystem::file_size(path);
  const double mib = static_cast<double>(size) / (1 << 20);

  // Baseline: one HMAC-SHA256 over the same bytes, already in memory.
  std::string bytes(size, '\0');
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (got < size) {
      ssize_t r = ::read(fd, bytes.data() + got, size - got);
      if (r <= 0) std::exit(1);
      got += static_cast<size_t>(r);
    }
    ::close(fd);
  }
  const ByteArray<32> key = derive_wal_key(kLeaseKey, kSeal);
  std::vector<Timing> hmac, warm, cold;
  ChildResult child{};
  long peak = 0;
  for (int round = 0; round < 7; ++round) {  // interleaved; the best of each is kept
    hmac.push_back(timed([&] {
      volatile uint8_t sink = hmac_sha256(key, as_bytes(bytes))[0];
      (void)sink;
    }));
    size_t events = 0;
    warm.push_back(open_once(path, &events));
    child = run_child(self, path);
    cold.push_back(child.t);
    peak = std::max(peak, child.peak);
  }
  bytes.clear();
  bytes.shrink_to_fit();
  const Timing h = best(hmac), w = best(warm), c = best(cold);
  std::filesystem::remove(path);

  auto row = [&](const char* name, const Timing& t) {
    std::printf("  %-34s wall %7.1f ms %6.0f MB/s = %5.2fx | cpu %7.1f ms = %5.2fx\n", name, t.wall * 1e3,
                size / t.wall / 1e6, t.wall / h.wall, t.cpu * 1e3, t.cpu / h.cpu);
  };
  std::printf("open + verify: journal of %zu bytes (%.1f MiB), %llu records; best of 7 interleaved runs,\n"
              "  ratios against the HMAC-SHA256 time\n",
              size, mib, static_cast<unsigned long long>(records));
  row("HMAC-SHA256 over the bytes (base)", h);
  row("open + verify, warm process (*)", w);
  row("open + verify, fresh process", c);
  std::printf("  (*) memory reused from earlier opens, so without first-touch page faults\n");
  std::printf("  peak resident memory of the fresh process: %ld KiB = %.2fx the file (%ld KiB before the open)\n",
              peak, peak * 1024.0 / static_cast<double>(size), child.rss_before);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open-child") return open_child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--open-repeat") {  // for profiling
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
    size_t events = 0;
    for (int i = 0; i < 10; ++i) std::printf("%.1f ms cpu\n", open_once(argv[2], &events).cpu * 1e3);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--hmac-child") {  // the baseline alone, for instruction counts
    const std::string bytes = read_file_up_to(argv[2], kMaxJournalBytes).value();
    volatile uint8_t sink = hmac_sha256(derive_wal_key(kLeaseKey, kSeal), as_bytes(bytes))[0];
    (void)sink;
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--write-journal") {
    std::printf("%llu records\n", static_cast<unsigned long long>(write_big_journal(argv[2], kMaxJournalBytes)));
    return 0;
  }
  // Keep freed memory in this process, so that repeated opens here show the
  // cost without first-touch page faults; the fresh child runs with defaults.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  std::string which = "all";
  int a = 1;
  if (argc > a && (std::string(argv[a]) == "appends" || std::string(argv[a]) == "open")) which = argv[a++];
  std::string dir = argc > a ? argv[a] : std::filesystem::temp_directory_path().string();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::printf("journal_bench in %s\n", dir.c_str());
  if (which != "open") bench_appends(dir);
  if (which != "appends") bench_open(self, dir);
  return 0;
}
