/*
 * Turns frames of packed pixels into person masks with a neural network, running it on each frame
 * or, with skipping enabled, on selected ones. Create and Load fix the model, its shapes and the
 * grid; FeedFrame then records the geometry, rotates the frame into working_ and takes one of two
 * paths. The normal path consults the schedule, then blurs and smooths the network's mask; the
 * hard path leaves both out and thresholds the upsampled mask. Results stay in model_mask_ and
 * full_mask_, from which a frame without a network run is answered.
 */
#include "inference/segmentation/air_context.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "inference/segmentation/image_conversion.h"
#include "inference/segmentation/mask_filters.h"
#include "nexo/effects/air_segmentation.h"
#include "os/clock.h"

namespace air {
namespace {

// Indexed by Create's model_index. The names start with a slash, so model_dir needs none at its
// end.
constexpr const char* kModelFiles[] = {"/bokeh_b.tavro", "/bokeh_l.tavro"};
constexpr int kForwardMetal = 1;
constexpr int kForwardCpu = 0;
constexpr int kHardMode = 1;
// Frames and the network input have three channels; the network's channel 1 is the person.
constexpr int kChannels = 3;
constexpr int kPersonChannel = 1;
// The grid that tells a still picture from a moving one has a quarter of the model mask's
// columns and rows.
constexpr int kGridDivisor = 4;

// The smoother over the model mask: one-euro filter per element.
constexpr float kSmootherFrequency = 3.0f;
// The one-euro filter uses this cutoff at rest and beta raises it with the speed of change, so a
// still edge is steadied while a moving one lags less.
constexpr float kSmootherMinCutoff = 1.0f;
constexpr float kSmootherBeta = 2.0f;
constexpr float kSmootherDerivativeCutoff = 1.0f;
constexpr float kByteToUnit = 0.003921569f;
// The model mask is blurred before smoothing with this sigma and kernel size.
constexpr float kMaskBlurSigma = 1.0f;
constexpr int kMaskBlurTaps = 3;
// The hard mask keeps the pixels whose soft value reaches this level.
constexpr uint8_t kHardMaskLevel = 128;

// A network value as a mask byte: values belong in 0..1; others are clamped and NaN is 0.
uint8_t UnitToByte(float value) {
  if (!(value > 0.0f)) return 0;  // also NaN
  if (value >= 1.0f) return 255;
  // The cast truncates: 0.5 gives 127.5 and so 127.
  return static_cast<uint8_t>(static_cast<int>(value * 255.0f));
}

// Keeps the contents while the size stays the same, which lets full_mask_ outlive a frame. The
// element count alone decides: going from 640 x 480 to 480 x 640 clears nothing.
template <class Buffer>
void Resize(Buffer& buffer, size_t size) {
  if (buffer.size() != size) buffer.assign(size, 0);
}

}  // namespace

// Whole seconds and the remainder are converted separately: 1'234'567 microseconds give 1000 +
// 234.567 = 1234.567 ms.
double CurrentSystemTimeMs() {
  const int64_t micros = os::WallMicros();
  const int64_t seconds = micros / 1'000'000;
  const int64_t rest = micros % 1'000'000;
  return static_cast<double>(seconds) * 1000.0 + static_cast<double>(rest) * 0.001;
}

bool AirNet::load(const char* model_path, const void* buffer, size_t size, int threads) {
  NetworkOptions options;
  options.forward_type = kForwardMetal;
  options.fallback_forward_type = kForwardCpu;
  options.threads = threads;
  return session_.load(model_path, buffer, size, options);
}

AirContext::AirContext(bool skip_enabled, Clock clock)
    : skip_enabled_(skip_enabled), clock_(std::move(clock)) {}

std::unique_ptr<AirContext> AirContext::Create(int model_index, const char* model_dir,
                                               bool skip_enabled, Clock clock, int network_threads,
                                               std::string* refusal) {
  if (refusal != nullptr) refusal->clear();
  if (model_index != 0 && model_index != 1) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<AirContext> context(new AirContext(skip_enabled, std::move(clock)));
  if (!context->Load(model_index, model_dir, network_threads)) {
    // Copied out before the return, because the network and its message are destroyed with the
    // context.
    if (refusal != nullptr) *refusal = context->network_.refusal();
    return nullptr;
  }
  return context;
}

bool AirContext::Load(int model_index, const char* model_dir, int network_threads) {
  model_dir_ = model_dir != nullptr ? model_dir : "";
  model_index_ = model_index;
  const std::string path = model_dir_ + kModelFiles[model_index];
  if (!network_.load(path.c_str(), nullptr, 0, network_threads)) return false;

  const NetworkDims in = network_.inputDims();
  input_width_ = in.width, input_height_ = in.height, input_channels_ = in.channels;
  NEXO_LOG(LS_DEBUG) << "in shape:" << input_width_ << " " << input_height_ << " "
                     << input_channels_;
  const NetworkDims out = network_.outputDims();
  output_width_ = out.width, output_height_ = out.height, output_channels_ = out.channels;
  NEXO_LOG(LS_DEBUG) << "out shape:" << output_width_ << " " << output_height_ << " "
                     << output_channels_;
  // The frame step writes 3 channels, reads the person from channel 1, and reads the letterbox
  // rows of the mask with the input's row length.
  if (input_channels_ != kChannels || input_width_ < 2 || input_height_ < 2) {
    NEXO_LOGF(LS_ERROR, "Segmentation", "segmentation: the model's input is not a 3-channel image");
    return false;
  }
  // The letterbox never exceeds the input's size, so with an output at least that large its width
  // x height bytes lie inside model_mask_.
  if (output_channels_ <= kPersonChannel || output_width_ < input_width_ ||
      output_height_ < input_height_) {
    NEXO_LOGF(LS_ERROR, "Segmentation",
              "segmentation: the model's output does not cover its input");
    return false;
  }
  // A 256 x 256 output gives a 64 x 64 grid. kLowChange and kHighChange count cells of this grid,
  // not a share of it, so they weigh differently for a model with another output size.
  grid_width_ = output_width_ / kGridDivisor;
  grid_height_ = output_height_ / kGridDivisor;
  skipped_frames_ = 0;
  last_run_time_ = clock_();
  model_mask_.assign(static_cast<size_t>(output_width_) * output_height_, 0);
  mask_values_.assign(model_mask_.size(), 0.0f);
  return true;
}

// Must come before the rotation, which writes into working_. A quarter turn swaps the sides but
// not their product, so buffers sized from the incoming width and height also fit the turned
// frame. The last values start as empty optionals, which equal no int, so the first frame counts
// as changed.
bool AirContext::UpdateGeometry(int width, int height, int rotation) {
  size_changed_ = last_width_ != width || last_height_ != height || last_rotation_ != rotation;
  last_width_ = width, last_height_ = height, last_rotation_ = rotation;
  run_ = size_changed_;
  const size_t pixels = static_cast<size_t>(width) * height;
  Resize(working_, pixels * kChannels);
  Resize(full_mask_, pixels);
  return size_changed_;
}

// Decides whether this frame needs the network. The tests below can set run_ but do not clear it,
// so a run that UpdateGeometry asked for stands.
void AirContext::Schedule() {
  // A geometry change alone would not cover this case: hard-mode frames record the geometry too,
  // so the first normal frame may see no change although there is no edge band yet.
  if (first_frame_) {
    first_frame_ = false;
    run_ = true;
    return;
  }
  sampleGrayNearest(working_.data(), frame_width_, frame_height_, kChannels, current_gray_.data(),
                    grid_width_, grid_height_, 1);
  int changed = 0;
  for (size_t i = 0; i < edge_band_.size(); ++i) {
    // Movement away from the last mask's edge is ignored. The bytes are promoted to int before the
    // subtraction, so a darker cell gives a proper negative difference; a change of 20 does not
    // count, 21 does.
    if (edge_band_[i] == 255 && std::abs(previous_gray_[i] - current_gray_[i]) > kGrayChange) {
      ++changed;
    }
  }
  // Maps the number of changed cells linearly to a run rate. 50 cells give 9 runs per second, and
  // 20 / 9 + 0.5 truncates to 2, a run on every second frame; 150 cells give about 13.6, which
  // truncates to 1, a run at once.
  if (changed >= kLowChange && changed < kHighChange) {
    const float rate = static_cast<float>(changed - kLowChange) * (kMaxRunRate - kMinRunRate) /
                           static_cast<float>(kHighChange - kLowChange) +
                       kMinRunRate;
    if (skipped_frames_ + 1 >= static_cast<int>(kFrameRate / rate + 0.5f)) run_ = true;
  } else if (changed >= kHighChange) {
    run_ = true;
  }
  // The floor for a still picture: the limit is 2, so at most one frame in a row is skipped.
  if (skipped_frames_ + 1 >= static_cast<int>(kFrameRate / kMinRunRate + 0.5f)) run_ = true;
  // The same floor in time, about 111 ms, for frames that arrive slowly. If the clock is set back
  // the difference turns negative, and the frame count above still forces the run.
  if (clock_() - last_run_time_ > 1000.0 / kMinRunRate) {
    run_ = true;
    skipped_frames_ = 0;
  } else {
    skipped_frames_ = run_ ? 0 : skipped_frames_ + 1;
  }
  // Stored on skipped frames too, so the next comparison is with the frame just before it, not
  // with the last one the network saw.
  previous_gray_ = current_gray_;
}

// A landscape frame keeps its proportions and fills the top rows of the input; other frames are
// stretched over all of it. Needs the rotated frame and its size.
void AirContext::FillNetworkInput() {
  float* input = network_.hostInput();
  if (Landscape()) {
    letterbox_width_ = input_width_;
    const float scale = static_cast<float>(input_width_) / static_cast<float>(frame_width_);
    // A 1280 x 720 frame on a 256 x 256 input has scale 0.2 and becomes 256 x 144. The clamp keeps
    // very flat frames at two rows.
    const int height = static_cast<int>(static_cast<float>(frame_height_) * scale);
    letterbox_height_ = std::clamp(height, 2, input_height_);
    // Clears what an earlier frame left below the letterbox rows.
    std::fill_n(input, static_cast<size_t>(input_width_) * input_height_ * kChannels, 0.0f);
    resizeBilinearToFloat(working_.data(), input, frame_width_, frame_height_, letterbox_width_,
                          letterbox_height_, kChannels, 1);
  } else {
    resizeBilinearToFloat(working_.data(), input, frame_width_, frame_height_, input_width_,
                          input_height_, kChannels, 1);
  }
}

void AirContext::TakeModelMask() {
  network_.run();
  ++network_runs_;
  last_frame_ran_ = true;
  const size_t plane = model_mask_.size();
  // The output is planar, one whole channel after another, so the person's values start one plane
  // in: at 65536 for a 256 x 256 output.
  const float* person = network_.hostOutput() + kPersonChannel * plane;
  for (size_t i = 0; i < plane; ++i) model_mask_[i] = UnitToByte(person[i]);
}

// For a landscape frame just the letterbox rows are enlarged, since the rows below them answer to
// padding and not to the picture.
void AirContext::UpsampleModelMask(bool use_table) {
  if (Landscape()) {
    upsampler_.resize(model_mask_.data(), letterbox_width_, letterbox_height_, letterbox_width_,
                      full_mask_.data(), frame_width_, frame_height_, frame_width_, 1, true,
                      use_table);
  } else {
    upsampler_.resize(model_mask_.data(), output_width_, output_height_, output_width_,
                      full_mask_.data(), frame_width_, frame_height_, frame_width_, 1, true,
                      use_table);
  }
}

void AirContext::UpdateEdgeBand() {
  sampleNearest(full_mask_.data(), frame_width_, frame_height_, 1, grid_mask_.data(), grid_width_,
                grid_height_, 1);
  // A cell of 153 becomes 0 and one of 154 becomes 255.
  for (uint8_t& cell : grid_mask_) cell = cell > kGridMaskLevel ? 255 : 0;
  mydilate(grid_mask_.data(), dilated_.data(), grid_width_, grid_height_, kBandWindow);
  myenrode(grid_mask_.data(), eroded_.data(), grid_width_, grid_height_, kBandWindow);
  for (size_t i = 0; i < edge_band_.size(); ++i) {
    // Well inside the person both images are 255 and well outside both are 0, so the difference is
    // 0; near the edge it is 255 - 0.
    edge_band_[i] = static_cast<uint8_t>(dilated_[i] - eroded_[i]);
  }
}

void AirContext::RunNormal(bool full_resolution, int& out_width, int& out_height, uint8_t* mask) {
  const size_t grid = static_cast<size_t>(grid_width_) * grid_height_;
  // The grid images are allocated by the first normal frame, so a context used just for hard masks
  // does without them.
  if (edge_band_.size() != grid) {
    for (auto* image :
         {&previous_gray_, &current_gray_, &grid_mask_, &eroded_, &dilated_, &edge_band_}) {
      image->assign(grid, 0);
    }
  }
  Schedule();
  // Also done when the network is skipped; for landscape frames it sets the letterbox size that
  // the output below relies on.
  FillNetworkInput();
  if (!skip_enabled_ || run_) {
    TakeModelMask();
    gaussianBlur(model_mask_.data(), output_width_, output_height_, output_width_, 1,
                 model_mask_.data(), kMaskBlurSigma, output_width_, output_height_, output_width_,
                 1, 0, kMaskBlurTaps);
    for (size_t i = 0; i < model_mask_.size(); ++i) {
      mask_values_[i] = static_cast<float>(model_mask_[i]) * kByteToUnit;
    }
    if (smoother_ == nullptr) {
      smoother_ = std::make_unique<MaskSmoother>(static_cast<int>(mask_values_.size()),
                                                 kSmootherFrequency, kSmootherMinCutoff,
                                                 kSmootherBeta, kSmootherDerivativeCutoff);
    }
    // Each element is smoothed against its own past, and after a change of size or rotation it
    // shows another part of the picture.
    if (size_changed_) smoother_->Reset();
    smoother_->Step(mask_values_.data());
    for (size_t i = 0; i < model_mask_.size(); ++i) model_mask_[i] = UnitToByte(mask_values_[i]);
    // Upsampling goes first because UpdateEdgeBand samples full_mask_.
    if (full_resolution) UpsampleModelMask(true);
    UpdateEdgeBand();
    // Taken after the work, so the time limit in Schedule runs from the end of a run.
    last_run_time_ = clock_();
  }

  if (full_resolution) {
    out_width = frame_width_, out_height = frame_height_;
    std::memcpy(mask, full_mask_.data(), full_mask_.size());
  } else if (Landscape()) {
    out_width = letterbox_width_, out_height = letterbox_height_;
    std::memcpy(mask, model_mask_.data(), static_cast<size_t>(out_width) * out_height);
  } else {
    out_width = output_width_, out_height = output_height_;
    std::memcpy(mask, model_mask_.data(), model_mask_.size());
  }
}

// Neither blurs nor smooths, and leaves the edge band alone. The output has the frame's size
// whatever full_resolution says; a soft value of 127 gives 0 and 128 gives 255.
void AirContext::RunHardMask(int& out_width, int& out_height, uint8_t* mask) {
  FillNetworkInput();
  if (!skip_enabled_ || size_changed_) {
    TakeModelMask();
    UpsampleModelMask(false);
  }
  out_width = frame_width_, out_height = frame_height_;
  for (size_t i = 0; i < full_mask_.size(); ++i)
    mask[i] = full_mask_[i] >= kHardMaskLevel ? 255 : 0;
}

int AirContext::FeedFrame(const uint8_t* pixels, int width, int height, int rotation,
                          bool full_resolution, int& out_width, int& out_height, uint8_t* mask,
                          int mode) {
  // The resizers read a 2 x 2 neighbourhood; turns other than quarter turns are not defined.
  if (pixels == nullptr || width < 2 || height < 2) return kFeedBadArgument;
  // Checked before UpdateGeometry, so a refused frame does not alter the remembered geometry or
  // the buffers.
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
    return kFeedBadArgument;
  }
  UpdateGeometry(width, height, rotation);
  last_frame_ran_ = false;
  rotatePixels(pixels, width, height, 3, rotation, working_.data(), &frame_width_, &frame_height_);
  if (mode == kHardMode) {
    RunHardMask(out_width, out_height, mask);
  } else {
    RunNormal(full_resolution, out_width, out_height, mask);
  }
  return kFeedOk;
}

}  // namespace air
