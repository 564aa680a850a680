/*
 * Drives LineReader over pipes, a directory and a socket pair, and checks the statuses, text and
 * byte counts it hands back. Feed supplies input from its own thread, and read_all drains a reader
 * into a list of Items that a test compares whole. The other tests call next() themselves, so that
 * they can look at the reader or change its limits between lines. The view filled by next() is
 * checked or copied before the following call.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/net.h"
#include "base/os.h"

namespace vy {
namespace {

using Status = LineReader::Status;

// A pipe whose write end is filled by a thread (so inputs larger than the
// pipe buffer do not block the test) and then closed.
class Feed {
 public:
  explicit Feed(std::string data) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_.reset(fds[0]);
    // The thread owns the raw write end and closes it once the data is out; that close is what the
    // reader sees as end of input. The data is moved into the closure, so the thread does not
    // refer to the constructor's argument.
    writer_ = std::thread([w = fds[1], data = std::move(data)] {
      (void)write_fully(w, data);
      ::close(w);
    });
  }
  // The read end goes first: a writer blocked on a full pipe is woken once no reader is left, and
  // joining before that would wait for ever.
  ~Feed() {
    read_.reset();
    writer_.join();
  }
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  std::thread writer_;
};

struct Item {
  Status status;
  std::string line;
  bool unterminated = false;
  // Memberwise, so an expected list also pins the unterminated flag; an entry that leaves it out
  // expects false.
  bool operator==(const Item&) const = default;
};

// Stops at the first end, error or time-out and records it as the last item. kTooLong does not
// stop the loop, since the reader can go on with the line after it.
std::vector<Item> read_all(LineReader& in) {
  std::vector<Item> out;
  std::string_view line;
  for (;;) {
    Status s = in.next(&line);
    if (s == Status::kEnd || s == Status::kError || s == Status::kTimedOut) {
      out.push_back({s, {}});
      return out;
    }
    // The text is copied because the list outlives the reader's buffer. The view is used for kLine
    // alone; a line that is too long is recorded as empty.
    out.push_back({s, s == Status::kLine ? std::string(line) : std::string(), in.line_unterminated()});
  }
}

TEST(LineReader, SplitsLinesAndHandsOutTheLastWithoutLf) {
  Feed f("one\ntwo\r\n\nlast");
  LineReader in(f.fd(), 100, 3);  // a chunk of 3 bytes forces many reads
  EXPECT_EQ(read_all(in), (std::vector<Item>{{Status::kLine, "one"},
                                             {Status::kLine, "two\r"},
                                             {Status::kLine, ""},
                                             {Status::kLine, "last", true},
                                             {Status::kEnd, ""}}));
  // 4 + 5 + 1 + 4 bytes: line feeds count towards the total, and the carriage return stays in the
  // text of its line.
  EXPECT_EQ(in.bytes_read(), 14u);
}

TEST(LineReader, EmptyInputAndInputEndingInLf) {
  {
    Feed f("");
    LineReader in(f.fd(), 10);
    EXPECT_EQ(read_all(in), (std::vector<Item>{{Status::kEnd, ""}}));
  }
  {
    // A final line feed ends "a" and does not start another, empty line.
    Feed f("a\n");
    LineReader in(f.fd(), 10);
    EXPECT_EQ(read_all(in), (std::vector<Item>{{Status::kLine, "a"}, {Status::kEnd, ""}}));
  }
}

TEST(LineReader, CapIsExactAndTooLongIsDistinctThenSkipped) {
  // With a cap of 8, the line of 8 passes and the line of 9 does not. The last line is both too
  // long and without a line feed, and is still reported once before the end.
  const std::string at_cap(8, 'a'), over(9, 'b'), way_over(100, 'c');
  Feed f(at_cap + "\n" + over + "\n" + "ok\n" + way_over + "\n" + "fine\n" + way_over);
  LineReader in(f.fd(), 8, 4);
  EXPECT_EQ(read_all(in), (std::vector<Item>{{Status::kLine, at_cap},
                                             {Status::kTooLong, ""},
                                             {Status::kLine, "ok"},
                                             {Status::kTooLong, ""},
                                             {Status::kLine, "fine"},
                                             {Status::kTooLong, ""},
                                             {Status::kEnd, ""}}));
  EXPECT_LE(in.buffer_capacity(), 8u + 4u);
}

TEST(LineReader, NeverBuffersMoreThanCapPlusChunk) {
  // 4 MiB without a line feed against a 64 KiB cap: reported as too long
  // after at most cap + chunk bytes, never buffered whole.
  constexpr size_t kCap = 64 << 10, kChunk = 16 << 10;
  Feed f(std::string(4 << 20, 'x') + "\nafter\n");
  LineReader in(f.fd(), kCap, kChunk);
  std::string_view line;
  EXPECT_EQ(in.next(&line), Status::kTooLong);
  // At most 64 + 16 = 80 KiB of the 4 MiB have been read, so the verdict comes before the rest of
  // the line is consumed.
  EXPECT_LE(in.bytes_read(), kCap + kChunk);
  EXPECT_LE(in.buffer_capacity(), kCap + kChunk);
  // This call first discards the remainder of the long line up to its line feed, again without
  // growing the buffer.
  EXPECT_EQ(in.next(&line), Status::kLine);
  EXPECT_EQ(line, "after");
  EXPECT_LE(in.buffer_capacity(), kCap + kChunk);
  EXPECT_EQ(in.next(&line), Status::kEnd);
}

TEST(LineReader, LongLinesGrowTheBufferWhenTheCapAllows) {
  const std::string big(3 << 20, 'y');
  Feed f(big + "\n" + big);
  LineReader in(f.fd(), LineReader::kNoLineLimit, 1 << 20);
  std::string_view line;
  ASSERT_EQ(in.next(&line), Status::kLine);
  EXPECT_EQ(line.size(), big.size());
  ASSERT_EQ(in.next(&line), Status::kLine);
  EXPECT_EQ(line.size(), big.size());
  EXPECT_TRUE(in.line_unterminated());
  EXPECT_EQ(in.next(&line), Status::kEnd);
}

TEST(LineReader, BufferIsCutBackBetweenLinesAndDrawnFromABudget) {
  const std::string big(1 << 20, 'b');
  ByteBudget budget(size_t{4} << 20);
  {
    Feed f(big + "\nshort\n" + big + "\n");
    LineReader in(f.fd(), size_t{2} << 20, 8192);
    in.set_budget(&budget);
    in.set_idle_capacity(64 << 10);
    std::string_view line;
    ASSERT_EQ(in.next(&line), Status::kLine);
    EXPECT_EQ(line, big);
    // The line and its line feed take 1 MiB + 1 byte, so the mapping must be larger than 1 MiB.
    EXPECT_GT(in.mapped_bytes(), size_t{1} << 20);
    // The idle capacity is the reader's own; the growth beyond is drawn.
    EXPECT_EQ(budget.used(), in.mapped_bytes() - (size_t{64} << 10));
    // The short line after it is read from the cut-back buffer.
    ASSERT_EQ(in.next(&line), Status::kLine);
    EXPECT_EQ(line, "short");
    EXPECT_LE(in.mapped_bytes(), size_t{64} << 10);
    EXPECT_EQ(budget.used(), 0u);
    // Growing again after the cut draws on the budget a second time, which works because the first
    // draw was returned.
    ASSERT_EQ(in.next(&line), Status::kLine);
    EXPECT_EQ(line, big);
  }
  // Everything taken is given back when the reader goes.
  EXPECT_EQ(budget.used(), 0u);

  // A budget too small for the line: the growth is refused, with ENOBUFS.
  ByteBudget small(256 << 10);
  Feed f(big + "\n");
  // The line would fit the 2 MiB cap. It is the budget that stops it: 64 KiB of its own plus 256
  // KiB drawn is far below the 1 MiB needed.
  LineReader in(f.fd(), size_t{2} << 20, 8192);
  in.set_idle_capacity(64 << 10);
  in.set_budget(&small);
  std::string_view line;
  EXPECT_EQ(in.next(&line), Status::kError);
  EXPECT_EQ(in.error(), ENOBUFS);
  EXPECT_LE(small.used(), small.limit());
  // Drain the feed, so its writer does not meet a closed pipe.
  char sink[65536];
  while (::read(f.fd(), sink, sizeof sink) > 0) {
  }
}

TEST(LineReader, InputLimitStopsReading) {
  Feed f("abc\ndefgh\nij\n");
  LineReader in(f.fd(), 100);
  // "abc" and its line feed use 4 of the 7 bytes, which leaves "def". The cut line is handed out
  // as unterminated, as at a real end of input.
  in.set_input_limit(7);
  EXPECT_EQ(read_all(in), (std::vector<Item>{{Status::kLine, "abc"}, {Status::kLine, "def", true}, {Status::kEnd, ""}}));
  EXPECT_EQ(in.bytes_read(), 7u);
}

TEST(LineReader, ReadErrorIsReported) {
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // genuine read error.
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  LineReader in(dir.get(), 10);
  std::string_view line;
  EXPECT_EQ(in.next(&line), Status::kError);
  EXPECT_EQ(in.error(), EISDIR);
}

TEST(LineReader, SocketReadTimeOutIsDistinctAndRecoverable) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  ASSERT_TRUE(net::set_read_timeout(a.get(), std::chrono::milliseconds(30)).has_value());
  LineReader in(a.get(), 100);
  // Without a line feed the reader has to wait for more, and the 30 ms run out. The three bytes
  // must survive the time-out, or the retry would yield "tial".
  ASSERT_TRUE(write_fully(b.get(), "par").has_value());
  std::string_view line;
  EXPECT_EQ(in.next(&line), Status::kTimedOut);
  ASSERT_TRUE(write_fully(b.get(), "tial\n").has_value());
  ASSERT_EQ(in.next(&line), Status::kLine);
  EXPECT_EQ(line, "partial");
  b.reset();
  EXPECT_EQ(in.next(&line), Status::kEnd);
}

}  // namespace
}  // namespace vy

namespace vy {
namespace {

TEST(LineReader, DeadlineStopsFurtherReadsButNotBufferedLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  ASSERT_TRUE(write_fully(w.get(), "one\ntwo\npartial"));
  // A chunk of 8 bytes is exactly "one" and "two" with their line feeds, so "partial" is left for
  // a later read.
  LineReader in(r.get(), 64, 8);
  std::string_view line;
  ASSERT_EQ(in.next(&line), LineReader::Status::kLine);
  EXPECT_EQ(line, "one");
  // A moment already in the past counts as passed at once, so the test need not sleep.
  in.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(in.deadline_passed());
  // "two" may already sit in the buffer; the partial line needs another
  // read, which the deadline refuses (the pipe would otherwise block).
  LineReader::Status s = in.next(&line);
  if (s == LineReader::Status::kLine) {
    EXPECT_EQ(line, "two");
    s = in.next(&line);
  }
  EXPECT_EQ(s, LineReader::Status::kTimedOut);
  // A deadline that has passed does not spoil the reader: once it is cleared, reading resumes.
  in.set_deadline(std::nullopt);
  EXPECT_FALSE(in.deadline_passed());
  // With the writer closed, the next read meets end of file instead of blocking, and the partial
  // line is handed out.
  w.reset();
  ASSERT_EQ(in.next(&line), LineReader::Status::kLine);
  EXPECT_EQ(line.substr(line.size() - 7), "partial");
}

}  // namespace
}  // namespace vy
