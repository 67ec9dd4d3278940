#include "api/media_conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/yuv_range.h"

namespace nexo::api {
namespace {

// An application's I420 picture, its rows padded or not, reaches the renderer packed and in full
// range, and the encoder packed as it came.
TEST(CopyVideoFrame, PacksI420AndExpandsItForTheRendererAlone) {
  constexpr int kWidth = 6;
  constexpr int kHeight = 4;
  constexpr int kLuma = kWidth * kHeight;
  for (const int stride : {0, kWidth, 10}) {
    SCOPED_TRACE(stride);
    const int row = stride == 0 ? kWidth : stride;
    // Each plane's samples run 0, 1, 2... in the picture and 200 in the padding.
    std::vector<uint8_t> given(static_cast<size_t>(row) * kHeight * 3 / 2, 200);
    std::vector<uint8_t> packed;
    const struct {
      int offset, width, height, stride;
    } planes[] = {{0, kWidth, kHeight, row},
                  {row * kHeight, kWidth / 2, kHeight / 2, row / 2},
                  {row * kHeight * 5 / 4, kWidth / 2, kHeight / 2, row / 2}};
    for (const auto& plane : planes) {
      for (int y = 0; y < plane.height; ++y) {
        for (int x = 0; x < plane.width; ++x) {
          const auto sample = static_cast<uint8_t>(16 + 9 * (packed.size() % 25));
          given[plane.offset + y * plane.stride + x] = sample;
          packed.push_back(sample);
        }
      }
    }
    std::vector<uint8_t> expanded = packed;
    platform::ExpandToFullRange(std::span(expanded).first(kLuma),
                                std::span(expanded).subspan(kLuma));

    const NexoVideoFrame frame = {given, kWidth, kHeight, stride};
    for (const auto& [reader, expected] :
         {std::pair{Reader::kRenderer, expanded}, std::pair{Reader::kEncoder, packed}}) {
      const auto copy = CopyVideoFrame(frame, NexoPixelFormat::kI420, 0, reader);
      ASSERT_EQ(copy->size, kLuma * 3 / 2);
      EXPECT_EQ(copy->stride, kWidth);
      EXPECT_EQ(std::vector<uint8_t>(copy->data.get(), copy->data.get() + copy->size), expected);
    }
  }
}

}  // namespace
}  // namespace nexo::api
