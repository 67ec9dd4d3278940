// The hair segmentation network: runs "model_hair_seg.tavro" on a frame of packed R, G, B bytes,
// or on a crop of it, and writes a hair probability of 0 to 255 per pixel of the frame into the
// caller's buffer (0 outside the crop). The network takes 224 x 224 normalised values and answers
// with one channel at a quarter of that size.
//
// A CPU session is built at once so that the first frame is served. Where the engine has a GPU
// backend, a second session is built on a detached worker thread, and every run after it is
// ready uses it; without one the CPU session stays, since the second would only be a slower CPU
// session. The worker shares the status and its mutex with the model, so it can always tell
// whether the model still exists before it stores its session.
//
// The model file is outside input: a file that cannot be read, whose tensors are missing or
// whose shapes differ from what is read here leaves the model without a session, and runs then
// write a mask of 0 and report false. Init, Run and destruction on one thread.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/base/time_cost.h"
#include "inference/tavro/core/backend.h"

namespace Tavro {
class Interpreter;
class Session;
class Tensor;
}  // namespace Tavro

namespace bellis::algorithm {

// Shared by a model and its session worker; guarded by the model's status mutex.
struct TavroModelTaskStatus {
  // False once the model is destroyed: the worker then drops what it built.
  bool alive = true;
  // Set by the worker when it is done with the model, whatever came of it.
  bool worker_done = false;
  std::condition_variable worker_done_cv;
};

class HairSegModel {
 public:
  HairSegModel();
  virtual ~HairSegModel();
  HairSegModel(const HairSegModel&) = delete;
  HairSegModel& operator=(const HairSegModel&) = delete;

  // Builds the CPU session for a network of width x height and starts the second session's
  // worker where there is a GPU backend. True always: failures are logged.
  bool Init(const std::string& model_path, const std::string& cache_path, int width, int height);

  // The frame (height x width packed R, G, B bytes) or the crop (x, y, width, height as fractions
  // of the frame; empty for the whole frame) through the network into `mask` (width x height
  // bytes). False, with the mask left as it was, when the network output cannot be read; false
  // with a mask of 0 when there is no session or the frame cannot be used.
  bool Run(const uint8_t* pixels, int height, int width, const std::vector<float>& crop,
           uint8_t* mask);

  // Whether a second session is wanted: the engine has a GPU backend.
  virtual bool WantsSecondSession() const;
  // Called on the worker thread after it built its session and before it stores it; for tests
  // that hold the worker there. Set before Init.
  void SetWorkerGate(std::function<void()> gate) { worker_gate_ = std::move(gate); }

  bool HasSession() const;
  // Why the network file was refused before the CPU session could be built (it has no digest,
  // or its bytes do not match it); empty when it was not. Set by Init, on its thread.
  const std::string& Refusal() const { return refusal_; }
  bool IsUsingSecondSession() const;
  std::shared_ptr<TavroModelTaskStatus> GetStatus() const;
  std::shared_ptr<std::mutex> GetStatusMutex() const { return status_mutex_; }
  // Waits until the worker is done with this model; true at once when none was started.
  bool WaitForWorker() const;

 protected:
  virtual void PreProcess(int height, int width);
  virtual bool PostProcess();

 private:
  struct SessionSlot {
    std::shared_ptr<Tavro::Interpreter> interpreter;
    Tavro::Session* session = nullptr;
    Tavro::Tensor* input = nullptr;
    Tavro::Tensor* output = nullptr;
  };
  // The interpreter, session and checked tensors of one session, or an empty slot; `refusal`,
  // unless null, receives why the network file was refused before it was read.
  static SessionSlot BuildSession(bool gpu, const std::string& model_path,
                                  const std::string& cache_path, int width, int height,
                                  Tavro::BackendConfig config, std::string* refusal = nullptr);
  bool CreateSession(bool gpu, const std::shared_ptr<TavroModelTaskStatus>& status,
                     const std::shared_ptr<std::mutex>& mutex, const std::string& model_path,
                     const std::string& cache_path);
  bool Inference();
  void AdaptBuffer(int width, int height);
  void ReleaseTempBuffer();
  // The crop as a pixel rectangle inside the frame, or false for the whole frame.
  bool CropRect(int& x, int& y, int& w, int& h) const;

  SessionSlot current_;
  SessionSlot cpu_;
  SessionSlot gpu_;
  std::unique_ptr<Tavro::Tensor> host_input_;
  int network_width_ = 0;
  int network_height_ = 0;
  int image_width_ = 0;
  int image_height_ = 0;
  const uint8_t* image_pixels_ = nullptr;
  uint8_t* mask_out_ = nullptr;
  std::string model_path_;
  std::string cache_path_;
  std::string refusal_;
  std::vector<float> crop_;
  TimeCost pre_cost_;
  TimeCost inference_cost_;
  TimeCost post_cost_;
  Tavro::BackendConfig backend_config_;
  std::shared_ptr<std::mutex> status_mutex_;
  std::shared_ptr<TavroModelTaskStatus> status_;
  std::function<void()> worker_gate_;
  bool worker_started_ = false;
};

}  // namespace bellis::algorithm
