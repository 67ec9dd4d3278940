/*
 * Makes clips, encodes them and judges the streams with ffmpeg as the independent decoder.
 * Synthetic scenes are pure functions of position, time and plane, so a clip is the same in every
 * run; real clips are cropped from a file. Encode feeds a clip to the encoder picture by picture
 * and gathers the bytes by picture, by layer and as one stream, along with the encoder's own
 * reconstruction. DecodesTo then compares that reconstruction with the decoder's output byte for
 * byte, while LumaPsnr measures it against the source.
 */
#include "h264/encoder/stream_harness.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>

#include "platform/y4m_reader.h"
#include "support/files.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

// The arithmetic is unsigned and wraps, so negative arguments are fine and results are the same on
// every platform.
uint32_t Hash(int a, int b, int c) {
  uint32_t h = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
  h = (h ^ h >> 15) * 0x2C1B3C6Du;
  h = (h ^ h >> 12) * 0x297A2D39u;
  return h ^ h >> 15;
}

// Random values on a grid of `cell` quarter samples, blended in between.
int SmoothNoise(int x, int y, int cell, int seed) {
  // Division and remainder round towards zero in C++, which would mirror the grid around 0. The
  // offset keeps scrolled coordinates positive, as long as they stay above -65'536.
  constexpr int kOrigin = 1 << 16;
  x += kOrigin;
  y += kOrigin;
  const auto row = [&](int dy) {
    const auto at = [&](int dx) -> int { return Hash(x / cell + dx, y / cell + dy, seed) & 255; };
    return at(0) * (cell - x % cell) + at(1) * (x % cell);
  };
  // The four corner weights sum to cell * cell, so the result stays within 0 to 255.
  return (row(0) * (cell - y % cell) + row(1) * (y % cell)) / (cell * cell);
}

// At a position in quarter samples.
int Texture(int x, int y, int plane) {
  // The coarse grid carries three quarters of the amplitude and the fine one a quarter. A
  // different seed keeps the two unrelated.
  return (3 * SmoothNoise(x, y, 90, plane) + SmoothNoise(x, y, 18, plane + 3)) / 4;
}

int Text(int x, int y, int plane, int seed) {
  if (plane > 0) return (y / 48) % 3 == 0 ? 100 + 20 * plane : 128;
  // A glyph cell is 8x12 with 6x9 samples of drawing; the rest is background. There are only 24
  // glyphs, drawn from their number alone, so identical shapes recur all over the picture.
  const bool between_glyphs = x % 8 > 5 || y % 12 > 8;
  const int glyph = Hash(x / 8, y / 12, seed) % 24;
  return between_glyphs || Hash(glyph, x % 8, y % 12) % 5 > 1 ? 235 : 20;
}

int MixedSample(int x, int y, int t, int plane) {
  // Regions of 32x32 are drawn anew every four pictures. About a quarter become still texture with
  // fresh noise in each picture, the others a patchwork of moving tiles.
  const uint32_t region = Hash(x / 32, y / 32, t / 4);
  if (region % 4 == 0) {
    const int strength = 2 << (Hash(x / 8, y / 8, t) % 8);
    // Some tiles have noise in only a few samples, for long runs between levels.
    const bool quiet = (region & 16) != 0 && Hash(x, y, t) % 6 != 0;
    // The subtraction is unsigned and wraps, and the conversion to int restores the sign: 1 - 4
    // becomes -3. The noise thus runs from -strength / 2 to strength / 2 - 1.
    const int noise = quiet ? 0 : Hash(x, y, 3 * t + plane) % strength - strength / 2;
    return std::clamp(Texture(4 * x, 4 * y, plane) + noise, 0, 255);
  }
  // The remainder binds tighter than the shift, so tiles are 4, 8 or 16 samples wide and high,
  // independently. Each has its own steady motion of up to 7 quarter samples per picture, which
  // rewards small partitions.
  const uint32_t tile = Hash(x / (4 << (region >> 8) % 3), y / (4 << (region >> 12) % 3), 7);
  const int dx = static_cast<int>(tile % 15) - 7;
  const int dy = static_cast<int>(tile / 15 % 15) - 7;
  return SmoothNoise(4 * x + dx * t, 4 * y + dy * t, 20, plane);
}

// `x` and `y` count luma samples in every plane.
int SceneSample(Scene scene, int x, int y, int t, int plane) {
  switch (scene) {
    case Scene::kPan:
      // The motion is 3.25 samples across and 1.5 down the picture per step, so fractional vectors
      // are needed.
      return Texture(4 * x + 13 * t, 4 * y - 6 * t, plane);
    case Scene::kMovingObject: {
      const int u = x - 5 * t;
      const int v = y - 3 * t - 8;
      const bool inside = u >= 0 && u < 40 && v >= 0 && v < 28;
      // The object's texture is twice as fine as the background and uses seeds from 8 on, clear of
      // the 0 to 5 behind it.
      return inside ? Texture(8 * u, 8 * v, plane + 8) : Texture(4 * x, 4 * y, plane);
    }
    case Scene::kScrollingText: {
      // From picture 2 on, a 48x36 window jumps between six places, too far for a small search.
      // The text behind it scrolls up by one 12-row line per picture from picture 4.
      const int u = x - 42 * (t % 3) - 6;
      const int v = y - 22 * (t % 2) - 10;
      if (t >= 2 && u >= 0 && u < 48 && v >= 0 && v < 36) return Text(u, v, plane, 1);
      return Text(x, y + 12 * std::max(t - 3, 0), plane, 0);
    }
    case Scene::kMixed:
      return MixedSample(x, y, t, plane);
    case Scene::kBlackAndWhite:
      return SmoothNoise(4 * x + 5 * t, 4 * y + 3 * t, 7, plane) > 128 ? 255 : 0;
  }
  return 0;
}

// Writes planar 4:2:0, with chroma sampled at even luma positions. Width and height must be even,
// or the planes won't match the strides and offsets that Clip::Picture derives from them.
template <typename Sample>
Bytes MakeFrame(int width, int height, Sample sample) {
  Bytes frame;
  frame.reserve(width * height * 3 / 2);
  for (int plane = 0; plane < 3; ++plane) {
    const int step = plane == 0 ? 1 : 2;
    for (int y = 0; y < height; y += step) {
      for (int x = 0; x < width; x += step) frame.push_back(sample(x, y, plane));
    }
  }
  return frame;
}

void Append(Bytes& to, std::span<const uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

void CollectOutput(const h264::FrameBsInfo& output, EncodedClip& encoded) {
  // An entry is added even when the encoder put out no layers, so entries stay aligned with the
  // source pictures.
  EncodedPicture& picture = encoded.pictures.emplace_back();
  picture.type = output.eFrameType;
  picture.poc = output.iPicPoc;
  picture.ref_poc = output.iRefPicPoc;
  for (const h264::LayerBsInfo& layer : std::span(output.sLayerInfo).first(output.iLayerNum)) {
    const std::span lengths(layer.pNalLengthInByte, layer.iNalCount);
    const std::span bytes(layer.pPayload, std::accumulate(lengths.begin(), lengths.end(), 0));
    Append(picture.bytes, bytes);
    Append(encoded.layer_streams[layer.uiSpatialId], bytes);
    // Parameter sets and other non-video layers belong in the streams but aren't slices, so they
    // don't count in the slice sizes.
    if (layer.uiLayerType != h264::kVideoLayer) continue;
    picture.temporal_id = layer.uiTemporalId;
    picture.slice_sizes.insert(picture.slice_sizes.end(), lengths.begin(), lengths.end());
  }
  Append(encoded.stream, picture.bytes);
}

}  // namespace

// The planes point into the clip's own frame, so the clip must outlive the picture. The time is
// multiplied before it is divided, which keeps rounding from building up: at 30 a second picture 4
// would fall at 133 ms, not at 4 * 33 = 132.
h264::SourcePicture Clip::Picture(int index) const {
  const uint8_t* luma = frames[index].data();
  const int area = width * height;
  return {.iStride = {width, width / 2, width / 2},
          .pPlane = {luma, luma + area, luma + area * 5 / 4},
          .iPicWidth = width,
          .iPicHeight = height,
          .uiTimeStamp = index * 1000 / kFrameRate};
}

Clip MakeClip(Scene scene, int width, int height, int frames) {
  Clip clip = {width, height};
  for (int t = 0; t < frames; ++t) {
    clip.frames.push_back(MakeFrame(width, height, [&](int x, int y, int plane) {
      return SceneSample(scene, x, y, t, plane);
    }));
  }
  return clip;
}

// Takes the crop from the middle, so it must not be larger than the file's pictures. The reader
// runs forward, so the pictures before `first` are read and dropped.
Clip RealClip(int width, int height, int frames, int first) {
  Clip clip = {width, height};
  platform::Y4mReader reader;
  EXPECT_TRUE(reader.Open(RealClipPath())) << reader.error();
  const int area = reader.width() * reader.height();
  const int left = (reader.width() - width) / 2;
  const int top = (reader.height() - height) / 2;
  Bytes whole(reader.frame_bytes());
  for (int t = 0; t < first + frames; ++t) {
    EXPECT_EQ(reader.ReadFrame(whole), platform::Y4mReader::ReadResult::kFrame);
    if (t < first) continue;
    clip.frames.push_back(MakeFrame(width, height, [&](int x, int y, int plane) {
      if (plane == 0) return whole[(top + y) * reader.width() + left + x];
      // Chroma planes start at area and at area * 5 / 4, and their rows and columns are half the
      // luma ones.
      return whole[area * (3 + plane) / 4 + (top + y) / 2 * (reader.width() / 2) + (left + x) / 2];
    }));
  }
  return clip;
}

h264::SvcEncodeParamExt FixedQpParams(const Clip& clip, int qp) {
  h264::SvcEncodeParamExt param = BitrateParams(clip, 1'000'000);
  param.iRCMode = h264::RC_DISABLED_MODE;
  for (h264::SvcSpatialLayerParam& layer : param.sSpatialLayers) layer.iDLayerQp = qp;
  return param;
}

h264::SvcEncodeParamExt BitrateParams(const Clip& clip, int bits_per_second) {
  h264::SvcEncodeParamExt param;
  param.iPicWidth = clip.width;
  param.iPicHeight = clip.height;
  param.fMaxFrameRate = Clip::kFrameRate;
  for (h264::SvcSpatialLayerParam& layer : param.sSpatialLayers)
    layer.fFrameRate = Clip::kFrameRate;
  param.iRCMode = h264::RC_BITRATE_MODE;
  param.iTargetBitrate = bits_per_second;
  param.bBalanceSliceLoad = false;
  return param;
}

EncodedClip Encode(const Clip& clip, h264::SvcEncodeParamExt param, const EncodeOptions& options) {
  EncodedClip encoded;
  // Declared before the encoder and so destroyed after it, which keeps the directory in place
  // while the encoder still exists.
  const TempDir directory;
  const auto recon_file = [&](int layer) { return directory.File(std::to_string(layer) + ".yuv"); };
  const auto encoder = h264::MakeSvcEncoder();
  const int errors_only = 1;
  encoder->SetOption(h264::ENCODER_OPTION_LOG_LEVEL, &errors_only);
  param.bReconDumpOn = options.keep_recon;
  // On failure the test is marked as failed and the caller gets an empty clip, which DecodesTo
  // then rejects as having nothing reconstructed.
  if (const int result = encoder->InitializeExt(&param); result != h264::cmResultOk) {
    ADD_FAILURE() << "InitializeExt gave " << result;
    return encoded;
  }

  for (int index = 0; index < std::ssize(clip.frames); ++index) {
    if (options.before_picture) options.before_picture(*encoder, index);
    // An option may have rebuilt the encoder, which then starts its files anew under their default
    // names. So the files are named, collected and emptied for every picture.
    const int layers = options.keep_recon ? h264::kMaxSpatialLayers : 0;
    for (int layer = 0; layer < layers; ++layer) {
      const std::string path = recon_file(layer);
      const h264::DumpFileRequest request = {layer, path.c_str()};
      encoder->SetOption(h264::ENCODER_OPTION_RECON_DUMP_FILE, &request);
    }
    const h264::SourcePicture picture = clip.Picture(index);
    h264::FrameBsInfo output;
    if (const int result = encoder->EncodeFrame(&picture, &output); result != h264::cmResultOk) {
      ADD_FAILURE() << "EncodeFrame gave " << result << " for picture " << index;
      break;
    }
    CollectOutput(output, encoded);
    for (int layer = 0; layer < layers; ++layer) {
      // Every possible layer was given a name, but a layer that isn't encoded leaves no file.
      if (!std::filesystem::exists(recon_file(layer))) continue;
      Append(encoded.recon[layer], ReadBytes(recon_file(layer)));
      std::filesystem::resize_file(recon_file(layer), 0);
    }
  }
  return encoded;
}

Bytes Decode(std::span<const uint8_t> stream) {
  const TempDir directory;
  WriteBytes(directory.File("in.h264"), stream);
  // One thread and "explode" make ffmpeg stop at errors instead of concealing them. Passthrough
  // keeps it from repeating or dropping pictures to fit a frame rate, and without autoscale a
  // change of size in the stream reaches the output unscaled. Any message on stderr counts as a
  // failure, even if the exit code is 0.
  const ProcessResult result =
      Ffmpeg({"-threads", "1", "-err_detect", "explode", "-flags", "unaligned", "-f", "h264", "-i",
              directory.File("in.h264"), "-fps_mode", "passthrough", "-autoscale", "0", "-f",
              "rawvideo", directory.File("out.yuv")});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  return ReadBytes(directory.File("out.yuv"));
}

testing::AssertionResult DecodesTo(std::span<const uint8_t> stream, std::span<const uint8_t> recon,
                                   int width, int height) {
  if (recon.empty()) return testing::AssertionFailure() << "nothing was reconstructed";
  const Bytes decoded = Decode(stream);
  // The search stops at the end of the shorter range. Both iterators at their ends mean equality;
  // one alone means that one output is a prefix of the other, and then no sample can be named.
  const auto [ours, theirs] = std::ranges::mismatch(recon, decoded);
  if (ours == recon.end() && theirs == decoded.end()) return testing::AssertionSuccess();
  if (ours == recon.end() || theirs == decoded.end()) {
    return testing::AssertionFailure()
           << decoded.size() << " bytes decoded, " << recon.size() << " reconstructed";
  }

  const int area = width * height;
  const auto position = ours - recon.begin();
  // Turns the byte position into picture, plane and coordinates in that plane's own samples. For
  // 16x16 pictures, byte 700 is in picture 1 at offset 316, which is plane 1 at offset 60,
  // reported as 4,7.
  int offset = position % (area * 3 / 2);
  const int plane = offset < area ? 0 : offset < area * 5 / 4 ? 1 : 2;
  if (plane > 0) offset -= area * (3 + plane) / 4;
  const int stride = plane == 0 ? width : width / 2;
  return testing::AssertionFailure()
         << "picture " << position / (area * 3 / 2) << ", plane " << plane << ", at "
         << offset % stride << "," << offset / stride << ": decoded " << int{*theirs}
         << ", reconstructed " << int{*ours};
}

double LumaPsnr(const Clip& clip, std::span<const uint8_t> recon) {
  const size_t area = clip.width * clip.height;
  // A reconstruction with missing or extra pictures can't be paired with the sources and scores 0,
  // below any sensible threshold.
  if (recon.size() != clip.frames.size() * area * 3 / 2) return 0;
  double error = 0;
  for (const Bytes& frame : clip.frames) {
    for (size_t i = 0; i < area; ++i) error += (frame[i] - recon[i]) * (frame[i] - recon[i]);
    recon = recon.subspan(frame.size());
  }
  // The error is averaged over the whole clip before the logarithm, so one bad picture weighs more
  // than it would in a mean of PSNRs. Identical luma divides by zero and gives infinity.
  return 10 * std::log10(255.0 * 255.0 * area * clip.frames.size() / error);
}

}  // namespace nexo::test
