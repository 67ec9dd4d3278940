#pragma once

// The two body-pose models of the process, portrait and landscape, each in a PoseModelHolder
// that the first pose context loads and every later one shares. A holder builds its network at
// once and a second one from the same model on a loader thread; once that one is complete it
// takes over between two frame steps and the first is dropped.
//
// Locks: pose contexts call the holders under their own process-wide lock; holderLock() serialises
// every holder operation; a holder's own mutex guards its loader's work. Always in that order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "inference/segmentation/network_session.h"

namespace Tavro::CV {
class ImageProcess;
}

namespace pose {

using air::NetworkDims;

// One pose network: a 3-channel input of the requested size, fed with packed 3-byte pixels
// normalised to (byte - 127.5) / 128, and an output of kChannelCount planes.
class PoseNet {
 public:
  PoseNet();
  ~PoseNet();

  // Fails, keeping nothing, without a model source, for a model that does not load or run, an
  // input that is not 3 channels of the requested size, or an output other than 56 channels.
  bool load(const char* model_path, const void* buffer, size_t size, const char* extra_path,
            bool background, int width, int height, int threads);
  NetworkDims inputDims() const { return session_.inputDims(); }
  NetworkDims outputDims() const { return session_.outputDims(); }
  // `image` holds exactly the input's width x height pixels; any other size is ignored.
  void convert(const uint8_t* image, int width, int height);
  void run() { session_.run(); }
  float* hostInput() const { return session_.hostInput(); }
  const float* hostOutput() const { return session_.hostOutput(); }

 private:
  bool background_ = false;
  std::string extra_path_;
  int input_width_ = 0;
  int input_height_ = 0;
  std::shared_ptr<Tavro::CV::ImageProcess> converter_;
  air::NetworkSession session_;
};

class PoseModelHolder {
 public:
  static constexpr int kNoNetwork = -1;
  static constexpr int kPrimary = 0;
  static constexpr int kBackground = 1;

  PoseModelHolder() = default;
  PoseModelHolder(const PoseModelHolder&) = delete;
  PoseModelHolder& operator=(const PoseModelHolder&) = delete;

  // 1 when a network exists or the primary one was built (the loader then starts), 0 when it
  // could not be built.
  int load(const char* model_path, const void* buffer, size_t size, const char* extra_path,
           int width, int height, int threads);
  // Hands over to the background network once it is complete; the mode afterwards. Only between
  // frame steps: a step reads the active network's output after the holder's lock is released.
  int switchNetwork();
  // The mode, without switching.
  int currentMode();

  // The active network's; false, or nothing, or null without one.
  bool inputDims(NetworkDims& dims);
  bool outputDims(NetworkDims& dims);
  void convert(const uint8_t* image, int width, int height);
  void run();
  float* hostInputData();
  const float* hostOutputData();

  // Joins the loader and drops both networks. The holder can then load again.
  void teardown();

 private:
  PoseNet* active();  // under holderLock()
  void loadBackground();

  int mode_ = kNoNetwork;
  std::string model_path_;
  const void* buffer_ = nullptr;
  size_t size_ = 0;
  std::string extra_path_;
  int width_ = 0, height_ = 0, threads_ = 0;
  NetworkDims input_dims_, output_dims_;  // of the primary network; the background one matches
  std::thread loader_;
  std::mutex mutex_;
  bool primary_ready_ = false;
  std::atomic<bool> background_ready_{false};
  std::unique_ptr<PoseNet> primary_;
  std::unique_ptr<PoseNet> background_;
};

// The process-wide holders and their lock. They are made on first use and never destroyed while
// the process runs; at exit, once a model has been loaded, the loaders are joined and the
// networks released, under poseLock() so that no frame step is using them, before the engine's
// own process-wide state goes.
PoseModelHolder& horizontalPoseModel();
PoseModelHolder& verticalPoseModel();
std::mutex& holderLock();
// The pose runtime's lock: held for the creation, every frame step and the teardown of every
// pose context, and for the release of the process-wide models; taken before holderLock().
std::mutex& poseLock();
// Tears both holders down under poseLock(), so between frame steps: the contexts then find no
// network, and their steps stop without writing a result. Done at exit.
void releasePoseModels();

}  // namespace pose
