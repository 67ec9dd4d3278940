#include "vision/analysis/alg_aiimage_angle.h"

#include <cmath>

#include "effects/base/log.h"
#include "effects/base/types.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

// A point off every axis of symmetry of the unit square: where the render transform takes it
// tells which of the eight turns and mirrors the transform is.
constexpr Vec4 kProbe = {0.3f, 0.4f, 1.0f, 1.0f};
constexpr float kTolerance = 0.01f;

struct Orientation {
  float x;
  float y;
  const char* label;
  int32_t turn;  // Added to the input angle.
  uint8_t flip_axis;
};

// In the order they are tried.
constexpr Orientation kOrientations[] = {
    {0.3f, 0.4f, "POS_X, POS_Y", 0, 0},    {0.3f, 0.6f, "POS_X, POS_Y_N", 180, 2},
    {0.7f, 0.4f, "POS_X_N, POS_Y", 0, 2},  {0.7f, 0.6f, "POS_X_N, POS_Y_N", 180, 0},
    {0.4f, 0.3f, "POS_Y, POS_X", 270, 2},  {0.4f, 0.7f, "POS_Y, POS_X_N", 270, 0},
    {0.6f, 0.3f, "POS_Y_N, POS_X", 90, 0}, {0.6f, 0.7f, "POS_Y_N, POS_X_N", 90, 2},
};

bool Near(float value, float target) { return std::fabs(value - target) < kTolerance; }

const Orientation* Classify(const Vec4& v) {
  for (const auto& orientation : kOrientations) {
    if (Near(v.x, orientation.x) && Near(v.y, orientation.y)) return &orientation;
  }
  return nullptr;
}

bool IsRightAngle(int32_t angle) {
  return angle == 0 || angle == 90 || angle == 180 || angle == 270;
}

}  // namespace

SharedRef<AiImageAngleData> AiImageAngleData::Create(Engine* engine) {
  return MakeRef<AiImageAngleData>(engine);
}

SharedRef<AlgAiImageAngleTask> AlgAiImageAngleTask::Create(Engine* engine) {
  return MakeRef<AlgAiImageAngleTask>(engine);
}

const SharedRef<AiImageAngleData>& AlgAiImageAngleTask::GetData() {
  if (!data_) data_ = AiImageAngleData::Create(GetEngine());
  return data_;
}

AlgAiImageAngle::AlgAiImageAngle(AlgEngine* engine)
    : AlgBizBase(engine), input_mode_(engine->GetAlgInputMode()) {
  BELLIS_LOGD("AlgAiImageAngle::AlgAiImageAngle");
  engine->SetAsync(kAlgBizImageAngle, true);
  engine->SetKeepAlive(kAlgBizImageAngle, true);
}

AlgAiImageAngle::~AlgAiImageAngle() { BELLIS_LOGD("AlgAiImageAngle::~AlgAiImageAngle"); }

bool AlgAiImageAngle::Init() {
  BELLIS_LOGD("AlgAiImageAngle::Init");
  return AlgBizBase::Init();
}

bool AlgAiImageAngle::IsNeedRun() { return enabled_ && IsFrameToRun(); }

uint8_t AlgAiImageAngle::GetInputFormat() { return static_cast<uint8_t>(PixelFormat::kRgb8); }

void AlgAiImageAngle::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  if (input_mode_ != kAlgInputModeAnalyse && input_mode_ != kAlgInputModeKeep) return;
  if (input_mode_ == kAlgInputModeAnalyse && input) {
    AnalyzeAngle(input->GetInputAngle());
    task_->analysed = true;
    const auto& data = task_->GetData();
    // The render flip's half turn and axis together are the vertical mirror that the points,
    // masks and anchors take where they meet the render; turned back by here as well, every
    // result would be turned upside down and mirrored across on top of it.
    int32_t output = data->output_angle;
    uint64_t axis = data->flip_axis;
    if (engine_->render_flip_y && IsRightAngle(data->input_angle)) {
      output = (output + 180) % 360;
      axis = kFlipAxisVertical - axis;
    }
    input->SetInputAngle(data->input_angle);
    input->SetOutputAngle(output);
    input->SetFlipAxis(axis);
    input->SetBaseInputAngle(data->input_angle);
    input->SetBaseOutputAngle(output);
    input->SetBaseFlipAxis(axis);
    engine_->SetCurrentInput(input);
  }
  engine_->PrepareInput();
}

void AlgAiImageAngle::AnalyzeAngle(int32_t input_angle) {
  if (!task_) task_ = AlgAiImageAngleTask::Create(engine_->GetEngine());
  const auto& data = task_->GetData();
  if (input_angle >= 0) data->input_angle = input_angle;
  const bool flip_y = engine_->render_flip_y;
  const Mat4 transform = engine_->render_transform;
  const Vec4 v = transform * kProbe;
  const Orientation* orientation = Classify(v);
  if (orientation == nullptr) {
    BELLIS_LOGD("AlgAiImageAngle::AnalyzeAngle Bad Case: vec4.x=%f, vec4.y=%f", v.x, v.y);
    return;
  }
  if (IsRightAngle(data->input_angle)) {
    int32_t output = data->input_angle + orientation->turn;
    uint8_t axis = orientation->flip_axis;
    if (flip_y) {
      output += 180;
      axis = static_cast<uint8_t>(kFlipAxisVertical - axis);
    }
    data->output_angle = output % 360;
    data->flip_axis = axis;
  }
  BELLIS_LOGD(
      "AlgAiImageAngle::AnalyzeAngle %s [renderFlipY: %d] [inputAngle: %d, outAngle: %d, "
      "flipAxis: %d]",
      orientation->label, flip_y ? 1 : 0, data->input_angle, data->output_angle, data->flip_axis);
}

}  // namespace bellis::algorithm
