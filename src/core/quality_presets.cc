#include "core/quality_presets.h"

#include <iterator>

namespace avcore {
namespace {

using PresetsByLevel = std::array<QualityPreset, kResolutionLevels.size()>;

constexpr PresetsByLevel kSharpPicturePresets = {{
    {120, 550, 300, 20},
    {180, 750, 450, 20},
    {300, 1000, 600, 20},
    {300, 1200, 800, 20},
    {600, 1400, 1000, 20},
    {600, 2000, 1500, 20},
    {1200, 2500, 1800, 20},
}};

constexpr PresetsByLevel kSmoothMotionPresets = {{
    {80, 250, 200, 25},
    {120, 350, 300, 25},
    {200, 600, 400, 25},
    {300, 800, 600, 25},
    {300, 1000, 800, 25},
    {300, 1200, 1000, 25},
    {1200, 2200, 1500, 25},
}};

}  // namespace

std::optional<int> FindResolutionLevel(int width, int height) {
  for (int level = 0; level < std::ssize(kResolutionLevels); ++level) {
    const int side = kResolutionLevels[level].short_side;
    if (side == width || side == height) return level;
  }
  return std::nullopt;
}

std::optional<QualityPreset> FindQualityPreset(int quality_mode, int width, int height) {
  const std::optional<int> level = FindResolutionLevel(width, height);
  if (level && quality_mode == kQualityModeSharpPicture) return kSharpPicturePresets[*level];
  if (level && quality_mode == kQualityModeSmoothMotion) return kSmoothMotionPresets[*level];
  return std::nullopt;
}

}  // namespace avcore
