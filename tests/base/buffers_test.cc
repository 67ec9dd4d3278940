/*
 * Checks the byte, bit and shared buffers at their limits. Readers and writers are run against
 * each other and against bytes or bit strings worked out by hand, so an error made alike on both
 * sides still shows. Much of the rest is about refusal: an operation that does not fit must report
 * it and leave data and position as they were, or, for the byte reader and fixed writer, fail for
 * good. The buffer tests compare data pointers and contents to tell sharing from copying.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bitset>
#include <random>

#include "base/bit_buffer.h"
#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/copy_on_write_buffer.h"
#include "base/counted_buffer.h"

namespace rtc {
namespace {

using testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

TEST(ByteReader, ReadsWhatTheWriterWroteInBothOrders) {
  Bytes bytes;
  ByteWriter writer(bytes);
  writer.WriteZeros(2);
  writer.WriteU24(0xfffffe);
  writer.WriteU32Le(0x01020304);
  writer.WriteDouble(-2.0);
  writer.WriteString("hi");
  writer.PatchU16(0, 0x8001);
  // The writer holds 19 bytes, so a four-byte patch at 16 would end at 20. It must change nothing,
  // not even the three bytes that exist.
  writer.PatchU32(writer.size() - 3, 0);  // Beyond the end.
  EXPECT_EQ(bytes,
            (Bytes{0x80, 1, 0xff, 0xff, 0xfe, 4, 3, 2, 1, 0xc0, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}));

  ByteReader reader(bytes);
  EXPECT_EQ(reader.ReadU16(), 0x8001);
  // The 24 bits 0xfffffe are sign-extended to -2.
  EXPECT_EQ(reader.ReadI24(), -2);
  EXPECT_EQ(reader.ReadBlock(4).ReadU32Le(), 0x01020304u);
  EXPECT_EQ(reader.ReadDouble(), -2.0);
  EXPECT_EQ(reader.ReadString(2), "hi");
  EXPECT_TRUE(reader.ok() && reader.empty());
}

TEST(ByteReader, AnOverrunFailsReaderAndWriterForGood) {
  Bytes bytes = {1, 2, 3};
  ByteReader reader(bytes);
  // A size this large would wrap a check that adds it to the position.
  EXPECT_FALSE(reader.ReadBlock(SIZE_MAX).ok());
  EXPECT_EQ(reader.ReadU8(), 0);
  EXPECT_TRUE(!reader.Skip(0) && reader.empty());

  FixedByteWriter writer(bytes);
  writer.WriteU16(0x0908);
  // Needs bytes 2 and 3 of three, so it writes nothing. The single byte after it would fit, but
  // the writer has already failed, and byte 2 keeps its 3.
  writer.WriteU16(0x0706);
  writer.WriteU8(5);
  EXPECT_FALSE(writer.ok());
  EXPECT_EQ(bytes, (Bytes{9, 8, 3}));
}

// The reference keeps one character for each bit.
TEST(BitBuffer, MatchesAStringOfBitsOnRandomFields) {
  std::mt19937 random(1);
  // The lowest `count` bits, most significant first: 5 in four bits is "0101".
  const auto text_of = [](uint64_t value, int count) {
    return std::bitset<64>(value).to_string().substr(64 - count);
  };
  struct Field {
    uint32_t value;
    int width;  // 0 for an Exp-Golomb code.
  };
  // The edges come first: the smallest code, the largest value whose successor still fits 32 bits,
  // and a field of full width.
  std::vector<Field> fields = {{0, 0}, {UINT32_MAX - 1, 0}, {UINT32_MAX, 32}};
  while (fields.size() < 2000) {
    const int width = 1 + random() % 32;
    // The shift is 0 to 31, so it is defined, and the value fits its width.
    const uint32_t value = static_cast<uint32_t>(random()) >> (32 - width);
    fields.push_back({value, random() % 2 ? width : 0});
  }

  // Filled with ones, so the writer must clear bits as well as set them, and the tail shows
  // whether it wrote too far. 2000 fields of at most 63 bits fit into the 131072 bits.
  Bytes bytes(16 * 1024, 0xff);
  BitWriter writer(bytes);
  std::string expected;
  for (const auto [value, width] : fields) {
    ASSERT_TRUE(width ? writer.WriteBits(value, width) : writer.WriteUnsignedGolomb(value));
    const std::string code = text_of(value + 1, 32);
    // A code is value + 1 in binary after one zero fewer than it has digits: 4 becomes 5, "101",
    // and is written "00101". For UINT32_MAX the sum wraps to 0 and has no '1', but that field has
    // a width and ignores `digits`.
    const size_t digits = 32 - code.find('1');
    expected +=
        width ? text_of(value, width) : std::string(digits - 1, '0') + text_of(value + 1, digits);
  }
  expected.resize(bytes.size() * 8, '1');
  std::string written;
  for (const uint8_t byte : bytes) written += text_of(byte, 8);
  ASSERT_EQ(written, expected);

  BitReader reader(bytes);
  for (const auto [value, width] : fields) {
    uint32_t read = 0;
    ASSERT_TRUE(width ? reader.ReadBits(&read, width) : reader.ReadUnsignedGolomb(&read));
    ASSERT_EQ(read, value);
  }
}

TEST(BitBuffer, SignedCodesAlternate) {
  // The codes run across the bytes: 1, 010, 011, 00100, 00101. The seven zeros left over are no
  // complete code and end the loop.
  const Bytes bytes = {0b1'010'011'0, 0b0100'0010, 0b1'0000000};
  BitReader reader(bytes);
  std::vector<int32_t> values;
  for (int32_t value; reader.ReadSignedGolomb(&value);) values.push_back(value);
  EXPECT_THAT(values, ElementsAre(0, 1, -1, 2, -2));
}

TEST(BitBuffer, ARefusedOperationDoesNotMove) {
  uint32_t value;
  // 32 zeros before the first one bit make a code too long for 32 bits, though enough bits follow;
  // 0x01 promises seven more bits that are not there; the last buffer is empty.
  for (Bytes bytes : {Bytes{0, 0, 0, 0, 0x80, 0, 0, 0, 0}, Bytes{0x01}, Bytes{}}) {
    BitReader reader(bytes);
    EXPECT_FALSE(reader.ReadUnsignedGolomb(&value));
    EXPECT_FALSE(reader.ReadBits(&value, 33));
    // 2^61 bytes are 2^64 bits, which wraps to 0 in a 64-bit count.
    EXPECT_FALSE(reader.SkipBytes(size_t{1} << 61));
    EXPECT_FALSE(reader.SeekTo(bytes.size(), 1));
    EXPECT_EQ(reader.RemainingBits(), bytes.size() * 8);
    EXPECT_TRUE(reader.SeekTo(bytes.size(), 0));
    EXPECT_FALSE(BitWriter(bytes).WriteUnsignedGolomb(UINT32_MAX));
  }
}

TEST(ByteBuffer, GrowsByHalfOrToTheRequest) {
  // Half more than 100 is 150, which is enough for 110 but not for 200; 90 already fits.
  for (const auto& [request, capacity] : {std::pair(90u, 100u), {110, 150}, {200, 200}}) {
    ByteBuffer buffer(AsBytes("abc"), 100);
    buffer.EnsureCapacityWithHeadroom(request, true);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(AsText(buffer), "abc");
  }
}

TEST(CopyOnWriteBuffer, CopiesOnlyWhenASharedPayloadChanges) {
  const CopyOnWriteBuffer original(AsBytes("abcd"));
  CopyOnWriteBuffer written = original, shrunk = original, replaced = original.Share();
  EXPECT_EQ(written.data(), original.data());
  written.MutableData()[0] = 'x';
  const uint8_t* const own = written.data();
  // The first change made the copy; now the payload has one owner and stays where it is.
  EXPECT_EQ(written.MutableData(), own);
  shrunk.SetSize(2);
  replaced.SetData(AsBytes("z"));

  EXPECT_EQ(AsText(original.bytes()), "abcd");
  EXPECT_EQ(AsText(written.bytes()), "xbcd");
  EXPECT_EQ(AsText(shrunk.bytes()), "ab");
  EXPECT_EQ(AsText(replaced.bytes()), "z");
  // Shrinking shortens the view only; the capacity is still that of the four bytes.
  EXPECT_EQ(shrunk.capacity(), 4u);
}

TEST(CountedBuffer, LivesUntilItsLastReferenceAndKeepsItsRangeInside) {
  avbase::BufferRef first = avbase::Buffer::Copy(AsBytes("abcd"));
  const avbase::BufferRef second = first;
  first.reset();
  // 2 + 3 passes the end of four bytes. The refused range leaves the old one in place.
  EXPECT_FALSE(second->SetRange(2, 3));
  EXPECT_TRUE(second->SetRange(1, 2));
  EXPECT_EQ(AsText(second->bytes()), "bc");
  EXPECT_EQ(avbase::Buffer::Allocate(0)->data(), nullptr);

  Bytes bytes = {1, 2, 3, 4};
  EXPECT_EQ(avbase::Buffer::Borrow(bytes)->data(), bytes.data());
  // Three bytes do not fit into two, so none are copied. The next call's source and target
  // overlap, and the bytes must still arrive intact.
  EXPECT_EQ(avbase::CopyBounded(bytes.data(), 2, &bytes[1], 3), 0u);
  EXPECT_EQ(avbase::CopyBounded(bytes.data(), 4, &bytes[1], 3), 3u);
  EXPECT_EQ(bytes, (Bytes{2, 3, 4, 4}));
}

}  // namespace
}  // namespace rtc
