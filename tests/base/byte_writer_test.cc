/*
 * Writes fields into a fixed buffer or a growing vector and compares the bytes, the reported size
 * and the state flags. The fixed layout is also read back with ByteCursor, so both sides must
 * agree on byte order and on the zero that ends a label.
 */
#include <gtest/gtest.h>

#include "base/byte_writer.h"
#include "base/cursor.h"
#include "base/hex.h"

namespace vy {
namespace {

TEST(ByteWriter, FixedLayoutRoundTripsThroughByteCursor) {
  ByteArray<4> arr = {1, 2, 3, 4};
  // One term per field in write order: the label's five characters plus its zero byte, then 1, 2,
  // 4, 8, 4 and the two bytes of "xy", 27 in all.
  ByteArray<6 + 1 + 2 + 4 + 8 + 4 + 2> buf{};
  ByteWriter w(buf);
  w.label("ab-cd").u8(0x7f).u16_le(0x0102).u32_le(0x03040506).u64_le(0x0708090a0b0c0d0eULL).array(arr).bytes(
      as_bytes("xy"));
  ASSERT_TRUE(w.full());
  EXPECT_EQ(encode_hex(buf), "61622d6364007f0201060504030e0d0c0b0a09080701020304" "7879");

  ByteCursor c(buf);
  ByteView label;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  ByteArray<4> back{};
  ASSERT_TRUE(c.read(6, &label));
  // The explicit length 6 keeps the final zero, which a plain literal would lose in the
  // conversion.
  EXPECT_EQ(as_chars(label), std::string_view("ab-cd\0", 6));
  ASSERT_TRUE(c.read_u8(&u8) && c.read_u16_le(&u16) && c.read_u32_le(&u32) && c.read_u64_le(&u64) &&
              c.read_array(&back));
  EXPECT_EQ(u8, 0x7f);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0x03040506u);
  EXPECT_EQ(u64, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(back, arr);
  EXPECT_EQ(c.remaining(), 2u);
}

TEST(ByteWriter, OverflowWritesNothingAndSticks) {
  ByteArray<10> buf{};
  buf.fill(0xee);
  ByteWriter w(buf);
  w.u64_le(1);
  EXPECT_TRUE(w.ok());
  EXPECT_FALSE(w.full());
  w.u32_le(2);  // does not fit: nothing of it is written
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf[8], 0xee);
  // Two bytes are still free, so this one would fit; that it is dropped shows the failure sticks.
  w.u8(3);  // ignored after the failure
  EXPECT_EQ(buf[8], 0xee);
  EXPECT_EQ(w.size(), 8u);
}

TEST(ByteWriter, UnderfilledBufferIsNotFull) {
  ByteArray<9> buf{};
  ByteWriter w(buf);
  w.u64_le(5);
  EXPECT_TRUE(w.ok());
  EXPECT_FALSE(w.full());
}

TEST(ByteWriter, LabelWithAZeroByteIsRefused) {
  Bytes out;
  ByteWriter w(&out);
  // Written out, this would read back as the label "a" followed by stray bytes.
  w.label(std::string_view("a\0b", 3));
  EXPECT_FALSE(w.ok());
  EXPECT_TRUE(out.empty());
}

TEST(ByteWriter, AppendModeGrows) {
  Bytes out = {0xaa};
  ByteWriter w(&out);
  w.label("L").u32_le(7).bytes(Bytes(300, 1));
  EXPECT_TRUE(w.full());
  // size() counts what this writer added, 306 bytes, while the vector holds 307 with the 0xaa it
  // began with.
  EXPECT_EQ(w.size(), 2u + 4 + 300);
  ASSERT_EQ(out.size(), 1u + 2 + 4 + 300);
  EXPECT_EQ(out[0], 0xaa);
  EXPECT_EQ(out[1], 'L');
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 7);
}

}  // namespace
}  // namespace vy
