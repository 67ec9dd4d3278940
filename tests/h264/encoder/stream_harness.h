// Clips to encode, a run of the whole encoder over one, and ffmpeg as the judge of the result.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "h264/encoder/svc_encoder.h"

namespace nexo::test {

using Bytes = std::vector<uint8_t>;

// I420 pictures of even size, without padding.
struct Clip {
  static constexpr int kFrameRate = 20;

  int width = 0;
  int height = 0;
  std::vector<Bytes> frames;

  h264::SourcePicture Picture(int index) const;
};

enum class Scene {
  kPan,            // a smooth texture that drifts by fractions of a sample
  kMovingObject,   // a patch that crosses still ground
  kScrollingText,  // a screen: still at first, then scrolled, with a window that jumps about
  kMixed,          // small tiles that move apart, beside noise of every strength
  kBlackAndWhite,  // a moving pattern of only 0 and 255
};

Clip MakeClip(Scene scene, int width, int height, int frames);
// The middle of the real footage, from picture `first` on.
Clip RealClip(int width, int height, int frames, int first = 0);

// The encoder's defaults for the clip, at a fixed QP. Repeatable: no load balancing.
h264::SvcEncodeParamExt FixedQpParams(const Clip& clip, int qp = 26);
// The same under RC_BITRATE_MODE.
h264::SvcEncodeParamExt BitrateParams(const Clip& clip, int bits_per_second);

// What one call produced.
struct EncodedPicture {
  h264::FrameType type = h264::videoFrameTypeNone;
  int temporal_id = 0;
  int poc = 0;
  int ref_poc = -1;  // -1 without a reference.
  Bytes bytes;
  std::vector<int> slice_sizes;  // of the video layers' NAL units
};

struct EncodedClip {
  std::vector<EncodedPicture> pictures;
  Bytes stream;
  // By spatial layer: its units alone, which simulcast can decode, and its reconstruction.
  std::array<Bytes, h264::kMaxSpatialLayers> layer_streams;
  std::array<Bytes, h264::kMaxSpatialLayers> recon;
};

struct EncodeOptions {
  bool keep_recon = true;
  std::function<void(h264::ISVCEncoder&, int picture)> before_picture;
};

// Any call that fails is a test failure, and ends the run.
EncodedClip Encode(const Clip& clip, h264::SvcEncodeParamExt param,
                   const EncodeOptions& options = {});

// Every picture in the stream as I420. Any message from ffmpeg is a test failure.
Bytes Decode(std::span<const uint8_t> stream);

// Whether ffmpeg makes exactly `recon` of the stream; the size only serves to say where not.
testing::AssertionResult DecodesTo(std::span<const uint8_t> stream, std::span<const uint8_t> recon,
                                   int width, int height);
inline testing::AssertionResult DecodesExactly(const Clip& clip, const EncodedClip& encoded) {
  return DecodesTo(encoded.stream, encoded.recon[0], clip.width, clip.height);
}

// Over all pictures, none of which may have been skipped.
double LumaPsnr(const Clip& clip, std::span<const uint8_t> recon);

}  // namespace nexo::test
