#include "vision/detectors/alg_aisegment.h"

#include <libyuv/rotate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "effects/base/log.h"
#include "effects/scene/engine.h"
#include "inference/segmentation/air_context.h"
#include "nexo/effects/air_segmentation.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

constexpr uint8_t kRgbFormat = static_cast<uint8_t>(PixelFormat::kRgb8);
constexpr int kNormalMode = 0;
constexpr float kCropOriginTolerance = 0.01f;

// The model and the runtime's skip flag for the engine's performance mode: "/bokeh_b.tavro" for
// mode 1 and "/bokeh_l.tavro" otherwise; skipping in mode 3, and in mode 0 when saving power.
constexpr int kFastModel = 0, kLargeModel = 1;
int ModelFor(int mode) { return mode == 1 ? kFastModel : kLargeModel; }
const char* ModelFile(int model) {
  return model == kFastModel ? "/bokeh_b.tavro" : "/bokeh_l.tavro";
}
bool SkipFor(int mode, bool power_saving) { return mode == 3 || (mode == 0 && power_saving); }

}  // namespace

SharedRef<AiSegmentData> AiSegmentData::Create(Engine* engine) {
  return MakeRef<AiSegmentData>(engine);
}

uint8_t* AiSegmentData::ResizeMask(size_t count) {
  if (bytes_.size() != count) bytes_.assign(count, 0);
  mask = bytes_.data();
  return bytes_.data();
}

AlgAISegment::AlgAISegment(AlgEngine* engine)
    : AlgBizBase(engine), time_cost_("AirImageTime", false) {
  model_dir_ = kDefaultModelDir;
  BELLIS_LOGI("AlgAISegment");
}

AlgAISegment::~AlgAISegment() {
  if (context_ != nullptr) air_destroy_context(context_);
  BELLIS_LOGI("~AlgAISegment destroy");
}

bool AlgAISegment::Init() {
  BELLIS_LOGI("AlgAISegment::Init Begin");
  CreateContextForMode();
  BELLIS_LOGI("AlgAISegment::Init End");
  return AlgBizBase::Init();
}

AlgAISegment::ContextChoice AlgAISegment::ChoiceForMode() const {
  const int mode = engine_ != nullptr ? engine_->segment_performance_mode : 0;
  const bool power_saving = engine_ != nullptr && engine_->power_saving;
  return {ModelFor(mode), SkipFor(mode, power_saving)};
}

void AlgAISegment::CreateContextForMode() {
  const ContextChoice choice = ChoiceForMode();
  if (context_ != nullptr && choice == choice_) return;
  if (context_ != nullptr) air_destroy_context(context_);
  context_ = nullptr;
  choice_ = choice;
  const std::string dir = ResolveModelPath(model_dir_);
  const std::string model = dir + ModelFile(choice.model);
  if (!ModelFilesPresent({model})) return;
  // As air_create_context makes it, keeping why a file was refused for the model's problem.
  std::string refusal;
  try {
    context_ = air::AirContext::Create(choice.model, dir.c_str(), choice.skip,
                                       air::CurrentSystemTimeMs, air::kNetworkThreads, &refusal)
                   .release();
  } catch (const std::exception& error) {
    BELLIS_LOGE("AlgAISegment::Init: %s", error.what());
  }
  if (context_ == nullptr) BELLIS_LOGW("AlgAISegment::Init: no segmentation model");
  NoteModelLoad(context_ != nullptr, model, refusal);
}

uint8_t AlgAISegment::GetInputFormat() { return kRgbFormat; }

bool AlgAISegment::IsSupportFuncType(AlgFuncType type) { return (type & ~kFuncAiSegment) == 0; }

void AlgAISegment::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  // A performance mode or power-saving switch set since the context was made takes hold here.
  if (ChoiceForMode() != choice_) CreateContextForMode();
  if (context_ == nullptr || !input) return;
  // The runtime reads rows of three bytes a pixel; padded rows are packed for it.
  const int32_t stride = input->GetStride();
  if (input->GetPixelFormat() != kRgbFormat || input->GetData() == nullptr ||
      (stride != 0 && stride < input->GetSize().width * 3)) {
    BELLIS_LOGW("invalid input data format: %d, stride %d for %d pixels a row",
                input->GetPixelFormat(), stride, input->GetSize().width);
    // The last mask shows another frame's person: it is not drawn on this one.
    Deliver<AlgAiSegmentFunc>(kFuncAiSegment, SharedRef<SegmentData>());
    return;
  }
  if (Queue(input)) RunTask([this] { Process(); });
}

bool AlgAISegment::Queue(const SharedRef<AlgInputData>& input) {
  std::lock_guard lock(mutex_);
  if (!pending_.empty()) return false;
  SharedRef<AlgAiSegmentTask> task;
  for (const auto& candidate : pool_) {
    if (!candidate->record || !candidate->record->IsInUse()) {
      task = candidate;
      break;
    }
  }
  if (!task) {
    task = MakeRef<AlgAiSegmentTask>(engine_ != nullptr ? engine_->GetEngine() : nullptr);
    pool_.push_front(task);
  }
  if (!task->record) {
    task->record = AiSegmentData::Create(engine_ != nullptr ? engine_->GetEngine() : nullptr);
  }
  task->input = input;
  task->record->IncInUseCount();
  pending_.push_back(task);
  return true;
}

void AlgAISegment::Process() {
  SharedRef<AlgAiSegmentTask> task;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return;
    task = pending_.front();
  }
  const SharedRef<AlgInputData>& input = task->input;
  const SSize size = input->GetSize();
  const int input_angle = input->GetInputAngle();
  const size_t pixels = static_cast<size_t>(size.width) * std::max(size.height, 0);
  if (task->raw_mask.size() != pixels) task->raw_mask.assign(pixels, 0);
  // The mask is cut at the upright size of the frame, whatever the runtime reports back.
  int mask_width = IsSideways(input_angle) ? size.height : size.width;
  int mask_height = IsSideways(input_angle) ? size.width : size.height;
  int upright_width = mask_width;
  int upright_height = mask_height;

  const uint8_t* rgb = input->GetData();
  const size_t row = static_cast<size_t>(size.width) * 3;
  if (input->GetStride() != 0 && static_cast<size_t>(input->GetStride()) != row) {
    task->packed.resize(row * static_cast<size_t>(std::max(size.height, 0)));
    for (int y = 0; y < size.height; ++y) {
      std::memcpy(task->packed.data() + row * y, rgb + static_cast<size_t>(input->GetStride()) * y,
                  row);
    }
    rgb = task->packed.data();
  }

  time_cost_.Begin();
  air_feed_frame(context_, rgb, size.width, size.height, input_angle, true, &upright_width,
                 &upright_height, task->raw_mask.data(), kNormalMode);
  time_cost_.End();
  time_cost_.Print(false, kTimeCostWindow);

  // The mask of the upright picture laid back where the frame's points are, turned back by the
  // output angle, as the effects draw on the picture as it lies.
  const int32_t back = TurnBack(RightAngleTurn(input->GetOutputAngle()));
  if (back != 0) {
    task->turned_mask.resize(task->raw_mask.size());
    const libyuv::RotationMode mode = back == 90    ? libyuv::kRotate90
                                      : back == 180 ? libyuv::kRotate180
                                                    : libyuv::kRotate270;
    const bool sideways = IsSideways(back);
    libyuv::RotatePlane(task->raw_mask.data(), mask_width, task->turned_mask.data(),
                        sideways ? mask_height : mask_width, mask_width, mask_height, mode);
    std::copy(task->turned_mask.begin(), task->turned_mask.end(), task->raw_mask.begin());
    if (sideways) std::swap(mask_width, mask_height);
  }
  PostProcess(*task, mask_width, mask_height);

  Deliver<AlgAiSegmentFunc>(kFuncAiSegment, SharedRef<SegmentData>(task->record));

  std::lock_guard lock(mutex_);
  task->input = nullptr;
  task->record->DecInUseCount();
  if (!pending_.empty() && pending_.front() == task) pending_.pop_front();
}

AlgAISegment::MaskCrop AlgAISegment::CropForOutput(int upright_width, int upright_height) const {
  // The part of the upright mask that the output rectangle shows.
  const Rect out = engine_ != nullptr ? engine_->GetOutRect() : Rect{};
  const RenderMapping mapping = engine_ != nullptr && engine_->GetRenderMapping().enabled
                                    ? engine_->GetRenderMapping()
                                    : RenderMapping{};
  float x = std::max((mapping.offset_x + out.x) / mapping.scale_x, 0.0f);
  float y = std::max((mapping.offset_y + out.y) / mapping.scale_y, 0.0f);
  float width = std::max(out.width / mapping.scale_x, 0.0f);
  float height = std::max(out.height / mapping.scale_y, 0.0f);
  // Measured against the mask itself, so that the crop never leaves it.
  const auto uw = static_cast<float>(upright_width), uh = static_cast<float>(upright_height);
  if (width > uw || x + width > uw || height > uh || y + height > uh) {
    x = 0, y = 0, width = uw, height = uh;
  }
  if (static_cast<int>(width) == 0 || static_cast<int>(height) == 0) {
    x = 0, y = 0, width = uw, height = uh;
  }
  return {x, y, static_cast<int>(width), static_cast<int>(height)};
}

void AlgAISegment::CutMask(AlgAiSegmentTask& task, int upright_width, int upright_height,
                           const MaskCrop& crop, uint8_t* output) const {
  try {
    const cv::Mat raw(upright_height, upright_width, CV_8UC1, task.raw_mask.data());
    cv::Mat region = raw;
    if (crop.x > kCropOriginTolerance || crop.y > kCropOriginTolerance ||
        crop.width != upright_width || crop.height != upright_height) {
      region = raw(
          cv::Rect(static_cast<int>(crop.x), static_cast<int>(crop.y), crop.width, crop.height));
    }
    cv::Mat destination(crop.height, crop.width, CV_8UC1, output);
    // Each step grows the foreground by a pixel: past the mask's longer side another changes
    // nothing, and the steps of a 3 x 3 element are done as one element of their reach, whose
    // side would overflow for a padding near the largest int.
    const int padding = std::min(GetForegroundPadding(), std::max(crop.width, crop.height));
    if (padding > 0) {
      cv::dilate(region, destination, cv::Mat(), cv::Point(-1, -1), padding, cv::BORDER_CONSTANT,
                 cv::morphologyDefaultBorderValue());
    } else {
      region.copyTo(destination);
    }
  } catch (const cv::Exception& error) {
    BELLIS_LOGW("AlgAISegment: %s", error.what());
  }
}

void AlgAISegment::PostProcess(AlgAiSegmentTask& task, int upright_width, int upright_height) {
  const SharedRef<AlgInputData>& input = task.input;
  const MaskCrop crop = CropForOutput(upright_width, upright_height);
  uint8_t* output = task.record->ResizeMask(static_cast<size_t>(crop.width) * crop.height);
  CutMask(task, upright_width, upright_height, crop, output);

  task.record->DescribeFrame(input->GetInputAngle(), input->GetOutputAngle(), input->GetFlipAxis(),
                             engine_ != nullptr && engine_->render_flip_y,
                             {crop.width, crop.height, 0});
}

}  // namespace bellis::algorithm
