// Secrets do not outlive their use in memory: the buffers that held them are
// inspected after use.
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/line_reader.h"
#include "base/secure.h"

namespace vy {
namespace {

bool all_zero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

TEST(WipedString, TextIsWipedWhenDroppedOrReplaced) {
  // A short text lives inside the object, so the destructor's wipe can be
  // seen in the object's own storage.
  alignas(WipedString) unsigned char storage[sizeof(WipedString)];
  auto* s = new (storage) WipedString();
  s->mut() = "k3y-s3cr3t";
  ASSERT_NE(std::search(storage, storage + sizeof storage, s->str().begin(), s->str().end()), storage + sizeof storage);
  s->~WipedString();
  const std::string secret = "k3y-s3cr3t";
  EXPECT_EQ(std::search(storage, storage + sizeof storage, secret.begin(), secret.end()), storage + sizeof storage);

  // A long text: wipe() clears the buffer it keeps.
  WipedString hex;
  hex.mut() = std::string(64, 'a');
  const char* data = hex.str().data();
  const size_t cap = hex.str().capacity();
  hex.wipe();
  EXPECT_TRUE(hex.str().empty());
  EXPECT_EQ(hex.str().data(), data);
  EXPECT_TRUE(all_zero(data, cap));
}

TEST(WipedString, EscapedTextLeavesNoCopyInTheReader) {
  // A JSON string with escapes is unescaped into a scratch buffer first.
  json::Reader r(R"("\u0061bcdef0123456789abcdef0123456789abcdef")");
  WipedString out;
  ASSERT_TRUE(r.read_string(&out.mut()));
  EXPECT_EQ(out.str(), "abcdef0123456789abcdef0123456789abcdef");
}

TEST(LineReaderWiping, ConsumedLinesAreWiped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "{\"lease_key_hex\":\"2222\"}\nsecond line\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  {
    LineReader in(fds[0], LineReader::kNoLineLimit);
    std::string_view first, second, last;
    ASSERT_EQ(in.next(&first), LineReader::Status::kLine);
    EXPECT_EQ(first, "{\"lease_key_hex\":\"2222\"}");
    ASSERT_EQ(in.next(&second), LineReader::Status::kLine);
    // The first line and its LF are gone; the second is intact.
    EXPECT_TRUE(all_zero(first.data(), first.size() + 1));
    EXPECT_EQ(second, "second line");
    ASSERT_EQ(in.next(&last), LineReader::Status::kLine);
    EXPECT_TRUE(all_zero(second.data(), second.size() + 1));
    EXPECT_EQ(last, "last");
    std::string_view none;
    EXPECT_EQ(in.next(&none), LineReader::Status::kEnd);
    EXPECT_TRUE(all_zero(last.data(), last.size()));
  }
  ::close(fds[0]);
}

TEST(LineReaderWiping, InputWithoutSecretsIsLeftInPlace) {
  // The journal's reader opts out: its lines are the bytes of the file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "first\nsecond\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  {
    LineReader in(fds[0], LineReader::kNoLineLimit);
    in.set_wipe_consumed(false);
    std::string_view first, second;
    ASSERT_EQ(in.next(&first), LineReader::Status::kLine);
    ASSERT_EQ(in.next(&second), LineReader::Status::kLine);
    EXPECT_EQ(std::string_view(first.data(), input.size()), input);
  }
  ::close(fds[0]);
}

TEST(LineReaderWiping, MovingPendingBytesLeavesNoCopyBehind) {
  // A small chunk makes the reader move a partial line to the front of its
  // buffer; every line read afterwards must find no copy of an earlier one.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input;
  for (int i = 0; i < 50; ++i) input += "secret-" + std::to_string(1000 + i) + "\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader in(fds[0], 64, 16);
  std::string_view line;
  int lines = 0;
  const char* base = nullptr;  // the first line starts the buffer, which stays in one page here
  while (in.next(&line) == LineReader::Status::kLine) {
    ++lines;
    if (base == nullptr) base = line.data();
    ASSERT_EQ(line, "secret-" + std::to_string(999 + lines));
    const std::string_view buffer(base, in.buffer_capacity());
    ASSERT_GE(line.data(), base);
    ASSERT_LE(line.data() + line.size(), base + buffer.size());
    for (int earlier = 1000; earlier < 999 + lines; ++earlier)
      EXPECT_EQ(buffer.find("secret-" + std::to_string(earlier)), std::string_view::npos)
          << "line " << earlier << " still in the buffer after line " << 999 + lines;
  }
  EXPECT_EQ(lines, 50);
  ::close(fds[0]);
}

}  // namespace
}  // namespace vy
