#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nexo::bench {

// The beginning of the real clip as I420 pictures in memory, so that feeding them costs nothing. It
// plays forwards and backwards in turn, without end and without a cut.
class Footage {
 public:
  Footage(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  double megabytes() const { return static_cast<double>(pictures_.size()) / (1 << 20); }
  std::span<const uint8_t> Picture(int index) const;

 private:
  int width_;
  int height_;
  std::string pictures_;
};

// Writes the same pictures as a Y4M file that a simulated camera can show.
void WriteCameraFile(int width, int height, int fps, const std::string& path);

}  // namespace nexo::bench
