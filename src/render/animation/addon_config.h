#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "render/views/render_operation.h"

namespace avcore {

// An animated add-on, as the "config.json" of its folder describes it. The fields are named after
// their keys; a missing number is 0.
struct AddonConfig {
  int pid = 0;
  int fid = 0;
  int64_t du = 0;  // The length of a cycle, in microseconds.
  int type = 0;
  float x = 0;
  float y = 0;
  float w = 0;  // With h, the aspect of the pictures.
  float h = 0;
  float a = 0;
  float fx = 0;
  float fy = 0;
  float fw = 0;
  float fh = 0;
  std::string n;  // Picture k is the file <n><k>.png; they are numbered from 0 without gaps.
  float c = 0;
  int pExtend = 0;
  int extendSection = 0;
  FrameSequence sequence;  // From "frameArry" and "timeArry".
};

// Nothing if the file is missing or malformed, or names pictures outside the folder.
std::optional<AddonConfig> LoadAddonConfig(const std::string& folder);

}  // namespace avcore
