#include "support/canned_media.h"

#include <initializer_list>

#include "base/bit_buffer.h"
#include "base/byte_writer.h"

namespace nexo::test {
namespace {

constexpr int kSamplesPerMacroblock = 384;
constexpr uint32_t kRawMacroblockType = 25;

// One NAL unit. Nothing here writes two zero bytes in a row, so nothing needs escaping.
class Nal {
 public:
  explicit Nal(uint8_t header, size_t capacity = 64) : bytes_(capacity), out_(bytes_) {
    Bits(header, 8);
  }

  Nal& Bits(uint32_t value, size_t count) {
    out_.WriteBits(value, count);
    return *this;
  }
  Nal& Golomb(std::initializer_list<int> values) {
    for (const int value : values) out_.WriteUnsignedGolomb(static_cast<uint32_t>(value));
    return *this;
  }
  Nal& Align() { return Bits(0, out_.RemainingBits() % 8); }

  void AppendTo(std::vector<uint8_t>& frame) {
    Bits(1, 1).Align();
    bytes_.resize(bytes_.size() - out_.RemainingBits() / 8);
    rtc::ByteWriter out(frame);
    out.WriteU32(static_cast<uint32_t>(bytes_.size()));
    out.WriteBytes(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  rtc::BitWriter out_;
};

}  // namespace

std::vector<uint8_t> CannedKeyFrame(int width, int height, uint8_t level) {
  const int columns = width / 16;
  const int rows = height / 16;
  std::vector<uint8_t> frame;
  // Baseline at level 3, 8-bit frame numbers, output in decoding order, one reference.
  Nal sps(0x67);
  sps.Bits(0x42C01E, 24).Golomb({0, 4, 2, 1}).Bits(0, 1).Golomb({columns - 1, rows - 1});
  sps.Bits(0b1100, 4).AppendTo(frame);
  Nal pps(0x68);
  pps.Golomb({0, 0}).Bits(0, 2).Golomb({0, 0, 0}).Bits(0, 3).Golomb({0, 0, 0});
  pps.Bits(0, 3).AppendTo(frame);

  Nal slice(0x65, 64 + columns * rows * (kSamplesPerMacroblock + 2));
  slice.Golomb({0, 7, 0}).Bits(0, 8).Golomb({level % 2}).Bits(0, 2).Golomb({0});
  for (int macroblock = 0; macroblock < columns * rows; ++macroblock) {
    slice.Golomb({kRawMacroblockType}).Align();
    for (int sample = 0; sample < kSamplesPerMacroblock; ++sample) slice.Bits(level, 8);
  }
  slice.AppendTo(frame);
  return frame;
}

std::vector<uint8_t> CannedRepeatFrame(int width, int height, int index) {
  std::vector<uint8_t> frame;
  Nal slice(0x41);
  slice.Golomb({0, 5, 0}).Bits(index, 8).Bits(0, 3).Golomb({0, (width / 16) * (height / 16)});
  slice.AppendTo(frame);
  // Filler, since the RTMP pusher takes a frame this short for a broken one.
  Nal(0x0C).Bits(0xFF, 8).AppendTo(frame);
  return frame;
}

}  // namespace nexo::test
