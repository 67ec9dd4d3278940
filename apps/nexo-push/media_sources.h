// The media that --external feeds, standing in for an application's own. Files loop.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace push_app {

struct VideoFormat {
  size_t picture_bytes() const { return static_cast<size_t>(width) * height * 3 / 2; }

  int width = 0;
  int height = 0;
  double fps = 0;
};

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual VideoFormat format() const = 0;
  // Picture number `index` as I420, valid until the next call. Empty if it cannot be read.
  virtual std::span<const uint8_t> Picture(int64_t index) = 0;
  // What the user should know of the source that did not stop it ("CLIP is damaged or cut short
  // after 3 whole pictures; those are played"); empty otherwise.
  virtual std::string warning() const { return {}; }
};

struct Sound {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // Interleaved.
};

inline bool IsY4m(const std::string& name) { return name.ends_with(".y4m"); }

// "pattern", which flashes once a second, in `pattern_format`; or a Y4M file. Throws `BadInput`.
std::unique_ptr<VideoSource> OpenVideoSource(const std::string& name,
                                             const VideoFormat& pattern_format);
// "tone", which beeps once a second; or a 16-bit WAV file. Throws `BadInput`.
Sound LoadSound(const std::string& name);

}  // namespace push_app
