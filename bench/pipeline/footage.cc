/*
 * Has ffmpeg scale the first 60 pictures of the test clip, into memory as raw frames or into a Y4M
 * file; a picture in memory is found by its offset.
 */
#include "footage.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "support/tools.h"

namespace nexo::bench {
namespace {

constexpr int kPictures = 60;

std::string Scale(int width, int height, int fps, const std::string& format,
                  const std::string& output) {
  // The rate stands before the input, so it retimes the clip's pictures and none is left out or
  // doubled.
  test::ProcessResult result =
      test::Ffmpeg({"-r", std::to_string(fps), "-i", test::RealClipPath(), "-frames:v",
                    std::to_string(kPictures), "-s",
                    std::to_string(width) + "x" + std::to_string(height), "-f", format, output});
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  return std::move(result.out);
}

}  // namespace

Footage::Footage(int width, int height)
    : width_(width), height_(height), pictures_(Scale(width, height, 1, "rawvideo", "-")) {}

std::span<const uint8_t> Footage::Picture(int index) const {
  // The end pictures are not repeated at the turns: index 59 gives picture 59, 60 gives 58 and 118
  // gives 0 again.
  constexpr int kPeriod = 2 * (kPictures - 1);
  const int position = std::min(index % kPeriod, kPeriod - index % kPeriod);
  const size_t size = pictures_.size() / kPictures;
  return {reinterpret_cast<const uint8_t*>(pictures_.data()) + position * size, size};
}

void WriteCameraFile(int width, int height, int fps, const std::string& path) {
  Scale(width, height, fps, "yuv4mpegpipe", path);
}

}  // namespace nexo::bench
