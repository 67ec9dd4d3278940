// What ffmpeg finds in a recording, and test pictures to look for in it.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nexo/media.h"

namespace nexo::test {

using Colour = std::array<uint8_t, 3>;

inline constexpr Colour kWhite = {235, 235, 235};

NexoImage FlatImage(int width, int height, Colour colour);
// Four flat quarters: red and green above blue and yellow.
NexoImage Chart(int width, int height);
// The colours in the middle of the four quarters of `area`, row by row: "RGBY" for an upright
// chart, 'W' for white and '?' for anything else.
std::string Quarters(const NexoImage& image, NexoRect area = {0, 0, 1, 1});

// The image as ffmpeg writes it to `path`, with these output options.
std::vector<uint8_t> Convert(const NexoImage& image, const std::vector<std::string>& options,
                             const std::string& path);

// Reading it fails the test if ffmpeg has any complaint.
class Recording {
 public:
  static constexpr int kSampleRate = 16000;

  explicit Recording(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // ffprobe's values of these fields, a line for each: `Probe("stream=codec_name")`.
  std::vector<std::string> Probe(const std::string& entries, const std::string& stream = {}) const;

  // Every picture, in one of ffmpeg's pixel formats, one behind the other.
  std::vector<uint8_t> RawVideo(const std::string& pixel_format) const;
  std::vector<NexoImage> Pictures() const;
  // The mean of each picture, from 0 to 255; for recordings too long to hold whole.
  std::vector<uint8_t> Brightness() const;
  // What `describe` says of each picture, without repeats, such as "RGBY WWWW RGBY". Pictures that
  // the encoder has not yet got right, and which have a '?', are passed over.
  std::string Story(const std::function<std::string(const NexoImage&)>& describe =
                        [](const auto& image) { return Quarters(image); }) const;

  // Mono, at `kSampleRate`.
  std::vector<int16_t> Sound() const;

 private:
  std::vector<uint8_t> Decode(std::vector<std::string> options) const;

  std::string path_;
};

}  // namespace nexo::test
