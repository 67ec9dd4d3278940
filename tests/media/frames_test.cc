/*
 * Exercises the media containers for plane layout, size limits and ownership. Plane offsets are
 * checked against sizes worked out by hand, and sharing is observed through use counts and
 * unchanged memory addresses. Refused calls are checked for leaving the object as it was.
 */
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "media/audio_frame.h"
#include "media/encoded_video_frame.h"
#include "media/video_frame.h"

namespace avbase {
namespace {

using platform::PixelBuffer;
using platform::PixelBufferRef;
using platform::PixelFormat;

TEST(PixelBuffer, PlanesOfAnOddSizeAreAlignedAndDoNotOverlap) {
  for (const PixelFormat format :
       {PixelFormat::kBgra, PixelFormat::kNv12FullRange, PixelFormat::kI420}) {
    const PixelBufferRef buffer = PixelBuffer::Create(format, 65, 3);
    for (int plane = 0; plane < buffer->plane_count(); ++plane) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data(plane)) % 64, 0u);
      EXPECT_GE(buffer->stride(plane), buffer->RowBytes(plane));
      // An odd height rounds up for the subsampled planes: 3 rows of luma need 2 of chroma.
      EXPECT_EQ(buffer->RowCount(plane), plane == 0 ? 3 : 2);
      std::fill_n(buffer->data(plane), buffer->stride(plane) * buffer->RowCount(plane), plane);
    }
    // A separate pass after all planes are filled: if a later plane overlapped the end of an
    // earlier one, its number would be found there.
    for (int plane = 0; plane < buffer->plane_count(); ++plane) {
      EXPECT_EQ(buffer->data(plane)[buffer->stride(plane) * buffer->RowCount(plane) - 1], plane);
    }
  }
  EXPECT_EQ(PixelBuffer::Create(PixelFormat::kBgra, 0, 3), nullptr);
  uint8_t pixels[8];
  // Two BGRA pixels take 8 bytes, so a stride of 7 cannot hold a row.
  const PixelBuffer::Plane narrow[] = {{pixels, 7}};
  EXPECT_EQ(PixelBuffer::Wrap(PixelFormat::kBgra, 2, 1, narrow, nullptr), nullptr);
}

TEST(PixelBufferPool, RefusesAtItsThresholdAndRecyclesAndMayGoFirst) {
  auto pool = platform::PixelBufferPool::Create(PixelFormat::kBgra, 4, 4, 1, 2);
  PixelBufferRef first = pool->Acquire();
  const PixelBufferRef second = pool->Acquire();
  // Two buffers are out, which is the limit given as the last argument to Create.
  EXPECT_EQ(pool->Acquire(), nullptr);
  const uint8_t* const memory = first->data();
  first.reset();
  // The returned buffer's memory is handed out again, not newly allocated.
  EXPECT_EQ(pool->Acquire()->data(), memory);
  // A buffer still held must outlive its pool and stay writable.
  pool.reset();
  second->data()[0] = 1;
}

TEST(VideoFrame, FindsItsPlanesFromItsStrides) {
  VideoFrame padded(nullptr, 64, {.strides = {8, 4, 4}}, 6, 5, PixelType::kI420);
  padded.ReplaceData(AllocateBytes(64));
  // Luma takes 8 * 5 = 40 bytes. Five rows need 3 chroma rows, 4 * 3 = 12 bytes per plane, which
  // fills the 64 exactly.
  EXPECT_EQ(padded.DataU(), padded.Data() + 40);
  EXPECT_EQ(padded.DataV(), padded.DataU() + 12);

  VideoFrame packed(AllocateBytes(27), 27, 5, 3, PixelType::kI420);
  // Without given strides the planes are packed: 5 * 3 = 15 bytes of luma, then 3 * 2 = 6 of U, so
  // V starts at 21.
  EXPECT_EQ(packed.DataV(), packed.Data() + 21);
  packed.SetData(AllocateBytes(27), PixelType::kNv12);
  EXPECT_EQ(packed.DataU(), packed.Data() + 15);
  EXPECT_EQ(packed.DataV(), nullptr);
  // NV12 interleaves U and V in one plane, so a row holds 2 * 3 bytes and there is no separate V
  // pointer.
  EXPECT_EQ(packed.strides()[1], 6);
}

TEST(VideoFrame, HoldsAPixelBufferExactlyWhileItIsOfThatType) {
  const PixelBufferRef buffer = PixelBuffer::Create(PixelFormat::kBgra, 2, 2);
  {
    VideoFrame frame(AllocateBytes(6), 6, 2, 2, PixelType::kI420);
    // Ignored because the frame holds I420 bytes; the use count stays at 1. SetData below does
    // switch the type and takes a reference.
    frame.SetPixelBuffer(buffer);
    EXPECT_EQ(buffer.use_count(), 1);
    frame.SetData(buffer);
    EXPECT_EQ(frame.PixelBuffer(), buffer);
    EXPECT_EQ(frame.DataY(), nullptr);
    frame.ReplaceData(nullptr);
    EXPECT_EQ(frame.type(), PixelType::kNone);
    EXPECT_EQ(buffer.use_count(), 1);
    // Held again so that the check after the scope sees the destructor release it.
    frame.SetData(buffer);
  }
  EXPECT_EQ(buffer.use_count(), 1);
}

TEST(VideoColorSpace, KeepsItsValueWhenACodeIsRefused) {
  VideoColorSpace space;
  // Each call returns false, so the || chain runs all three before the value is compared.
  EXPECT_FALSE(space.SetMatrixFromCode(3) || space.SetMatrixFromCode(15) ||
               space.SetRangeFromCode(4));
  EXPECT_EQ(space, VideoColorSpace());
  EXPECT_TRUE(space.SetMatrixFromCode(14) && space.SetRangeFromCode(2));
  EXPECT_EQ(space.Matrix(), 14);
}

TEST(MediaFrames, TakeOverStorageAndShareItByReference) {
  MallocBytes storage = AllocateBytes(8);
  const uint8_t* const memory = storage.get();
  AudioFrame audio(std::move(storage), 8, {.channels = 2, .samples_per_channel = 2});
  EXPECT_EQ(audio.data(), memory);
  // The storage has 8 bytes (2 channels * 2 samples * 2 bytes), so 9 is refused. The 4 bytes set
  // next are 2 samples.
  EXPECT_FALSE(audio.SetSize(9));
  EXPECT_TRUE(audio.SetSize(4));
  EXPECT_EQ(audio.samples().size(), 2u);

  const EncodedVideoFrame key(nullptr, 0, {.frame_type = EncodedFrameType::kKeyFrame, .pts_us = 5});
  // The clone takes the key frame flag and timestamp from the source but carries its own payload.
  const auto clone =
      EncodedVideoFrame::CloneWithPayload(key, DuplicateBytes(rtc::AsBytes("nal")), 3);
  EXPECT_TRUE(clone->IsKeyFrame());
  EXPECT_EQ(clone->info().pts_us, 5);
  EXPECT_EQ(rtc::AsText(clone->bytes()), "nal");
}

}  // namespace
}  // namespace avbase
