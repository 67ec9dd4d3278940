// Pictures and sound on their way between the application and the pusher. What a record points to
// is copied during the call, with the one exception of `NexoPixelBuffer`.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace nexo {

// YUV is BT.601. Packed formats are named by the order of their bytes. The top row comes first.
enum class NexoPixelFormat { kBgra = 3, kRgba = 4, kI420 = 5, kNv21 = 7, kNv12 = 8 };

// A part of the pushed picture, in fractions of its width and height, from its top left corner.
// Each number lies from -4 to 4: a part may reach past the picture, but not four pictures away.
struct NexoRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;  // 0 follows from the width. Content of another shape is cropped.
};

// A still picture.
struct NexoImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba = {};  // Rows without padding; alpha is not premultiplied.
};

// A raw picture in the format that was declared for its stream. Both sides are even, and luma runs
// from 16 to 235.
struct NexoVideoFrame {
  std::span<const uint8_t> data;  // The planes, one behind the other.
  int width = 0;
  int height = 0;
  // Bytes in a row of the first plane; 0 for no padding. The chroma planes of I420 have half of it.
  int stride = 0;
  int rotation = 0;   // Degrees clockwise that make it upright: 0, 90, 180 or 270.
  int64_t ptsUs = 0;  // On any steady clock; 0 means now.
};

// A raw picture that is lent rather than copied: BGRA, or NV12 whose luma runs from 0 to 255. Each
// side is at least 2 pixels.
struct NexoPixelBuffer {
  struct Plane {
    const uint8_t* data = nullptr;
    int stride = 0;  // Bytes.
  };

  NexoPixelFormat format = NexoPixelFormat::kBgra;
  std::array<Plane, 2> planes = {};
  int width = 0;
  int height = 0;
  int rotation = 0;
  int64_t ptsUs = 0;
  // Called exactly once, on any thread, when the planes may be reused; also if the picture is
  // refused. It must not call the pusher.
  std::function<void()> release = {};
};

// One H.264 picture as NAL units, each behind a 4-byte big-endian length. A key frame starts with
// its SPS and PPS. Bytes of another shape, and units that hold no slice, are refused.
struct NexoEncodedVideoFrame {
  std::span<const uint8_t> data;
  bool keyFrame = false;
  int width = 0;
  int height = 0;
  // On the clock of `NexoLiveBase::nowMicros`, which the sound is stamped with.
  int64_t ptsUs = 0;  // 0 means now.
  int64_t dtsUs = 0;  // 0 means `ptsUs`.
};

// Interleaved samples. Feed them as they fall due: the mixer takes 10 ms at a time by the clock,
// and holds 8192 samples per channel for each stream, at its own rate. A block larger than that,
// or one that finds the queue before the mixer full, is refused; one that finds the mixer's
// buffer too full to take it whole is dropped.
struct NexoAudioFrame {
  std::span<const int16_t> samples;
  int sampleRate = 0;
  int channels = 1;  // 1 or 2.
};

// A block from the microphone. What a delegate writes into it is what is pushed.
struct NexoLivePusherAudioDataSample {
  std::span<int16_t> samples;  // Interleaved.
  int sampleRate = 0;
  int channels = 0;
};

// A further video stream, drawn over the main picture.
struct NexoMixVideoStream {
  NexoPixelFormat format = NexoPixelFormat::kI420;
  int width = 0;  // Of its frames.
  int height = 0;
  NexoRect rect = {};  // The height always follows from the width.
};

// A further audio stream, mixed into the sound.
struct NexoMixAudioStream {
  int sampleRate = 0;
  int channels = 1;
};

}  // namespace nexo
