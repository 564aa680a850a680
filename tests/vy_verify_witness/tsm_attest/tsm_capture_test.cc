// Report capture against plain directories and against the configfs-tsm
// emulation (a FUSE file system; those tests skip where FUSE is unavailable).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/os.h"
#include "base/str.h"
#include "support/fake_configfs.h"
#include "support/tdx_world.h"
#include "vy_verify_witness/tsm_attest/tdx_quote.h"
#include "vy_verify_witness/tsm_attest/tsm_capture.h"

namespace vy {
namespace {

using testing::FakeConfigfs;
using testing::FakeConfigfsOptions;

// Runs report capture against ordinary directories and against an emulated configfs-tsm, and
// checks both the result and what is left in the file system. A capture creates its own entry,
// writes the report data, reads the attributes between two generation reads, and removes the entry
// again on success and on failure. FakeConfigfsOptions decides what the provider returns or where
// it fails, and the emulation counts entries and writes so that the tests can compare them. Seeds
// below 256 give different report data, since byte 0 is the seed itself and later bytes add 3
// each, modulo 256.
ByteArray<64> sample_report_data(uint8_t seed) {
  ByteArray<64> rd{};
  for (size_t i = 0; i < rd.size(); ++i) rd[i] = static_cast<uint8_t>(seed + i * 3);
  return rd;
}

// Builds the expected text through the same TsmError and os_error_text calls, so a table row needs
// just the errno value.
std::string io_text(int err) { return TsmError::io(os_error_text(err)).to_string(); }

// Built on first use and then shared by the tests that need real quotes. C++ runs the
// initialisation of a local static once, even if several threads arrive together.
const testing::TdxWorld& world() {
  static const testing::TdxWorld w;
  return w;
}

// Entries are "vy_report_<pid>_<seq>"; returns seq, or -1 for another name.
int64_t entry_seq(const std::string& name) {
  // The process id is part of the prefix, so an entry made by another process gives -1.
  std::string prefix = str_cat("vy_report_", static_cast<int64_t>(::getpid()), "_");
  if (name.rfind(prefix, 0) != 0) return -1;
  std::string rest = name.substr(prefix.size());
  // std::stoll throws when there are no digits and would accept a sign or stop quietly at trailing
  // text, so anything but plain digits is sorted out first.
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(rest);
}

// Expands to several statements with a GTEST_SKIP that returns from the enclosing function, so it
// belongs directly in a test body and not under an unbraced if. The reference points into
// var_started, which stays in scope for the rest of the test.
#define START_FAKE_CONFIGFS(var, options)                                   \
  auto var##_started = FakeConfigfs::start(options);                        \
  if (!var##_started) GTEST_SKIP() << "configfs-tsm emulation unavailable: " \
                                   << var##_started.error();                \
  FakeConfigfs& var = **var##_started

// ---- plain directories ----

TEST(TsmCapture, MissingBaseDirectoryIsUnavailableAndCreatesNothing) {
  testing::TempDir tmp;
  std::string base = tmp.path() + "/tsm/report";
  auto r = capture_tsm_report_at(base, sample_report_data(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TsmError::unavailable(base));
  EXPECT_EQ(r.error().to_string(), "hardware configfs-tsm unavailable at " + base);
  // Neither directory level existed before the call. Looking at the upper one shows that capture
  // does not create missing parents.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/tsm"));
}

TEST(TsmCapture, BaseThatIsAFileIsUnavailable) {
  testing::TempDir tmp;
  std::string base = tmp.path() + "/report";
  // The temporary stream is closed at the end of this statement, so the file exists with its
  // content before the capture starts.
  std::ofstream(base) << "x";
  auto r = capture_tsm_report_at(base, sample_report_data(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TsmError::unavailable(base));
}

TEST(TsmCapture, DefaultDirectoryWithoutConfigfsTsm) {
  // With a real configfs-tsm present the call would reach the machine's own provider and the
  // expected error would not occur.
  if (std::filesystem::exists(kTsmReportDir)) GTEST_SKIP() << "this machine has configfs-tsm";
  auto r = capture_tsm_report(sample_report_data(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "hardware configfs-tsm unavailable at /sys/kernel/config/tsm/report");
  EXPECT_FALSE(std::filesystem::exists(kTsmReportDir));
}

TEST(TsmCapture, PlainDirectoryWithoutAttributesGivesIo) {
  // A directory is not configfs: the new entry has no "provider".
  testing::TempDir tmp;
  auto r = capture_tsm_report_at(tmp.path(), sample_report_data(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), io_text(ENOENT));
}

// ---- the configfs-tsm emulation ----

TEST(TsmCapture, CapturesAQuoteOverTheReportData) {
  FakeConfigfsOptions o;
  // The provider answers with a quote built over whatever report data was written to the entry, so
  // a capture that wrote the wrong bytes would fail the checks below.
  o.quote = [](const ByteArray<64>& rd) { return world().quote_with_report_data(rd); };
  START_FAKE_CONFIGFS(fs, o);

  ByteArray<32> challenge{}, key{};
  challenge.fill(0x11);
  key.fill(0x22);
  ByteArray<64> rd = build_report_data(challenge, key);
  auto r = capture_tsm_report_at(fs.report_dir(), rd);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->provider, "tdx_guest");
  EXPECT_EQ(r->generation, 1u);  // one inblob write on a fresh entry
  EXPECT_EQ(r->report_data, Bytes(rd.begin(), rd.end()));
  // Compares with a freshly built quote, so the world has to produce the same bytes each time for
  // the same report data.
  EXPECT_EQ(r->outblob, world().quote_with_report_data(rd));
  EXPECT_EQ(r->auxblob, (Bytes{'a', 'u', 'x'}));

  // The quote verifies against the expected binding, and the bundle survives its JSON form.
  auto v = verify_tdx_quote_cryptographic_at(r->outblob, rd, world().root_pem(), world().now());
  EXPECT_TRUE(v) << v.error().to_string();
  auto back = parse_tsm_report_bundle(tsm_report_bundle_json(*r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *r);

  ASSERT_EQ(fs.created_entries().size(), 1u);
  // Tests only for a valid name, not for number 0, because earlier captures in this process may
  // already have advanced the sequence.
  EXPECT_GE(entry_seq(fs.created_entries()[0]), 0) << fs.created_entries()[0];
  EXPECT_TRUE(fs.live_entries().empty());
  EXPECT_EQ(fs.inblob_commits(), 1u);
}

// setup changes a default set of options before the capture. check runs only for rows that expect
// success and may be left empty.
struct CaptureCase {
  const char* name;
  std::function<void(FakeConfigfsOptions&)> setup;
  std::string error;  // empty: success
  std::function<void(const TsmReportBundle&)> check;
};

std::string quote_text(std::string_view msg) { return TsmError::invalid_quote(msg).to_string(); }

TEST(TsmCapture, ProviderFaultsAndEdges) {
  const std::string kBadSize = quote_text("outblob empty or exceeds 64 KiB");
  const std::string kBadPre = quote_text("non-numeric configfs-tsm generation");
  // The two generation reads have separate messages, so a bad number shows whether it came before
  // or after the other attributes were read.
  const std::string kBadPost = quote_text("non-numeric post-read generation");
  // The matching row gives a valid first text and a bad second one, so the first read has to pass
  // before this message can appear.
  const CaptureCase cases[] = {
      {"no auxblob file", [](auto& o) { o.auxblob.reset(); }, "",
       [](const TsmReportBundle& b) { EXPECT_FALSE(b.auxblob); }},
      {"empty auxblob", [](auto& o) { o.auxblob = Bytes{}; }, "",
       [](const TsmReportBundle& b) { EXPECT_FALSE(b.auxblob); }},
      {"outblob of exactly 64 KiB", [](auto& o) { o.outblob_length = 65536; }, "",
       [](const TsmReportBundle& b) { EXPECT_EQ(b.outblob.size(), 65536u); }},
      {"outblob one byte over 64 KiB", [](auto& o) { o.outblob_length = 65537; }, kBadSize, {}},
      {"outblob far over 64 KiB", [](auto& o) { o.outblob_length = 300000; }, kBadSize, {}},
      {"empty outblob", [](auto& o) { o.outblob_length = 0; }, kBadSize, {}},
      {"outblob read fails", [](auto& o) { o.outblob_errno = EIO; }, io_text(EIO), {}},
      {"provider with line feed", [](auto& o) { o.provider = "tdx_guest\n"; }, "",
       [](const TsmReportBundle& b) { EXPECT_EQ(b.provider, "tdx_guest"); }},
      {"provider padded both ends", [](auto& o) { o.provider = " \t sev_guest \r\n"; }, "",
       [](const TsmReportBundle& b) { EXPECT_EQ(b.provider, "sev_guest"); }},
      {"provider not UTF-8", [](auto& o) { o.provider = "tdx\xff\n"; },
       TsmError::io("stream did not contain valid UTF-8").to_string(), {}},
      {"concurrent writer between the generation reads",
       [](auto& o) {
         // The capture's own write raises 6 to 7, which becomes the expected value. The other
         // writer then makes it 8 before the second read.
         o.initial_generation = 6;
         o.concurrent_writer = true;
       },
       "configfs-tsm generation race: expected 7, got 8", {}},
      {"generation 7 then 8", [](auto& o) { o.generation_texts = {"7\n", "8\n"}; },
       "configfs-tsm generation race: expected 7, got 8", {}},
      {"generation moving backwards", [](auto& o) { o.generation_texts = {"9\n", "2\n"}; },
       "configfs-tsm generation race: expected 9, got 2", {}},
      {"negative generation", [](auto& o) { o.generation_texts = {"-1\n"}; }, kBadPre, {}},
      {"non-numeric post-read generation", [](auto& o) { o.generation_texts = {"1\n", "one\n"}; }, kBadPost, {}},
      {"pre-read generation from the counter", [](auto& o) { o.initial_generation = 41; }, "",
       [](const TsmReportBundle& b) { EXPECT_EQ(b.generation, 42u); }},
  };
  // One emulation serves all rows and set_options replaces its behaviour between captures. Its
  // list of created entries therefore keeps growing across the loop and can be counted at the end.
  START_FAKE_CONFIGFS(fs, FakeConfigfsOptions{});
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from fresh defaults keeps one row's fault out of the next.
    FakeConfigfsOptions o;
    c.setup(o);
    fs.set_options(o);
    ByteArray<64> rd = sample_report_data(7);
    auto r = capture_tsm_report_at(fs.report_dir(), rd);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->report_data, Bytes(rd.begin(), rd.end()));
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    // The entry is gone whatever happened.
    EXPECT_TRUE(fs.live_entries().empty());
  }
  // One entry for each row, including the failing ones. A capture that retried after a generation
  // race would create more and break this count.
  EXPECT_EQ(fs.created_entries().size(), std::size(cases));
}

// Surrounding whitespace, a single plus sign and leading zeros are accepted around decimal digits.
// A minus sign is refused even for -0, as are hex, fractions and exponents. The largest 64-bit
// value passes, and the next one is refused where it could have wrapped to 0.
TEST(TsmCapture, GenerationTexts) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;  // nullopt: refused
  };
  const Case cases[] = {
      {"7", 7},
      {"7\n", 7},
      {"  7 \t\n", 7},
      {"+7\n", 7},
      {"007\n", 7},
      {"0\n", 0},
      {"18446744073709551615\n", UINT64_MAX},
      {"18446744073709551616\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"-0\n", std::nullopt},
      {"++7\n", std::nullopt},
      {"+\n", std::nullopt},
      {"\n", std::nullopt},
      {"7 8\n", std::nullopt},
      {"0x10\n", std::nullopt},
      {"1.0\n", std::nullopt},
      {"1e3\n", std::nullopt},
  };
  START_FAKE_CONFIGFS(fs, FakeConfigfsOptions{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeConfigfsOptions o;
    // The same text is served for both reads, so an accepted value cannot fail as a race.
    o.generation_texts = {c.text, c.text};
    fs.set_options(o);
    auto r = capture_tsm_report_at(fs.report_dir(), sample_report_data(3));
    // Tests whether a value is expected, not whether it is non-zero, so the row with generation 0
    // still counts as a success.
    if (c.value) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->generation, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TsmError::invalid_quote("non-numeric configfs-tsm generation"));
    }
  }
}

TEST(TsmCapture, RefusedEntryCreationGivesIoAndLeavesNothing) {
  FakeConfigfsOptions o;
  // The emulation refuses the mkdir itself. No entry comes into being, so there is nothing to
  // write to or remove, and the counters below must stay at zero.
  o.mkdir_errno = EACCES;
  START_FAKE_CONFIGFS(fs, o);
  auto r = capture_tsm_report_at(fs.report_dir(), sample_report_data(1));
  ASSERT_FALSE(r);
  // The base directory exists here, so the failure is reported as an I/O error and not as
  // unavailable hardware.
  EXPECT_EQ(r.error(), TsmError::io(os_error_text(EACCES)));
  EXPECT_EQ(r.error().to_string(), "configfs-tsm I/O error: Permission denied (os error 13)");
  EXPECT_TRUE(fs.created_entries().empty());
  EXPECT_TRUE(fs.live_entries().empty());
  EXPECT_EQ(fs.inblob_commits(), 0u);
}

TEST(TsmCapture, EveryCaptureUsesItsOwnEntry) {
  START_FAKE_CONFIGFS(fs, FakeConfigfsOptions{});
  auto a = capture_tsm_report_at(fs.report_dir(), sample_report_data(1));
  auto b = capture_tsm_report_at(fs.report_dir(), sample_report_data(2));
  ASSERT_TRUE(a && b);
  auto names = fs.created_entries();
  ASSERT_EQ(names.size(), 2u);
  // The captures run one after the other in this process, so their numbers must be neighbours
  // whatever the first one was.
  EXPECT_EQ(entry_seq(names[1]), entry_seq(names[0]) + 1);
  // Fresh entries: each saw exactly its own single write.
  EXPECT_EQ(a->generation, 1u);
  EXPECT_EQ(b->generation, 1u);
}

TEST(TsmCapture, ConcurrentCapturesFromManyThreads) {
  FakeConfigfsOptions o;
  o.quote = [](const ByteArray<64>& rd) { return world().quote_with_report_data(rd); };
  START_FAKE_CONFIGFS(fs, o);

  constexpr int kThreads = 6, kEach = 4;
  // Holds the threads until all six have arrived, so that their captures overlap as much as
  // possible.
  std::barrier start(kThreads);
  // The outer vector gets its full size before the threads start and is not resized afterwards.
  // Each thread appends only to its own results[t], so no lock is needed.
  std::vector<std::vector<std::expected<TsmReportBundle, TsmError>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // With four captures per thread, the step of 16 keeps the seeds apart. They run from 0 to
        // 5 * 16 + 3 = 83 and none repeats.
        results[t].push_back(capture_tsm_report_at(fs.report_dir(), sample_report_data(uint8_t(t * 16 + i))));
      }
    });
  }
  // The results are read and checked only after all threads have ended.
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const auto& r = results[t][i];
      // The assertions sit here in the test's own thread, where a failed ASSERT can end the test.
      // Inside a worker it would leave only the lambda.
      ASSERT_TRUE(r) << r.error().to_string();
      ByteArray<64> rd = sample_report_data(uint8_t(t * 16 + i));
      auto q = parse_tdx_quote(r->outblob);
      ASSERT_TRUE(q) << q.error().to_string();
      EXPECT_EQ(q->report_data, rd);  // each quote is over its own capture's data
      // A generation of 1 means that the entry saw a single write, so no two captures shared one.
      EXPECT_EQ(r->generation, 1u);
    }
  }
  // Distinct, consecutive sequence numbers; nothing left behind.
  std::set<int64_t> seqs;
  for (const std::string& n : fs.created_entries()) seqs.insert(entry_seq(n));
  // The set drops duplicates, so 24 elements mean 24 different numbers.
  ASSERT_EQ(seqs.size(), size_t{kThreads * kEach});
  // entry_seq gives -1 for a foreign name, so a smallest value of at least 0 shows that all the
  // names were well formed.
  EXPECT_GE(*seqs.begin(), 0);
  // 24 different numbers that span exactly 23 leave no gap between them.
  EXPECT_EQ(*seqs.rbegin() - *seqs.begin(), kThreads * kEach - 1);
  EXPECT_TRUE(fs.live_entries().empty());
}

}  // namespace
}  // namespace vy
