#include "vision/body/alg_body_shape.h"

#include <algorithm>
#include <cmath>

#include "effects/base/log.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

// A parameter whose magnitude is at most this counts as zero.
constexpr float kActiveThreshold = 1e-6f;

// The mesh group of each body-shape type; -1 for a type no group uses.
int GroupOfType(int type) {
  if (type >= kBodyFullBody && type <= kBodyThinLeg) return 0;
  if (type == kBodyLongNeck || type == kBodyThinWaist) return 1;
  if (type == kBodyEnhanceBreast) return 2;
  if (type == kBodyThinArm) return 3;
  return -1;
}

// The largest float below 2^31, so every value under it converts to an int32_t.
constexpr float kLargestIntFloat = 2147483520.0f;
// The most persons a body record is read for, whatever it claims.
constexpr size_t kMaxRecordPersons = size_t{1} << 20;

// Truncation toward zero that stays defined for values an int cannot hold.
int32_t TruncToInt(float v) {
  if (!(std::abs(v) < kLargestIntFloat)) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace

AlgBodyShape::AlgBodyShape(AlgEngine* engine)
    : AlgBizBase(engine), time_cost_("AlgBodyShapeTime_Log", false) {
  BELLIS_LOGI("AlgBodyShape");
}

AlgBodyShape::~AlgBodyShape() {
  BELLIS_LOGI("~AlgBodyShape");
  bodies_.Unsubscribe(engine_, this);
}

bool AlgBodyShape::Init() {
  BELLIS_LOGI("AlgBodyShape::Init Begin");
  if (!shape_engine_) shape_engine_ = std::make_unique<BodyShapeEngine>();
  BELLIS_LOGI("AlgBodyShape::Init End");
  return AlgBizBase::Init();
}

bool AlgBodyShape::IsSupportFuncType(AlgFuncType type) { return (type & kFuncBodyShape) == type; }

bool AlgBodyShape::IsBodySubscribed() const { return bodies_.IsSubscribed(); }

bool AlgBodyShape::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  // Refused before anything else, so that the body subscription offered back to this algorithm
  // by the engine goes no further.
  if (!func || !IsSupportFuncType(func->type)) return false;
  const auto bodies = [this]() -> SharedRef<AlgBizFunc> {
    return MakeFunc<AlgAiBodyDetectFunc>(
        engine_->GetEngine(), this,
        [this](const SharedRef<BodyDetectData>& data) { UpdateBodyDetectData(data); });
  };
  if (!bodies_.Subscribe(engine_, bodies)) return false;
  return AlgBizBase::RegisterFunc(func);
}

void AlgBodyShape::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (HasNoFunc()) bodies_.Unsubscribe(engine_, this);
  AlgBizBase::UnRegisterFunc(func);
}

void AlgBodyShape::SetShapeParam(int type, float value) { params_[type] = value; }

bool AlgBodyShape::MovesAny(const std::map<int, float>& params) {
  return std::any_of(params.begin(), params.end(), [](const auto& param) {
    return GroupOfType(param.first) >= 0 && std::abs(param.second) > kActiveThreshold;
  });
}

void AlgBodyShape::UpdateBodyDetectData(const SharedRef<BodyDetectData>& data) {
  BELLIS_LOGI("AlgBodyShape::UpdateBodyDetectData");
  body_data_ = data;
  // A record that holds fewer persons than it counts is read no further than it holds.
  const size_t held =
      data ? std::min({data->joint_points.size() / kBodyPointCount,
                       data->point_scores.size() / kBodyPointCount, data->person_ids.size()})
           : 0;
  const int32_t count =
      data ? std::min(data->person_count, static_cast<int32_t>(std::min(held, kMaxRecordPersons)))
           : 0;
  bodies_used_ = count > 0 ? 1 : count;
  if (bodies_used_ <= 0) {
    if (!key_points_.empty() || !meshes_.empty()) {
      key_points_.clear();
      meshes_.clear();
    }
    return;
  }

  key_points_.resize(static_cast<size_t>(kKeyPointValuesPerBody) * bodies_used_ + 1);
  meshes_.resize(static_cast<size_t>(kBodyMeshGroups) * bodies_used_);
  key_points_[0] = bodies_used_;

  int taken = 0;
  for (int step = 0; taken < bodies_used_; ++step) {
    const int index = step % count;
    const bool wrapped = step >= count;
    const int32_t id = data->person_ids[index];
    if (!(id == tracked_body_id_ || tracked_body_id_ == -1 || wrapped)) continue;
    tracked_body_id_ = id;
    int32_t* out = &key_points_[1 + static_cast<size_t>(kKeyPointValuesPerBody) * taken];
    for (int k = 0; k < kBodyPointCount; ++k) {
      const size_t joint = static_cast<size_t>(index) * kBodyPointCount + k;
      out[3 * k] = TruncToInt(data->joint_points[joint].x);
      out[3 * k + 1] = TruncToInt(data->joint_points[joint].y);
      out[3 * k + 2] = data->point_scores[joint];
    }
    for (int g = 0; g < kBodyMeshGroups; ++g) {
      TriangleShapeData& mesh = meshes_[static_cast<size_t>(g) * bodies_used_ + taken];
      mesh.positions.clear();
      mesh.texcoords.clear();
      mesh.indices.clear();
    }
    ++taken;
  }
  BELLIS_LOGI("AlgBodyShape::UpdateBodyDetectData [bodyId: %d]", tracked_body_id_);
}

bool AlgBodyShape::GroupParams(int group, std::array<float, kBodyShapeParamSlots>& params) const {
  params.fill(0);
  bool active = false;
  for (const auto& [type, value] : params_) {
    if (GroupOfType(type) != group) continue;
    params[type] = value;
    BELLIS_LOGD("AlgBodyShape::DoRun param-%d : %f", type, value);
    if (std::abs(value) > kActiveThreshold) active = true;
  }
  return active;
}

void AlgBodyShape::Deliver(int group, int body_count, int first_index) {
  DeliverToEach([&](AlgBizFunc& func) {
    auto* body = dynamic_cast<AlgBellisAIBodyShapeFunc*>(&func);
    if (body == nullptr) return;
    if (group < 0 || body->group_index == group) body->Call(meshes_, body_count, first_index);
  });
}

void AlgBodyShape::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  const size_t scores = body_data_ ? body_data_->point_scores.size() : 0;
  if (bodies_used_ <= 0 || scores == 0 || !shape_engine_) {
    BELLIS_LOGI("AlgBodyShape::DoRun no body [bodyNum: %d, bodyPointAccuracies: %d]", bodies_used_,
                static_cast<int>(scores));
    Deliver(-1, 0, 0);
    return;
  }
  for (int group = 0; group < kBodyMeshGroups; ++group) {
    std::array<float, kBodyShapeParamSlots> params{};
    if (GroupParams(group, params) && input) {
      const SSize upright = input->GetUprightSize();
      float scale_x = 1;
      float scale_y = 1;
      if (engine_ != nullptr && engine_->scale_to_render) {
        scale_x = engine_->render_scale_x;
        scale_y = engine_->render_scale_y;
      }
      const int width = TruncToInt(static_cast<float>(upright.width) * scale_x);
      const int height = TruncToInt(static_cast<float>(upright.height) * scale_y);
      const bool keep_y = engine_ == nullptr || !engine_->render_flip_y;
      // The points' picture turned by the output angle stands the body upright. Points whose
      // rows count upwards see that clockwise turn the other way round.
      const int32_t angle = RightAngleTurn(input->GetOutputAngle());
      const int32_t turn = keep_y ? angle : TurnBack(angle);
      time_cost_.Begin();
      TriangleShapeData& mesh = meshes_[static_cast<size_t>(group) * bodies_used_];
      if (turn == 0) {
        shape_engine_->LoadKeyPoints(key_points_, keep_y, width, height);
        shape_engine_->BuildGroupMesh(params, mesh.positions, mesh.texcoords, mesh.indices);
      } else {
        TurnKeyPoints(turn, width, height);
        const bool sideways = IsSideways(turn);
        shape_engine_->LoadKeyPoints(upright_points_, keep_y, sideways ? height : width,
                                     sideways ? width : height);
        shape_engine_->BuildGroupMesh(params, mesh.positions, mesh.texcoords, mesh.indices);
        TurnMeshBack(mesh, turn, width, height);
      }
      time_cost_.End();
      time_cost_.Print(false, kTimeCostWindow);
    }
    Deliver(group, bodies_used_, group * bodies_used_);
  }
}

void AlgBodyShape::TurnKeyPoints(int32_t turn, int width, int height) {
  upright_points_ = key_points_;
  for (size_t k = 1; k + 2 < upright_points_.size(); k += 3) {
    if (upright_points_[k + 2] <= 0) continue;  // a missing point stays where it is read as one
    const int32_t x = key_points_[k], y = key_points_[k + 1];
    // Pixel (x, y) of the unturned picture is pixel (height - 1 - y, x) of the picture turned a
    // quarter clockwise, (width - 1 - x, height - 1 - y) of the half turn and (y, width - 1 - x)
    // of three quarters.
    upright_points_[k] = turn == 90 ? height - 1 - y : turn == 180 ? width - 1 - x : y;
    upright_points_[k + 1] = turn == 90 ? x : turn == 180 ? height - 1 - y : width - 1 - x;
  }
}

void AlgBodyShape::TurnMeshBack(TriangleShapeData& mesh, int32_t turn, int width, int height) {
  // The engine's meshes put pixel p of a side of n pixels at p / n, its texture coordinates from
  // 0 to 1 and its positions from -1 to 1: the pixels' correspondence of TurnKeyPoints in those
  // fractions, so that an unmoved vertex stays unmoved and the patches land on the same pixels.
  const float px = 1.0f / static_cast<float>(width), py = 1.0f / static_cast<float>(height);
  const auto back = [turn](float& a, float& b, float far_x, float far_y) {
    const float u = a, v = b;
    a = turn == 90 ? v : far_x - (turn == 180 ? u : v);
    b = turn == 270 ? u : far_y - (turn == 180 ? v : u);
  };
  for (size_t i = 0; i + 1 < mesh.texcoords.size(); i += 2) {
    back(mesh.texcoords[i], mesh.texcoords[i + 1], 1 - px, 1 - py);
  }
  for (size_t i = 0; i + 1 < mesh.positions.size(); i += 2) {
    back(mesh.positions[i], mesh.positions[i + 1], -2 * px, -2 * py);
  }
}

}  // namespace bellis::algorithm
