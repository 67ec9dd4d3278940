/*
 * Checks a converter that crops, turns, mirrors, scales and changes the format of a picture in one
 * pass. A converter is first given its source, output, crop and mirroring, then SetInput accepts
 * or refuses the whole of them, and only after that does Convert work on buffers. The tests use
 * numbered pixels for geometry, one flat colour for formats, and single red pixels for byte order.
 */
#include "media/image_matrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace avcore {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;
using enum ImageFormat;

// Empty on failure.
Bytes Convert(ImageMatrix& converter, const Bytes& source) {
  // SetInput comes before output_size and Convert because it is the step that validates the
  // settings made so far.
  if (converter.SetInput() != 0) return {};
  Bytes output(converter.output_size());
  return converter.Convert(source, output) == 0 ? output : Bytes();
}

TEST(ImageMatrix, CropsTheTurnedPictureAndMirrorsIt) {
  Bytes source(8 * 6 * 3 / 2);  // Luma counts the pixels, eight to a row.
  std::iota(source.begin(), source.end(), 0);
  const struct {
    int rotation;
    bool mirror;
    Bytes luma;
  } cases[] = {{0, false, {2, 3, 10, 11}},     {0, true, {3, 2, 11, 10}},
               {90, false, {24, 16, 25, 17}},  {180, false, {45, 44, 37, 36}},
               {270, false, {23, 31, 22, 30}}, {270, true, {31, 23, 30, 22}}};
  for (const auto& c : cases) {
    ImageMatrix converter;
    converter.SetSource(8, 6, kI420);
    converter.SetOutput(2, 2, kI420);
    // The crop is given in the turned picture's coordinates. At 90 degrees the picture is 6 wide
    // and 8 high, and its pixel (2, 0) is row 3, column 0 of the source, which is 24. Mirroring
    // swaps columns within the crop and does not move the crop.
    converter.UpdateCrop(c.rotation, 2, 0, 2, 2);
    converter.SetMirror(c.mirror);
    Bytes output = Convert(converter, source);
    // Keeps the 2 x 2 luma and drops the chroma. A failed conversion leaves four zeros here, which
    // match no case.
    output.resize(4);
    EXPECT_EQ(output, c.luma) << c.rotation;
  }
}

TEST(ImageMatrix, KeepsAColourThroughEveryFormatAtOddAndAlignedSizes) {
  Bytes orange;
  for (int i = 0; i < 16; ++i) orange.insert(orange.end(), {230, 120, 20, 255});
  for (int number = 0; number <= static_cast<int>(kJ444); ++number) {
    for (int alignment : {1, 16}) {
      SCOPED_TRACE(testing::Message() << "format " << number << ", alignment " << alignment);
      ImageMatrix there;
      there.SetSource(4, 4, kRgba);
      there.SetOutput(7, 5, ImageFormat{number}, alignment);
      ImageMatrix back;
      back.SetSource(7, 5, ImageFormat{number}, alignment);
      back.SetOutput(4, 4, kRgba);
      // Turned by 90 degrees, the 7 x 5 picture is 5 x 7, so the crop that covers it has its sides
      // swapped. A flat colour is unchanged by the turn and the scaling, which leaves only the
      // format conversions to cause a difference.
      back.UpdateCrop(90, 0, 0, 5, 7);
      const Bytes result = Convert(back, Convert(there, orange));
      ASSERT_EQ(result.size(), orange.size());
      for (size_t i = 0; i < result.size(); ++i) ASSERT_NEAR(result[i], orange[i], 5) << i;
    }
  }
}

TEST(ImageMatrix, OrdersTheBytesOfEachFormat) {
  const auto red_as = [](ImageFormat format) {
    ImageMatrix converter;
    converter.SetSource(1, 1, kRgba);
    converter.SetOutput(1, 1, format);
    Bytes bytes = Convert(converter, {255, 0, 0, 255});
    for (uint8_t& byte : bytes) byte = byte > 200;  // Red, alpha and V are high.
    return bytes;
  };
  EXPECT_THAT(red_as(kBgr), ElementsAre(0, 0, 1));
  EXPECT_THAT(red_as(kRgb), ElementsAre(1, 0, 0));
  EXPECT_THAT(red_as(kArgb), ElementsAre(1, 1, 0, 0));
  EXPECT_THAT(red_as(kBgra), ElementsAre(0, 0, 1, 1));
  for (ImageFormat u_first : {kI420, kNv12, kI444})
    EXPECT_THAT(red_as(u_first), ElementsAre(0, 0, 1));
  for (ImageFormat v_first : {kYv12, kNv21}) EXPECT_THAT(red_as(v_first), ElementsAre(0, 1, 0));
}

TEST(ImageMatrix, RefusesBadSettingsAndShortBuffers) {
  ImageMatrix converter;
  converter.SetSource(8, 4, kNv12);
  converter.SetOutput(4, 4, kPacked32);
  EXPECT_EQ(converter.SetInput(), -1);
  converter.SetOutput(4, 4, kI420);
  // An 8 x 4 crop does not fit, since the turned source is 4 x 8. A refusal is not final: once the
  // crop is put right, SetInput succeeds on the same converter.
  converter.UpdateCrop(90, 0, 0, 8, 4);
  EXPECT_EQ(converter.SetInput(), -1);
  converter.UpdateCrop(45, 0, 0, 4, 4);
  EXPECT_EQ(converter.SetInput(), -1);
  converter.UpdateCrop(90, 0, 0, 4, 8);
  ASSERT_EQ(converter.SetInput(), 0);

  Bytes source(48);
  Bytes output(24);
  // The 8 x 4 NV12 source needs 32 + 16 = 48 bytes and the 4 x 4 I420 output 16 + 8 = 24, so each
  // span is one byte short.
  EXPECT_EQ(converter.Convert(std::span(source).first(47), output), -1);
  EXPECT_EQ(converter.Convert(source, std::span(output).first(23)), -1);
  EXPECT_EQ(converter.Convert(source, output), 0);
  converter.Reset();
  EXPECT_EQ(converter.Convert(source, output), -1);
}

}  // namespace
}  // namespace avcore
