// How a BellisEngine is set up: where its resources lie, whose GL context it draws with, on
// which thread frames run, and whether it tracks the device angle. Handed to the engine once.

#pragma once

#include <optional>
#include <string>

#include "nexo/export.h"

namespace bellis {

class NEXO_EXPORT BellisEngineConfigInfo {
 public:
  // The folder that holds "bellis_res"; empty or absent means the one installed with the library.
  std::optional<std::string> resRootPath;
  // The engine makes and owns a GL context of its own; also needed for the pixel-process thread.
  bool withContext = true;
  // Make the media engine while the configuration is applied, rather than on first use.
  bool createContextSync = false;
  // The output is also drawn to the framebuffer that is current when the engine is made.
  bool toScreen = false;
  // Take the frame angle from the gravity source instead of the frames' angles.
  bool autoSettingImgAngle = false;
  // 0: the algorithms work out the picture's angle on every frame; 2: they keep the caller's.
  int64_t algInputMode = 0;
  // The application calls from its own thread; false together with withContext runs pixel-buffer
  // frames on a thread of the engine's.
  bool runOnCustomThread = true;
  // For a stream of frames, such as a push: the face, hand and body detectors run on threads of
  // their own, each over the newest frame it can take, and every frame is drawn at once with
  // their newest results (those of the frame before, or of an earlier one while a detector is
  // still busy). Off, every frame waits for the detections over itself, as a still picture must.
  bool detectBesideFrames = false;
  bool enableStats = true;
  // Business information (JSON) for the usage statistics; ignored when absent or empty.
  std::optional<std::string> extraInfo;
};

}  // namespace bellis
