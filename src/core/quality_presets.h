// The seven output sizes that the engine steps through, and the rates that suit each of them.

#pragma once

#include <array>
#include <optional>

namespace avcore {

struct ResolutionLevel {
  int short_side;
  int long_side;
};

inline constexpr std::array<ResolutionLevel, 7> kResolutionLevels = {
    {{192, 320}, {240, 320}, {368, 640}, {480, 640}, {544, 960}, {720, 1280}, {1088, 1920}}};

// The first level whose short side equals the width or the height.
std::optional<int> FindResolutionLevel(int width, int height);

// Values of `LivePusherConfig::qualityMode`. Any other keeps the configured rates.
inline constexpr int kQualityModeSharpPicture = 0;
inline constexpr int kQualityModeSmoothMotion = 1;

struct QualityPreset {
  int min_kbps;
  int max_kbps;
  int initial_kbps;
  int fps;
};

// Nothing for a mode without presets, or a size without a level.
std::optional<QualityPreset> FindQualityPreset(int quality_mode, int width, int height);

}  // namespace avcore
