/*
 * Paints test images from a small table of colours and reads recordings back by running ffmpeg and
 * ffprobe. Decoding goes through a raw file in a temporary directory, whose bytes are then cut
 * into pictures, mean brightness or sound samples. Painting and recognition share the colour
 * table, so a chart that survives encoding is read back as the letters it was painted from. Failed
 * expectations do not stop these functions: they go on with whatever output there is.
 */
#include "e2e/recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <sstream>

#include "support/files.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

// Tight enough to tell BT.601 from BT.709, and video range from full range.
constexpr int kTolerance = 11;

// The order matters: Chart takes the first four entries as its quarters, row by row. Any two
// colours differ by far more than twice kTolerance in some channel, so a pixel matches one name at
// most.
constexpr std::pair<char, Colour> kColours[] = {{'R', {220, 30, 30}},
                                                {'G', {30, 200, 30}},
                                                {'B', {30, 30, 220}},
                                                {'Y', {220, 210, 30}},
                                                {'W', kWhite}};

// Reads three bytes and ignores alpha. Every channel must be near: {225, 38, 25} is 'R', but {232,
// 30, 30} is 12 off in red and gives '?'.
char NameOf(const uint8_t* pixel) {
  for (const auto& [name, colour] : kColours) {
    const auto near = [](int a, int b) { return std::abs(a - b) <= kTolerance; };
    if (std::equal(colour.begin(), colour.end(), pixel, near)) return name;
  }
  return '?';
}

NexoImage Paint(int width, int height, const std::function<Colour(int x, int y)>& colour_at) {
  NexoImage image = {width, height};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto [red, green, blue] = colour_at(x, y);
      image.rgba.insert(image.rgba.end(), {red, green, blue, 255});
    }
  }
  return image;
}

}  // namespace

NexoImage FlatImage(int width, int height, Colour colour) {
  return Paint(width, height, [=](int, int) { return colour; });
}

NexoImage Chart(int width, int height) {
  // Integer division makes each half 0 or 1, and the inner brackets round the row before it is
  // doubled. In a 32x32 chart, x = 20 and y = 5 give 2 * 0 + 1, green; x = 5 and y = 20 give 2 * 1
  // + 0, blue.
  return Paint(width, height,
               [=](int x, int y) { return kColours[2 * (2 * y / height) + 2 * x / width].second; });
}

std::string Quarters(const NexoImage& image, NexoRect area) {
  std::string names;
  for (const float down : {0.25f, 0.75f}) {
    for (const float across : {0.25f, 0.75f}) {
      // `area` is in fractions of the image and must lie inside it. For the whole of a 32x32 image
      // the samples are at 8 and 24, far from the edges where encoding blurs the colours.
      const int x = static_cast<int>((area.x + across * area.width) * image.width);
      const int y = static_cast<int>((area.y + down * area.height) * image.height);
      names += NameOf(&image.rgba.at(4 * (y * image.width + x)));
    }
  }
  return names;
}

std::vector<uint8_t> Convert(const NexoImage& image, const std::vector<std::string>& options,
                             const std::string& path) {
  WriteBytes(path + ".rgba", image.rgba);
  const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
  // Raw video has no header, so its format and size must stand before -i. The caller's options
  // follow the input and so apply to the output.
  std::vector<std::string> arguments = {"-y", "-f", "rawvideo", "-pix_fmt",    "rgba",
                                        "-s", size, "-i",       path + ".rgba"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(path);
  const ProcessResult result = Ffmpeg(arguments);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return ReadBytes(path);
}

std::vector<std::string> Recording::Probe(const std::string& entries,
                                          const std::string& stream) const {
  // Leaves out section marks and field names, so each line is a bare value. ffprobe prints the
  // fields in its own order, not in that of `entries`.
  std::vector<std::string> arguments = {"-show_entries", entries, "-of", "default=nw=1:nk=1",
                                        path_};
  if (!stream.empty()) arguments.insert(arguments.begin(), {"-select_streams", stream});
  const ProcessResult result = Ffprobe(arguments);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> values;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) values.push_back(line);
  return values;
}

std::vector<uint8_t> Recording::Decode(std::vector<std::string> options) const {
  const TempDir dir;
  options.insert(options.begin(), {"-i", path_});
  // The name has no extension to tell ffmpeg the format, so every caller passes -f.
  options.push_back(dir.File("decoded"));
  EXPECT_EQ(Ffmpeg(options).err, "");
  return ReadBytes(dir.File("decoded"));
}

std::vector<uint8_t> Recording::RawVideo(const std::string& pixel_format) const {
  // Passthrough neither repeats nor drops pictures to even out the frame rate, so their number is
  // that of the recording.
  return Decode({"-an", "-fps_mode", "passthrough", "-enc_time_base", "-1", "-sws_flags",
                 "accurate_rnd", "-pix_fmt", pixel_format, "-f", "rawvideo"});
}

std::vector<NexoImage> Recording::Pictures() const {
  const std::vector<std::string> size = Probe("stream=width,height", "v");
  const int width = std::stoi(size.at(0));
  const int height = std::stoi(size.at(1));
  const std::vector<uint8_t> raw = RawVideo("rgba");
  std::vector<NexoImage> pictures;
  const int bytes = 4 * width * height;
  // Compares the distance left, so the iterator never passes the end; an incomplete last picture
  // is dropped.
  for (auto at = raw.begin(); raw.end() - at >= bytes; at += bytes) {
    pictures.push_back({width, height, {at, at + bytes}});
  }
  return pictures;
}

std::vector<uint8_t> Recording::Brightness() const {
  // ffmpeg complains of the bitrate of anything much smaller.
  constexpr int kPixels = 16 * 16;
  // Scaled down by ffmpeg, a picture costs 256 bytes here, whatever its size in the recording.
  const std::vector<uint8_t> thumbnails =
      Decode({"-an", "-fps_mode", "passthrough", "-enc_time_base", "-1", "-s", "16x16", "-pix_fmt",
              "gray", "-f", "rawvideo"});
  std::vector<uint8_t> means;
  for (auto at = thumbnails.begin(); thumbnails.end() - at >= kPixels; at += kPixels) {
    means.push_back(static_cast<uint8_t>(std::accumulate(at, at + kPixels, 0) / kPixels));
  }
  return means;
}

std::string Recording::Story(const std::function<std::string(const NexoImage&)>& describe) const {
  std::string story;
  std::string last;
  for (const NexoImage& picture : Pictures()) {
    const std::string scene = describe(picture);
    // A scene with '?' does not become `last`, so "RGBY", "RG?Y", "RGBY" still tells only one
    // "RGBY".
    if (scene == last || scene.find('?') != std::string::npos) continue;
    story += (story.empty() ? "" : " ") + scene;
    last = scene;
  }
  return story;
}

std::vector<int16_t> Recording::Sound() const {
  const std::vector<uint8_t> bytes =
      Decode({"-vn", "-ac", "1", "-ar", std::to_string(kSampleRate), "-f", "s16le"});
  // Rounds down, so an odd last byte is ignored. The bytes are copied as they are, which takes a
  // little-endian machine.
  std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
  std::copy_n(bytes.begin(), samples.size() * sizeof(int16_t),
              reinterpret_cast<uint8_t*>(samples.data()));
  return samples;
}

}  // namespace nexo::test
