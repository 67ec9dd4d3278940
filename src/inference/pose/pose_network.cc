/*
 * Builds the pose networks and decides which of a holder's two serves the next frame. load()
 * builds the primary network on the calling thread, then starts a loader thread that builds a twin
 * from the saved arguments and publishes it through an atomic flag. Neither step makes a network
 * active: switchNetwork() sets the mode, and until it has run active() yields null and the frame
 * calls do nothing. The forwarding methods take holderLock() and then ask active(), so a network
 * cannot be dropped during such a call.
 */
#include "inference/pose/pose_network.h"

#include <cstdlib>

#include "base/logging.h"
#include "inference/pose/keypoint_decoding.h"
#include "inference/tavro/interpreter/image_process.h"

namespace pose {
namespace {

constexpr int kForwardCpu = 0;
constexpr int kDefaultThreads = 4;
constexpr float kMean = 127.5f;
constexpr float kScale = 0.0078125f;

struct PoseModels {
  std::mutex pose_lock;
  std::mutex lock;
  PoseModelHolder horizontal;
  PoseModelHolder vertical;
};

PoseModels& Models() {
  static PoseModels* models = new PoseModels;  // outlives every static destructor
  return *models;
}

// Registered after the engine's process-wide state exists, so that it runs before that goes.
void TeardownAtExit() {
  static std::once_flag once;
  // Both holders come through here, but one handler releases both. Exit handlers run in reverse
  // order of registration, hence the wait until a model has loaded.
  std::call_once(once, [] { std::atexit(releasePoseModels); });
}

}  // namespace

PoseModelHolder& horizontalPoseModel() { return Models().horizontal; }
PoseModelHolder& verticalPoseModel() { return Models().vertical; }
std::mutex& holderLock() { return Models().lock; }
std::mutex& poseLock() { return Models().pose_lock; }

void releasePoseModels() {
  // A frame step reads the active network's output after the holder's lock is released.
  std::lock_guard lock(poseLock());
  // teardown() takes holderLock() itself and the mutex is not recursive, so it must not be held
  // here.
  Models().horizontal.teardown();
  Models().vertical.teardown();
}

PoseNet::PoseNet() = default;
PoseNet::~PoseNet() = default;

bool PoseNet::load(const char* model_path, const void* buffer, size_t size, const char* extra_path,
                   bool background, int width, int height, int threads) {
  // A non-empty path wins over a buffer when both are given; the buffer is then not passed on.
  const bool has_path = model_path != nullptr && model_path[0] != '\0';
  if (!has_path && (buffer == nullptr || size == 0)) return false;
  background_ = background;
  extra_path_ = extra_path != nullptr ? extra_path : "";
  air::NetworkOptions options;
  options.forward_type = kForwardCpu;
  options.fallback_forward_type = kForwardCpu;
  // The condition groups as (background || threads > 0). With threads 0 the primary network gets
  // 4, while the background one passes the 0 through.
  options.threads = background || threads > 0 ? threads : kDefaultThreads;
  options.width = width;
  options.height = height;
  if (!session_.load(has_path ? model_path : nullptr, has_path ? nullptr : buffer,
                     has_path ? 0 : size, options)) {
    return false;
  }
  const NetworkDims in = session_.inputDims();
  const NetworkDims out = session_.outputDims();
  // A zero width or height accepts whatever size the model has; otherwise both must match exactly.
  const bool sized = width == 0 || height == 0 || (in.width == width && in.height == height);
  if (in.channels != 3 || !sized || out.channels != kChannelCount) {
    NEXO_LOGF(LS_ERROR, "BodyPose", "[pose]: the model takes %d x %d x %d and gives %d channels",
              in.width, in.height, in.channels, out.channels);
    session_.unload();
    return false;
  }
  // convert() compares each image with these, so they come from the loaded model and not from the
  // request, which may be 0.
  input_width_ = in.width;
  input_height_ = in.height;
  const float means[3] = {kMean, kMean, kMean};
  const float scales[3] = {kScale, kScale, kScale};
  // Maps byte 0 to -127.5 / 128 = -0.996 and byte 255 to +0.996. RGB on both sides leaves the
  // channel order alone.
  converter_.reset(Tavro::CV::ImageProcess::create(Tavro::CV::RGB, Tavro::CV::RGB, means, 3, scales,
                                                   3, nullptr));
  return converter_ != nullptr;
}

void PoseNet::convert(const uint8_t* image, int width, int height) {
  if (converter_ == nullptr || image == nullptr || width != input_width_ ||
      height != input_height_) {
    return;
  }
  converter_->convert(image, width, height, 0, session_.hostInputTensor());
}

int PoseModelHolder::load(const char* model_path, const void* buffer, size_t size,
                          const char* extra_path, int width, int height, int threads) {
  std::lock_guard lock(holderLock());
  // The first successful load wins, and the arguments of later calls are ignored. Both tests are
  // needed, since primary_ is null again after the handover.
  if (primary_ != nullptr || background_ready_.load(std::memory_order_acquire)) return 1;
  auto primary = std::make_unique<PoseNet>();
  if (!primary->load(model_path, buffer, size, extra_path, false, width, height, threads)) {
    return 0;
  }
  // Kept apart from the network because the loader compares against them without touching
  // primary_.
  input_dims_ = primary->inputDims();
  output_dims_ = primary->outputDims();
  primary_ = std::move(primary);
  primary_ready_ = true;
  TeardownAtExit();
  model_path_ = model_path != nullptr ? model_path : "";
  // Only the pointer is kept, so a caller's buffer must stay valid until the loader has finished
  // with it.
  buffer_ = buffer;
  size_ = size;
  extra_path_ = extra_path != nullptr ? extra_path : "";
  width_ = width, height_ = height, threads_ = threads;
  // The loader reads the fields above without holderLock(), so they must be set before the thread
  // starts. Assigning to a std::thread that is still joinable would terminate the process.
  if (!loader_.joinable()) loader_ = std::thread([this] { loadBackground(); });
  return 1;
}

void PoseModelHolder::loadBackground() {
  // Takes mutex_ alone. Waiting for holderLock() here would deadlock with teardown(), which joins
  // this thread while holding it.
  std::lock_guard lock(mutex_);
  if (background_ != nullptr) return;
  auto network = std::make_unique<PoseNet>();
  // The same file is read again: it must still be the model the primary network was built from.
  if (!network->load(model_path_.c_str(), buffer_, size_, extra_path_.c_str(), true, width_,
                     height_, threads_) ||
      network->inputDims() != input_dims_ || network->outputDims() != output_dims_) {
    return;
  }
  background_ = std::move(network);
  // The release store comes after background_ is set, so whoever reads true with acquire sees the
  // whole network without mutex_. On failure the flag stays false and the primary network goes on
  // serving.
  background_ready_.store(true, std::memory_order_release);
}

int PoseModelHolder::switchNetwork() {
  std::lock_guard lock(holderLock());
  // Successive calls take the mode from -1 to 0 while the loader works, then to 1. After that
  // primary_ is null and the mode just comes back unchanged.
  if (primary_ != nullptr) {
    if (background_ready_.load(std::memory_order_acquire)) {
      NEXO_LOGF(LS_DEBUG, "BodyPose", "switch to gpu tavro compute!");
      primary_.reset();
      primary_ready_ = false;
      mode_ = kBackground;
    } else {
      mode_ = kPrimary;
    }
  }
  return mode_;
}

int PoseModelHolder::currentMode() {
  std::lock_guard lock(holderLock());
  return mode_;
}

PoseNet* PoseModelHolder::active() {
  if (mode_ == kBackground && background_ready_.load(std::memory_order_acquire)) {
    return background_.get();
  }
  if (mode_ == kPrimary && primary_ready_) return primary_.get();
  return nullptr;
}

bool PoseModelHolder::inputDims(NetworkDims& dims) {
  std::lock_guard lock(holderLock());
  PoseNet* network = active();
  if (network == nullptr) return false;
  dims = network->inputDims();
  return true;
}

bool PoseModelHolder::outputDims(NetworkDims& dims) {
  std::lock_guard lock(holderLock());
  PoseNet* network = active();
  if (network == nullptr) return false;
  dims = network->outputDims();
  return true;
}

void PoseModelHolder::convert(const uint8_t* image, int width, int height) {
  std::lock_guard lock(holderLock());
  if (PoseNet* network = active()) network->convert(image, width, height);
}

void PoseModelHolder::run() {
  std::lock_guard lock(holderLock());
  if (PoseNet* network = active()) network->run();
}

float* PoseModelHolder::hostInputData() {
  std::lock_guard lock(holderLock());
  PoseNet* network = active();
  // The pointer outlives the lock: it is good only until switchNetwork() or teardown() drops the
  // network behind it.
  return network != nullptr ? network->hostInput() : nullptr;
}

const float* PoseModelHolder::hostOutputData() {
  std::lock_guard lock(holderLock());
  PoseNet* network = active();
  return network != nullptr ? network->hostOutput() : nullptr;
}

void PoseModelHolder::teardown() {
  std::lock_guard lock(holderLock());
  // Joined before mutex_ is taken, because the loader needs that mutex to finish, and before the
  // reset, so that it cannot publish a network afterwards.
  if (loader_.joinable()) loader_.join();
  primary_.reset();
  primary_ready_ = false;
  {
    std::lock_guard background(mutex_);
    background_.reset();
    background_ready_.store(false, std::memory_order_release);
  }
  mode_ = kNoNetwork;
}

}  // namespace pose
