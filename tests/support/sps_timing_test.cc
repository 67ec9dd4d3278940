#include "support/sps_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bit_buffer.h"
#include "base/byte_reader.h"
#include "support/canned_media.h"
#include "support/files.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kSide = 32;
constexpr FrameRate k30 = {30, 1};

// A field of a parameter set: `bits` bits of `value`, or its Exp-Golomb code when `bits` is 0.
struct Field {
  uint32_t value;
  size_t bits;
};

// The baseline parameter set of CannedKeyFrame, with `vui` after its VUI flag (and the flag set),
// or without VUI.
Bytes SpsWith(const std::vector<Field>& vui = {}) {
  Bytes nal(64);
  rtc::BitWriter out(nal);
  std::vector<Field> fields = {{0x6742C01E, 32},
                               {0, 0},
                               {4, 0},
                               {2, 0},
                               {1, 0},
                               {0, 1},
                               {kSide / 16 - 1, 0},
                               {kSide / 16 - 1, 0},
                               {0b110, 3},
                               {vui.empty() ? 0u : 1u, 1}};
  fields.insert(fields.end(), vui.begin(), vui.end());
  fields.push_back({1, 1});  // The stop bit.
  for (const Field& field : fields) {
    field.bits == 0 ? out.WriteUnsignedGolomb(field.value) : out.WriteBits(field.value, field.bits);
  }
  size_t byte = 0, bit = 0;
  out.GetPosition(&byte, &bit);
  nal.resize(byte + (bit != 0 ? 1 : 0));
  return nal;
}

// Pictures of a key frame each, in Annex B, with `sps` in place of the frame's own.
Bytes Stream(const Bytes& sps, int pictures) {
  Bytes stream;
  for (int i = 0; i < pictures; ++i) {
    const Bytes frame = CannedKeyFrame(kSide, kSide, 60);
    bool first = true;
    for (rtc::ByteReader units(frame); !units.empty(); first = false) {
      const auto unit = units.ReadBytes(units.ReadU32());
      stream.insert(stream.end(), {0, 0, 0, 1});
      if (first) {
        stream.insert(stream.end(), sps.begin(), sps.end());
      } else {
        stream.insert(stream.end(), unit.begin(), unit.end());
      }
    }
  }
  return stream;
}

TEST(SpsTiming, GivesARawStreamTheFrameRateAPlayerReads) {
  const std::vector<Field> full_vui = {
      {1, 1}, {255, 8}, {1, 16}, {1, 16},                  // Extended aspect ratio, 1:1.
      {0, 1},                                              // No overscan information.
      {1, 1}, {5, 3},   {1, 1},  {1, 1},  {0x010101, 24},  // Video signal type, colour description.
      {0, 1},                                              // No chroma sample location.
      {0, 1},                                              // No timing.
      {0, 1}, {0, 1},   {0, 1},                            // No HRD, no picture structure.
      {1, 1}, {1, 1},   {0, 0},  {0, 0},  {16, 0},        {16, 0}, {0, 0}, {1, 0},  // Restrictions.
  };
  const struct {
    const char* what;
    Bytes sps;
    const char* rest;  // What a player reads of it besides the rate.
  } cases[] = {
      {"without VUI", SpsWith(), "N/A,unknown,unknown\n"},
      {"with VUI", SpsWith(full_vui), "1:1,pc,bt709\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    WriteBytes(dir.File("plain.h264"), Stream(c.sps, 6));
    const Bytes stamped = StampFrameTiming(Stream(c.sps, 6), k30);
    WriteBytes(dir.File("timed.h264"), stamped);

    const auto probe = [&](const char* name, const char* entries) {
      return Ffprobe({"-show_entries", entries, "-of", "csv=p=0", dir.File(name)});
    };
    const ProcessResult rate = probe("timed.h264", "stream=r_frame_rate");
    EXPECT_EQ(rate.out, "30/1\n") << rate.err;
    EXPECT_EQ(rate.err, "");
    // What the parameter set said besides stays.
    constexpr const char* kRest = "stream=sample_aspect_ratio,color_range,color_primaries";
    EXPECT_EQ(probe("plain.h264", kRest).out, c.rest);
    EXPECT_EQ(probe("timed.h264", kRest).out, c.rest);
    const auto decode = [&](const char* name) {
      return Ffmpeg({"-i", dir.File(name), "-f", "rawvideo", "-"});
    };
    const ProcessResult timed = decode("timed.h264");
    EXPECT_EQ(timed.err, "");
    EXPECT_EQ(timed.out, decode("plain.h264").out);
    EXPECT_EQ(timed.out.size(), 6u * kSide * kSide * 3 / 2);
    // Timing that is there stays as it is.
    EXPECT_EQ(StampFrameTiming(stamped, {60, 1}), stamped);
  }
  EXPECT_FALSE(WithFrameTiming(SpsWith(), {0, 1}));
  EXPECT_FALSE(WithFrameTiming(Bytes{0x68, 0xce}, k30));  // Not a parameter set.
}

TEST(SpsTiming, TakesTheRateOfTheUsualSteps) {
  const auto rate = [](std::vector<uint32_t> timestamps) { return ReceivedFrameRate(timestamps); };
  // Milliseconds at 15 a second, then a lost picture and a repeated stamp.
  EXPECT_EQ(rate({0, 6030, 11970, 18000, 24030, 29970, 42030, 42030}), (FrameRate{15, 1}));
  EXPECT_EQ(rate({0xFFFFF000, 0xFFFFF000 + 3000, 1904}), (FrameRate{30, 1}));  // Across the wrap.
  EXPECT_EQ(rate({0, 3003, 6006, 9009}), (FrameRate{30'000, 1001}));
  EXPECT_EQ(rate({0, 2970, 6030, 9000, 11970, 15030, 18000}), (FrameRate{30, 1}));  // In ms.
  EXPECT_EQ(rate({0, 7000, 14000}), (FrameRate{90'000, 7000}));  // 12.86 a second.
  EXPECT_EQ(rate({7, 7, 7}).pictures, 0u);
  EXPECT_EQ(rate({}).pictures, 0u);
}

}  // namespace
}  // namespace nexo::test
