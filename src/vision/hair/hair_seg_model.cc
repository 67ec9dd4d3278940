/*
 * Segments hair in a frame of RGB bytes with a neural network and writes a byte mask of the
 * frame's size. Init builds a CPU session on the calling thread and may start a detached worker
 * that builds a GPU one. Run picks a session, then PreProcess, Inference and PostProcess pass the
 * frame through it, sharing pixels, crop and mask as members. A status and its mutex, owned
 * jointly with the worker, guard the handover of the GPU session.
 */
#include "vision/hair/hair_seg_model.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "effects/base/log.h"
#include "inference/networks/network_digest.h"
#include "inference/tavro/core/error_code.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/interpreter/image_process.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/schedule.h"
#include "inference/tavro/interpreter/session.h"

namespace bellis::algorithm {
namespace {

constexpr const char* kInputName = "input";
constexpr const char* kOutputName = "output";
// The engine's forward types: the GPU one asked for, and the CPU.
constexpr int32_t kForwardCpu = 0;
constexpr int32_t kForwardGpu = 3;
constexpr int kCpuThreads = 8;
constexpr int kGpuThreads = 1;
constexpr size_t kCacheKeyBytes = 1024;
constexpr int32_t kPrecisionMode = 2;
// The network answers at a quarter of its input size.
constexpr int kOutputReduction = 4;
// The usual image means and reciprocal deviations.
constexpr float kMean[4] = {123.675f, 116.28f, 103.53f, 0.0f};
// Applied as (value - mean) * normal: a red byte of 255 becomes (255 - 123.675) * 0.01712475,
// about 2.25.
constexpr float kNormal[4] = {0.01712475f, 0.017507f, 0.01742919f, 1.0f};

const char* KindName(bool gpu) { return gpu ? "GPU" : "CPU"; }

struct InterpreterDeleter {
  void operator()(Tavro::Interpreter* interpreter) const {
    Tavro::Interpreter::destroy(interpreter);
  }
};

}  // namespace

HairSegModel::HairSegModel()
    : pre_cost_("HairSegModel_Pre", false),
      inference_cost_("HairSegModel_Inference", false),
      post_cost_("HairSegModel_Post", false),
      status_mutex_(std::make_shared<std::mutex>()) {}

// Does not wait for the detached worker to finish building. Marking the status dead under the
// mutex is enough, since the worker checks it under the same mutex before it reads a member or
// stores a slot.
HairSegModel::~HairSegModel() {
  ReleaseTempBuffer();
  {
    std::lock_guard lock(*status_mutex_);
    if (status_) status_->alive = false;
  }
  // The worker no longer touches the slots once the status is not alive.
  current_ = {};
  cpu_ = {};
  gpu_ = {};
}

bool HairSegModel::WantsSecondSession() const {
  return Tavro::getRuntimeCreator(kForwardGpu) != nullptr;
}

bool HairSegModel::Init(const std::string& model_path, const std::string& cache_path, int width,
                        int height) {
  network_width_ = width;
  network_height_ = height;
  backend_config_.precisionMode = kPrecisionMode;
  std::shared_ptr<TavroModelTaskStatus> status = std::make_shared<TavroModelTaskStatus>();
  {
    // A repeated Init retires the status of the earlier one, so a worker still building for that
    // one finds alive false and drops its session.
    std::lock_guard lock(*status_mutex_);
    if (status_) status_->alive = false;
    status_ = status;
  }
  model_path_ = model_path;
  cache_path_ = cache_path;
  CreateSession(false, status, status_mutex_, model_path_, cache_path_);

  if (!WantsSecondSession()) {
    BELLIS_LOGI("HairSegModel::Init: no GPU backend, the CPU session stays");
    std::lock_guard lock(*status_mutex_);
    // No worker will set this, so it is set here and in the handler below; otherwise WaitForWorker
    // would block forever.
    status->worker_done = true;
    return true;
  }
  // The worker gets copies of everything it reads; it touches the model only under the mutex
  // while the status is alive.
  try {
    std::thread worker(
        [this, status, mutex = status_mutex_, path = model_path_, cache = cache_path_]() {
          CreateSession(true, status, mutex, path, cache);
        });
    worker.detach();
    worker_started_ = true;
  } catch (const std::system_error& e) {
    BELLIS_LOGE("HairSegModel::Init: thread constructor failed (%s); the CPU session stays",
                e.what());
    std::lock_guard lock(*status_mutex_);
    status->worker_done = true;
  }
  return true;
}

// Static, since on the worker it runs without the mutex, possibly after the model is gone. A
// failed check returns an empty slot, so a non-null session means that interpreter, input and
// output are set too.
HairSegModel::SessionSlot HairSegModel::BuildSession(bool gpu, const std::string& model_path,
                                                     const std::string& cache_path, int width,
                                                     int height, Tavro::BackendConfig config,
                                                     std::string* refusal) {
  SessionSlot slot;
  // The network is outside input: it is loaded only as the build wrote it, from the bytes checked.
  std::vector<uint8_t> bytes;
  std::string why;
  if (!nexo::networks::ReadCheckedNetwork(model_path, &bytes, &why)) {
    BELLIS_LOGE("HairSegModel::CreateSession: %s: %s", model_path.c_str(), why.c_str());
    if (refusal != nullptr) *refusal = std::move(why);
    return {};
  }
  Tavro::Interpreter* raw = Tavro::Interpreter::createFromBuffer(bytes.data(), bytes.size());
  bytes = {};
  if (raw == nullptr) {
    BELLIS_LOGE("Create Net failed\n");
    return {};
  }
  // The slot owns only the interpreter; session and tensors are bare pointers obtained from it, so
  // they must not be kept without a copy of this pointer.
  std::shared_ptr<Tavro::Interpreter> interpreter(raw, InterpreterDeleter());
  if (gpu) interpreter->setCacheFile(cache_path.c_str(), kCacheKeyBytes);
  BELLIS_LOGI("HairSegModel :CreateSession %s", KindName(gpu));

  Tavro::ScheduleConfig schedule;
  schedule.forwardType = gpu ? kForwardGpu : kForwardCpu;
  schedule.threadCount = gpu ? kGpuThreads : kCpuThreads;
  schedule.fallbackForwardType = kForwardCpu;
  schedule.backendConfig = &config;
  Tavro::Session* session = interpreter->createSession(schedule);
  BELLIS_LOGI("HairSegModel::CreateSession %s createSession", KindName(gpu));
  if (session == nullptr) {
    BELLIS_LOGE("HairSegModel::CreateSession %s: no session", KindName(gpu));
    return {};
  }
  Tavro::Tensor* input = interpreter->getSessionInput(session, kInputName);
  Tavro::Tensor* output = interpreter->getSessionOutput(session, kOutputName);
  if (input == nullptr || output == nullptr) {
    BELLIS_LOGE("HairSegModel::CreateSession: the model lacks \"%s\" or \"%s\"", kInputName,
                kOutputName);
    return {};
  }
  // Batch, channels, height, width. Both calls must come before the shapes are checked, as the
  // output's shape follows from the input's: 224 x 224 has to give 56 x 56.
  interpreter->resizeTensor(input, {1, 3, height, width});
  interpreter->resizeSession(session);
  // A layer that cannot take its input (weights that do not fit it, a group that does not divide
  // its channels) leaves the session without a plan: it is refused here, not at every frame.
  if (session->needResize()) {
    BELLIS_LOGE("HairSegModel::CreateSession: the network cannot be planned for %d x %d", width,
                height);
    return {};
  }
  // What is read of the output: one float plane of a quarter of the input size.
  const bool output_usable = output->dimensions() == 4 && output->batch() >= 1 &&
                             output->channel() == 1 &&
                             output->height() == height / kOutputReduction &&
                             output->width() == width / kOutputReduction &&
                             output->getType() == Tavro::ElementType::of<float>();
  const bool input_usable = input->dimensions() == 4 && input->channel() == 3 &&
                            input->height() == height && input->width() == width;
  if (!output_usable || !input_usable) {
    BELLIS_LOGE("HairSegModel::CreateSession: the model's tensors do not have the shapes used");
    return {};
  }
  slot.interpreter = std::move(interpreter);
  slot.session = session;
  slot.input = input;
  slot.output = output;
  return slot;
}

// Returns whether a session was stored. The CPU path runs inside Init, before that call starts its
// worker. The GPU path takes the mutex twice, to copy its inputs and to store its result, and
// leaves it free during the build so that Run is not held up.
bool HairSegModel::CreateSession(bool gpu, const std::shared_ptr<TavroModelTaskStatus>& status,
                                 const std::shared_ptr<std::mutex>& mutex,
                                 const std::string& model_path, const std::string& cache_path) {
  if (!gpu) {
    refusal_.clear();
    cpu_ = BuildSession(false, model_path, cache_path, network_width_, network_height_,
                        backend_config_, &refusal_);
    return cpu_.session != nullptr;
  }
  // On the worker: the network size and the configuration are read under the mutex, while the
  // model surely exists.
  int width = 0;
  int height = 0;
  Tavro::BackendConfig config;
  std::function<void()> gate;
  {
    std::lock_guard lock(*mutex);
    if (status->alive) {
      width = network_width_;
      height = network_height_;
      config = backend_config_;
      gate = worker_gate_;
    }
  }
  SessionSlot slot;
  if (width > 0 && height > 0) {
    slot = BuildSession(true, model_path, cache_path, width, height, config);
  }
  // Called without the mutex, so that a gate which blocks does not block Run as well.
  if (gate) gate();
  std::unique_lock lock(*mutex);
  const bool stored = status->alive && slot.session != nullptr;
  if (stored) gpu_ = std::move(slot);
  // Set on failure as well, so that WaitForWorker returns whatever the outcome.
  status->worker_done = true;
  lock.unlock();
  status->worker_done_cv.notify_all();
  // A slot not stored goes here, destroying its interpreter.
  return stored;
}

bool HairSegModel::HasSession() const {
  std::lock_guard lock(*status_mutex_);
  return cpu_.session != nullptr || gpu_.session != nullptr || current_.session != nullptr;
}

// Looks at the slot the last Run picked, so it turns true only with a Run after the worker stored
// its session. The null test keeps two empty slots from matching.
bool HairSegModel::IsUsingSecondSession() const {
  std::lock_guard lock(*status_mutex_);
  return current_.session != nullptr && current_.session == gpu_.session;
}

std::shared_ptr<TavroModelTaskStatus> HairSegModel::GetStatus() const {
  std::lock_guard lock(*status_mutex_);
  return status_;
}

// GetStatus locks and releases the mutex itself, so it must be called before the lock is taken
// here: a std::mutex cannot be locked twice by one thread.
bool HairSegModel::WaitForWorker() const {
  std::shared_ptr<TavroModelTaskStatus> status = GetStatus();
  if (!status) return true;
  std::unique_lock lock(*status_mutex_);
  status->worker_done_cv.wait(lock, [&] { return status->worker_done; });
  return true;
}

bool HairSegModel::Run(const uint8_t* pixels, int height, int width, const std::vector<float>& crop,
                       uint8_t* mask) {
  if (mask == nullptr || width < 1 || height < 1) return false;
  image_pixels_ = pixels;
  mask_out_ = mask;
  crop_ = crop;
  {
    // The slot is picked once per run, so a session stored during a run serves the next one. The
    // copy shares the interpreter, so the run itself needs no mutex.
    std::lock_guard lock(*status_mutex_);
    if (gpu_.interpreter) {
      current_ = gpu_;
      // Later runs find gpu_ filled and take it too, so the CPU session is no longer needed and is
      // released here.
      cpu_ = {};
    } else {
      current_ = cpu_;
    }
  }
  const size_t bytes = static_cast<size_t>(width) * height;
  if (!current_.session || pixels == nullptr) {
    // Nothing to run: no hair anywhere.
    std::memset(mask, 0, bytes);
    return false;
  }
  try {
    PreProcess(height, width);
    if (!Inference()) {
      std::memset(mask, 0, bytes);
      return false;
    }
    return PostProcess();
  } catch (const cv::Exception& e) {
    BELLIS_LOGE("HairSegModel::Run: %s", e.what());
    std::memset(mask, 0, bytes);
    return false;
  }
}

// PreProcess and PostProcess both call this with the same crop and image size, so the answer is
// laid back exactly where the pixels were read. The outputs may be filled even when it returns
// false; use them only on true.
bool HairSegModel::CropRect(int& x, int& y, int& w, int& h) const {
  if (crop_.size() != 4) return false;
  const float fx = crop_[0];
  const float fy = crop_[1];
  const float fw = crop_[2];
  const float fh = crop_[3];
  // Fractions that leave the frame, or no area, mean the whole frame.
  if (!(fx >= 0 && fy >= 0 && fw > 0 && fh > 0 && fx + fw <= 1 && fy + fh <= 1)) return false;
  // Truncated to whole pixels: in a 640 x 360 frame the crop {0.25, 0.5, 0.5, 0.25} gives x 160, y
  // 180, w 320, h 90.
  x = static_cast<int>(fx * static_cast<float>(image_width_));
  y = static_cast<int>(fy * static_cast<float>(image_height_));
  w = static_cast<int>(fw * static_cast<float>(image_width_));
  h = static_cast<int>(fh * static_cast<float>(image_height_));
  // A side of one pixel would make the scale in PreProcess 0, as (1 - 1) / (224 - 1), so it counts
  // as no crop.
  return w >= 2 && h >= 2 && x + w <= image_width_ && y + h <= image_height_;
}

void HairSegModel::PreProcess(int height, int width) {
  pre_cost_.Begin();
  image_height_ = height;
  image_width_ = width;
  AdaptBuffer(network_width_, network_height_);

  Tavro::CV::ImageProcess::Config config;
  config.filter = Tavro::CV::NEAREST;
  config.sourceFormat = Tavro::CV::RGB;
  config.destFormat = Tavro::CV::RGB;
  std::memcpy(config.mean, kMean, sizeof(kMean));
  std::memcpy(config.normal, kNormal, sizeof(kNormal));
  config.wrap = Tavro::CV::CLAMP_TO_EDGE;
  std::unique_ptr<Tavro::CV::ImageProcess> converter(Tavro::CV::ImageProcess::create(config));
  float* destination = host_input_->host<float>();
  const auto element = Tavro::ElementType::of<float>();

  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  if (!CropRect(x, y, w, h)) {
    Tavro::CV::Matrix matrix;
    // Maps network positions to frame positions, corner to corner: with a frame 640 wide, column
    // 223 of 224 lands on 223 * 639 / 223 = 639, the last pixel.
    matrix.setScale(static_cast<float>(width - 1) / static_cast<float>(network_width_ - 1),
                    static_cast<float>(height - 1) / static_cast<float>(network_height_ - 1));
    converter->setMatrix(matrix);
    converter->convertToBuffer(image_pixels_, width, height, 0, destination, network_width_,
                               network_height_, 3, 0, element);
  } else {
    const cv::Mat frame(height, width, CV_8UC3, const_cast<uint8_t*>(image_pixels_));
    cv::Mat packed;
    // In the frame the crop's rows lie width * 3 bytes apart. This copy packs them to w * 3, to
    // suit the stride argument of 0 below.
    frame(cv::Rect(x, y, w, h)).convertTo(packed, CV_8U);
    Tavro::CV::Matrix matrix;
    matrix.setScale(static_cast<float>(w - 1) / static_cast<float>(network_width_ - 1),
                    static_cast<float>(h - 1) / static_cast<float>(network_height_ - 1));
    converter->setMatrix(matrix);
    converter->convertToBuffer(packed.data, w, h, 0, destination, network_width_, network_height_,
                               3, 0, element);
  }
  current_.input->copyFromHostTensor(host_input_.get());
  pre_cost_.End();
  pre_cost_.Print(false, kTimeCostWindow);
}

bool HairSegModel::Inference() {
  inference_cost_.Begin();
  const Tavro::ErrorCode code = current_.interpreter->runSession(current_.session);
  inference_cost_.End();
  inference_cost_.Print(false, kTimeCostWindow);
  if (code != Tavro::kNoError) {
    BELLIS_LOGE("HairSegModel::Inference: the run failed (%d)", static_cast<int>(code));
    return false;
  }
  return true;
}

// Interpolates the scaled probabilities as floats and rounds last, in convertTo: 0.2 becomes 51,
// and results outside 0 to 255 are clamped.
bool HairSegModel::PostProcess() {
  post_cost_.Begin();
  if (current_.output == nullptr || current_.output->dimensions() == 0) return false;
  Tavro::Tensor host(current_.output,
                     static_cast<Tavro::Tensor::DimensionType>(current_.output->getDimensionType()),
                     true);
  const int rows = network_height_ / kOutputReduction;
  const int columns = network_width_ / kOutputReduction;
  // The copy is the last condition, so it is made only into a host tensor with room for the whole
  // plane, 56 * 56 = 3136 values for 224 x 224.
  if (host.host<float>() == nullptr || host.elementSize() < rows * columns ||
      !current_.output->copyToHostTensor(&host)) {
    return false;
  }
  cv::Mat probability(rows, columns, CV_32FC1, host.host<float>());
  cv::Mat scaled = probability * 255.0f;
  // A header over the caller's buffer. convertTo fills it in place because size and type already
  // match; otherwise it would allocate new memory and the caller's mask would stay unwritten.
  cv::Mat mask(image_height_, image_width_, CV_8UC1, mask_out_);

  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  if (!CropRect(x, y, w, h)) {
    cv::Mat resized;
    cv::resize(scaled, resized, cv::Size(image_width_, image_height_), 0, 0, cv::INTER_LINEAR);
    resized.convertTo(mask, CV_8U);
  } else {
    cv::Mat resized;
    cv::resize(scaled, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    cv::Mat padded;
    // Zeros fill the frame around the crop. A crop of 320 x 90 at (160, 180) in 640 x 360 gets 180
    // rows above, 360 - 90 - 180 = 90 below and 160 columns on either side.
    cv::copyMakeBorder(resized, padded, y, image_height_ - h - y, x, image_width_ - w - x,
                       cv::BORDER_CONSTANT, cv::Scalar(0));
    padded.convertTo(mask, CV_8U);
  }
  post_cost_.End();
  post_cost_.Print(false, kTimeCostWindow);
  return true;
}

void HairSegModel::AdaptBuffer(int width, int height) {
  if (width == network_width_ && height == network_height_ && host_input_) return;
  BELLIS_LOGD("HairSegModel::AdaptBuffer ");
  ReleaseTempBuffer();
  host_input_.reset(Tavro::Tensor::create({1, height, width, 3}, Tavro::ElementType::of<float>(),
                                          nullptr, Tavro::Tensor::kChannelLast));
}

void HairSegModel::ReleaseTempBuffer() {
  BELLIS_LOGD("HairSegModel::ReleaseTempBuffer ");
  host_input_.reset();
}

}  // namespace bellis::algorithm
