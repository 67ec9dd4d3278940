/*
 * Checks that a video frame works out its plane sizes, plane pointers and length from its format,
 * height and strides, and that its memory holds the rows of an odd height.
 */
#include "media/pipeline_video_frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace wend {
namespace {

using avcore::ImageFormat;

TEST(PipelineVideoFrame, DerivesItsPlanesFromFormatAndStrides) {
  const struct {
    ImageFormat format;
    int height;
    avcore::PlaneStrides strides;
    avcore::PlaneSizes sizes;
  } cases[] = {
      {ImageFormat::kI420, 360, {640, 320, 320}, {230400, 57600, 57600}},
      {ImageFormat::kI420, 361, {640, 320, 320}, {231040, 57760, 57760}},
      {ImageFormat::kNv12, 360, {640, 640, 640}, {230400, 115200}},
      {ImageFormat::kI444, 360, {640, 640, 640}, {230400, 230400, 230400}},
      {ImageFormat::kRgba, 360, {2560}, {921600}},
      {ImageFormat::kTexture2d, 360, {640}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const VideoFrame frame(640, c.height, c.strides, c.format, 0);
    EXPECT_EQ(frame.plane_sizes(), c.sizes);
    int offset = 0;
    // The planes lie end to end, so the offset grows by each size in turn; a plane of size zero
    // must give a null pointer, as the texture's all do.
    for (int plane = 0; plane < avcore::kMaxPlanes; offset += c.sizes[plane++]) {
      EXPECT_EQ(frame.plane(plane), c.sizes[plane] ? frame.data() + offset : nullptr);
    }
    EXPECT_EQ(frame.length(), offset);
  }
}

// The address sanitizer gives the verdict.
TEST(PipelineVideoFrame, HasRoomForTheLastChromaRowOfAnOddHeight) {
  const VideoFrame frame(640, 361, {640, 320, 320}, ImageFormat::kI420, 0);
  // An odd height of 361 has 181 chroma rows. The last plane starts at 231040 + 57760 = 288800, so
  // this write ends at 346720, 160 bytes beyond length(): the allocation has to be larger than
  // length().
  std::memset(frame.plane(2), 128, 320 * 181);
  EXPECT_EQ(frame.plane(2)[320 * 181 - 1], 128);
}

}  // namespace
}  // namespace wend
