#pragma once

// The public body networks as the pose runtime's model when the heat-map models are absent: one
// process-wide PoseFinder, loaded by the first context that needs it and shared by every later
// one, like the heat-map models. The process owns it; contexts hold it weakly and take a share
// for each frame step, under the pose runtime's lock.

#include <memory>
#include <string>

#include "inference/networks/pose_finder.h"

namespace pose {

// The folder of the public networks beside the folder of a heat-map model path:
// "DIR/pose/x.tavro" gives "DIR/public", and a bare "x.tavro" gives "../public".
std::string publicNetworkDir(const std::string& model_path);

inline constexpr const char* kPoseDetectorFile = "/pose_detection.tavro";
inline constexpr const char* kPoseLandmarkFile = "/pose_landmark_full.tavro";

// The process-wide finder, loaded from `dir` on `threads` threads unless it is loaded already;
// null when it cannot be, with the reason in the log. Under poseLock().
std::shared_ptr<nexo::networks::PoseFinder> loadPublicPoseFinder(const std::string& dir,
                                                                 int threads);
// Why the last load of the finder failed ("PATH: REASON", naming the network that was refused);
// empty when it did not, or was not tried. Takes poseLock().
std::string publicPoseFinderProblem();
// Drops the process's finder under poseLock(), so between frame steps: it goes once no step holds
// it, the contexts that used it find no one from then on, and the next context loads it again
// (for another thread count). Done at exit, before the engine's process-wide state goes.
void releasePublicPoseFinder();

}  // namespace pose
