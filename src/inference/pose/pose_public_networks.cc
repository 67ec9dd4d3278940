#include "inference/pose/pose_public_networks.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/logging.h"
#include "inference/pose/pose_network.h"

namespace pose {
namespace {

// Under poseLock().
std::shared_ptr<nexo::networks::PoseFinder>& Finder() {
  static auto* finder = new std::shared_ptr<nexo::networks::PoseFinder>;  // see TeardownAtExit
  return *finder;
}

// Under poseLock().
std::string& Problem() {
  static auto* problem = new std::string;  // left for the threads that outlive exit
  return *problem;
}

// Registered once a finder exists, after the engine's process-wide state, so that the sessions
// go before that does.
void TeardownAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(releasePublicPoseFinder); });
}

}  // namespace

std::string publicNetworkDir(const std::string& model_path) {
  // A bare file name sits in the working folder, so its neighbour is "../public".
  std::filesystem::path models = std::filesystem::path(model_path).parent_path();
  if (models.empty()) models = ".";
  return (models / ".." / "public").lexically_normal().string();
}

std::shared_ptr<nexo::networks::PoseFinder> loadPublicPoseFinder(const std::string& dir,
                                                                 int threads) {
  if (Finder() != nullptr) return Finder();
  auto finder = std::make_shared<nexo::networks::PoseFinder>();
  std::string error;
  if (!finder->load(dir + kPoseDetectorFile, dir + kPoseLandmarkFile, threads, &error)) {
    NEXO_LOGF(LS_WARNING, "BodyPose", "[pose]: no body networks in %s: %s", dir.c_str(),
              error.c_str());
    Problem() = error;
    return nullptr;
  }
  Problem().clear();
  TeardownAtExit();
  Finder() = std::move(finder);
  return Finder();
}

std::string publicPoseFinderProblem() {
  std::lock_guard lock(poseLock());
  return Problem();
}

void releasePublicPoseFinder() {
  std::lock_guard lock(poseLock());
  Finder().reset();
}

}  // namespace pose
