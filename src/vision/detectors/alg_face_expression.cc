#include "vision/detectors/alg_face_expression.h"

#include <cmath>
#include <numeric>

#include "effects/base/log.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm {
namespace {

constexpr float kEyeEpsilon = 0.0001f;
constexpr float kEpsilon = 0.00001f;
constexpr float kEyeDrop = 0.35f;
constexpr float kCheekChange = 0.5f;
constexpr float kBrowRise = 0.15f;
constexpr float kBrowMinPitch = -0.5f;
constexpr float kMouthOpen = 0.4f;
constexpr float kLipChange = 0.15f;
constexpr double kLipTotal = 0.6;

// Histories of interleaved series: how many values each holds at most.
constexpr size_t kEyeValues = 16;
constexpr size_t kCheekValues = 10;
constexpr size_t kBrowValues = 6;
constexpr size_t kMouthValues = 9;

// The mean of series `series` of `stride` interleaved series: (epsilon + sum) / entries; the
// current value while the history is empty.
float Mean(const std::deque<float>& history, size_t stride, size_t series, float epsilon,
           float current) {
  const size_t entries = history.size() / stride;
  if (entries == 0) return current;
  float sum = 0;
  for (size_t i = series; i < history.size(); i += stride) sum += history[i];
  return (epsilon + sum) / static_cast<float>(entries);
}

// Drops the oldest entry when full, then appends the current values.
void Push(std::deque<float>& history, size_t capacity, std::initializer_list<float> values) {
  if (history.size() >= capacity) {
    for (size_t i = 0; i < values.size() && !history.empty(); ++i) history.pop_front();
  }
  history.insert(history.end(), values.begin(), values.end());
}

}  // namespace

SharedRef<FaceExpressionData> FaceExpressionData::Create(Engine* engine) {
  return MakeRef<FaceExpressionData>(engine);
}

AlgFaceExpression::AlgFaceExpression(AlgEngine* engine) : AlgBizBase(engine) {}

AlgFaceExpression::~AlgFaceExpression() { Unsubscribe(); }

bool AlgFaceExpression::IsSupportFuncType(AlgFuncType type) {
  return (type & kFuncFaceExpression) == type;
}

bool AlgFaceExpression::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (!func || !IsSupportFuncType(func->type)) return false;
  const auto faces = [this]() -> SharedRef<AlgBizFunc> {
    auto face_info = MakeFunc<AlgFaceInfoFunc>(
        engine_->GetEngine(), this, [this](const TFaceInfos* infos) { UpdateFaceInfos(infos); });
    face_info->name = "AlgFaceExpression";
    return face_info;
  };
  // Without faces there is nothing to report: the subscription is refused.
  if (engine_ != nullptr && !face_info_.Subscribe(engine_, faces)) return false;
  return AlgBizBase::RegisterFunc(func);
}

void AlgFaceExpression::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  AlgBizBase::UnRegisterFunc(func);
  if (HasNoFunc()) Unsubscribe();
}

void AlgFaceExpression::Unsubscribe() { face_info_.Unsubscribe(engine_, this); }

void AlgFaceExpression::UpdateFaceInfos(const TFaceInfos* infos) {
  if (infos == nullptr) return;
  render_size_ = infos->frame;
  face_count_ = infos->GetFaceCount();
  if (face_count_ < 1) return;
  pose_ = infos->GetEulerAngles(0);
  const float* points = infos->GetLandmarks(0);
  if (points == nullptr) return;
  landmarks_.resize(kLandmarkCount);
  for (int i = 0; i < kLandmarkCount; ++i) landmarks_[i] = {points[2 * i], points[2 * i + 1]};
}

void AlgFaceExpression::DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) {
  if (face_count_ < 1 || landmarks_.empty()) return;
  SharedRef<FaceExpressionData> record =
      FaceExpressionData::Create(engine_ != nullptr ? engine_->GetEngine() : nullptr);
  record->expressions = Evaluate();
  Deliver<AlgAaiFaceExpressionFunc>(kFuncFaceExpression, record);
}

std::vector<int32_t> AlgFaceExpression::Evaluate() {
  std::vector<int32_t> fired;
  if (landmarks_.size() < static_cast<size_t>(kLandmarkCount)) return fired;
  for (int32_t id : {EyeRule(), CheekRule(), BrowRule(), MouthOpenRule(), LipRule()}) {
    if (id != 0) fired.push_back(id);
  }
  return fired;
}

// Eyes closing: the height of each eye over its width falls well below its recent average. During
// a long closing it fires on every other frame.
int32_t AlgFaceExpression::EyeRule() {
  const float left = (D(54, 56) + D(53, 57)) / (2 * D(52, 55));
  const float right = (D(60, 62) + D(59, 63)) / (2 * D(58, 61));
  const float mean_left = Mean(eye_history_, 2, 0, kEyeEpsilon, left);
  const float mean_right = Mean(eye_history_, 2, 1, kEyeEpsilon, right);
  int32_t result = 0;
  if ((mean_left - left) / mean_left > kEyeDrop || (mean_right - right) / mean_right > kEyeDrop) {
    if (eye_run_ % 2 == 0) result = kExpressionEyesClosed;
    ++eye_run_;
  } else {
    eye_run_ = 0;
  }
  Push(eye_history_, kEyeValues, {left, right});
  return result;
}

// Cheeks: the distance from each side of the face contour to the nose changes by half.
int32_t AlgFaceExpression::CheekRule() {
  const float a = D(5, 82);
  const float b = D(27, 83);
  const float mean_a = Mean(cheek_history_, 2, 0, kEpsilon, a);
  const float mean_b = Mean(cheek_history_, 2, 1, kEpsilon, b);
  const bool moved =
      std::abs(a - mean_a) / mean_a > kCheekChange || std::abs(b - mean_b) / mean_b > kCheekChange;
  Push(cheek_history_, kCheekValues, {a, b});
  return moved ? kExpressionCheeks : 0;
}

// Brows raised: each brow's height over the eyes, in eye-corner distances, rises above its recent
// average while the head is not bowed. During a long raise it fires on every third frame.
int32_t AlgFaceExpression::BrowRule() {
  const float span = D(55, 58);
  const float left = (D(65, 72) + D(66, 72)) / 2 / span;
  const float right = (D(69, 75) + D(70, 75)) / 2 / span;
  const float mean_left = Mean(brow_history_, 2, 0, kEpsilon, left);
  const float mean_right = Mean(brow_history_, 2, 1, kEpsilon, right);
  int32_t result = 0;
  if ((left - mean_left) / mean_left > kBrowRise || (right - mean_right) / mean_right > kBrowRise) {
    if (brow_run_ % 3 == 0 && pose_.y > kBrowMinPitch) result = kExpressionBrowsRaised;
    ++brow_run_;
  } else {
    brow_run_ = 0;
  }
  Push(brow_history_, kBrowValues, {left, right});
  return result;
}

// Mouth open: the inner lips' gap over the nose width.
int32_t AlgFaceExpression::MouthOpenRule() const {
  return D(98, 102) / D(47, 51) > kMouthOpen ? kExpressionMouthOpen : 0;
}

// Lips moving: the lip widths change together, the middle one by more than its share.
int32_t AlgFaceExpression::LipRule() {
  const float g1 = D(97, 94);
  const float g2 = D(99, 92);
  const float g3 = D(98, 93);
  const float m1 = Mean(mouth_history_, 3, 0, kEpsilon, g1);
  const float m2 = Mean(mouth_history_, 3, 1, kEpsilon, g2);
  const float m3 = Mean(mouth_history_, 3, 2, kEpsilon, g3);
  const float e = mouth_history_.empty() ? 0.0f : std::abs(g3 - m3) / m3;
  const double s = static_cast<double>(std::abs(g2 - m2) / m2) +
                   static_cast<double>(std::abs(g1 - m1) / m1) + 2.0 * static_cast<double>(e);
  Push(mouth_history_, kMouthValues, {g1, g2, g3});
  return e > kLipChange && s > kLipTotal ? kExpressionLips : 0;
}

}  // namespace bellis::algorithm
