/*
 * Turns the latest face data into warped grid meshes, one for each face handled. The face
 * detector's callback stores landmarks, poses and frame size in UpdateFaceInfos, and DoRun later
 * reads them, so a face reaches the library only after that callback has run. Strengths live in
 * the library context: user values are written there directly, while automatic ones wait in a
 * buffer under param_mutex_ until DoRun loads them. The manual_allowed_ flag keeps the two sources
 * apart. Init must have made the context before a warp can give a mesh.
 */
#include "vision/faceshape/alg_face_aai.h"

#include <algorithm>
#include <utility>

#include "effects/base/log.h"
#include "inference/aai/toolkit/status.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm {
namespace {

constexpr int kGridSide = 20;
// Marks a parameter type without a library adjustment; FaceShapeAdjustmentOf gives the same value
// for a type out of range, so callers need one test for both.
constexpr int kNotApplied = -1;
// The library's strengths are a hundred times the component's: 0.5 from the component becomes 50.
constexpr float kComponentScale = 100.0f;
constexpr int kStatusPeriod = 10;

// The library adjustment of each face-shape parameter type.
constexpr std::array<int, kFaceShapeParamTypeCount> kAdjustmentOfType = {
    AAI_SHAPE_CUT_CHEEK,    AAI_SHAPE_CUT_FACE,
    AAI_SHAPE_THIN_FACE,    AAI_SHAPE_LONG_FACE,
    AAI_SHAPE_LOWER_JAW,    kNotApplied,
    AAI_SHAPE_THIN_JAW,     AAI_SHAPE_THIN_MANDIBLE,
    AAI_SHAPE_BIG_EYE,      AAI_SHAPE_EYE_ANGLE1,
    AAI_SHAPE_CANTHUS,      AAI_SHAPE_CANTHUS1,
    AAI_SHAPE_EYE_ANGLE2,   AAI_SHAPE_EYE_TD_ANGLE,
    AAI_SHAPE_THIN_NOSE,    AAI_SHAPE_NOSEWING,
    AAI_SHAPE_NASAL_HEIGHT, kNotApplied,
    AAI_SHAPE_MOUTH_WIDTH,  kNotApplied,
    AAI_SHAPE_MOUTH_HIGH,   AAI_SHAPE_PHILTRUM,
    AAI_SHAPE_HAIR_LINE,    AAI_SHAPE_SMILE,
};

// Floats in one face's landmark block, 2 x 106 = 212, so face 2 starts at float 424 of landmarks_.
constexpr int kPointsPerFace = 2 * kFaceShapeLandmarkCount;

}  // namespace

int FaceShapeAdjustmentOf(int type) {
  if (type < 0 || type >= kFaceShapeParamTypeCount) return kNotApplied;
  return kAdjustmentOfType[type];
}

// Divides the library's declared limits by 100, so a declared 0 to 100 comes back as 0 to 1. When
// the library does not return AAI_RET_OK the struct's defaults, -1 to 1, stand.
FaceShapeParamRange FaceShapeParamRangeOf(int type) {
  FaceShapeParamRange range;
  float lowest = 0;
  float highest = 0;
  if (aai_face_shape_beauty_declared_range(FaceShapeAdjustmentOf(type), &lowest, &highest) ==
      AAI_RET_OK) {
    range.lowest = lowest / kComponentScale;
    range.highest = highest / kComponentScale;
  }
  return range;
}

SharedRef<AutoFaceShapeData> AutoFaceShapeData::Create(Engine* engine) {
  return MakeRef<AutoFaceShapeData>(engine);
}

AlgFaceAai::AlgFaceAai(AlgEngine* engine)
    : AlgBizBase(engine), time_cost_("ALG_PROCESS_TIME_aai", true) {
  if (engine_ != nullptr) engine_->SetKeepAlive(kAlgBizFaceAai, true);
}

AlgFaceAai::~AlgFaceAai() {
  // The estimator's task calls back into this object: it ends before anything here goes.
  std::shared_ptr<AlgAutoFaceShape> estimator = auto_face_shape();
  // Called on a copy of the pointer, with auto_mutex_ free: a result being delivered takes that
  // mutex in PublishStatus, so holding it while waiting for the task could block both threads.
  if (estimator) estimator->StopTaskThread();
  if (context_ != nullptr) aai_destroy_face_shape_beauty_context(&context_);
  Unsubscribe();
  {
    std::lock_guard lock(auto_mutex_);
    auto_face_shape_.reset();
  }
}

bool AlgFaceAai::Init() {
  neutral_strengths_.fill(0);
  neutral_enabled_.fill(0);
  // A repeated Init keeps the existing context and the strengths loaded in it; it clears just the
  // neutral arrays.
  if (context_ == nullptr) context_ = aai_create_face_shape_beauty_context(kGridSide, kGridSide);
  enabled_ = context_ != nullptr;
  return enabled_;
}

bool AlgFaceAai::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (!func || !IsSupportFuncType(func->type)) return false;
  // Builds the face subscription on request. Its callback holds a bare this, which is why the
  // destructor has to unsubscribe.
  const auto faces = [this]() -> SharedRef<AlgBizFunc> {
    auto face_info = MakeFunc<AlgFaceInfoFunc>(
        engine_->GetEngine(), this, [this](const TFaceInfos* infos) { UpdateFaceInfos(infos); });
    face_info->name = "AlgFaceAai";
    return face_info;
  };
  if (engine_ != nullptr && !face_info_.Subscribe(engine_, faces)) return false;
  return AlgBizBase::RegisterFunc(func);
}

void AlgFaceAai::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  // The base class removes the subscription first, so that HasNoFunc sees the list without it.
  AlgBizBase::UnRegisterFunc(func);
  if (HasNoFunc()) Unsubscribe();
}

void AlgFaceAai::Unsubscribe() { face_info_.Unsubscribe(engine_, this); }

// Returns a counted copy, which keeps the estimator alive for the caller after the lock is
// released.
std::shared_ptr<AlgAutoFaceShape> AlgFaceAai::auto_face_shape() const {
  std::lock_guard lock(auto_mutex_);
  return auto_face_shape_;
}

void AlgFaceAai::UpdateFaceInfos(const TFaceInfos* infos) {
  // A null result leaves the previous faces in place, and the next DoRun warps them again.
  if (infos == nullptr) return;
  render_size_ = infos->frame;
  face_count_ = std::max(0, infos->GetFaceCount());
  landmarks_ = ToNormalized106Points(infos, false);
  poses_.clear();
  for (int i = 0; i < face_count_; ++i) poses_.push_back(infos->GetEulerAngles(i));
  const std::shared_ptr<AlgAutoFaceShape> estimator = auto_face_shape();
  if (estimator && estimator->IsEnable()) estimator->UpdateFaceInfos(infos);
}

void AlgFaceAai::SetAutoFaceShape(bool on) {
  std::shared_ptr<AlgAutoFaceShape> estimator = auto_face_shape();
  if (on && !estimator) {
    estimator = std::make_shared<AlgAutoFaceShape>(engine_);
    if (estimator->Init([this](float* strengths, signed char* flags) {
          return OnAutoFaceShapeResult(strengths, flags);
        })) {
      BELLIS_LOGI("AlgAutoFaceShape init successed\n");
    } else {
      BELLIS_LOGE("AlgAutoFaceShape init failed\n");
    }
    std::lock_guard lock(auto_mutex_);
    auto_face_shape_ = estimator;
  }
  // Switching off before an estimator exists, or to the state it already has, publishes no status
  // and leaves the loaded strengths alone.
  if (!estimator || estimator->IsEnable() == on) return;
  estimator->SetEnable(on);
  if (on) {
    status_frame_counter_ = 0;
    PublishStatus(kAutoFaceShapeSwitchedOn);
    // Manual strengths are shut out before the neutral set is loaded, and on switching off they
    // are let in after it, so the neutral set does not overwrite one that was just accepted.
    manual_allowed_ = false;
    LoadParams(neutral_strengths_.data(), neutral_enabled_.data());
  } else {
    PublishStatus(kAutoFaceShapeSwitchedOff);
    LoadParams(neutral_strengths_.data(), neutral_enabled_.data());
    manual_allowed_ = true;
  }
}

bool AlgFaceAai::IsAutoFaceShapeOn() const {
  const std::shared_ptr<AlgAutoFaceShape> estimator = auto_face_shape();
  return estimator && estimator->IsEnable();
}

std::string AlgFaceAai::GetAutoFaceShapeWaitingReason() const {
  const std::shared_ptr<AlgAutoFaceShape> estimator = auto_face_shape();
  return estimator ? estimator->GetWaitingReason() : std::string();
}

void AlgFaceAai::SetFaceShapeParam(int type, float value) {
  if (!manual_allowed_.load()) return;
  const int adjustment = FaceShapeAdjustmentOf(type);
  if (adjustment == kNotApplied) return;
  aai_face_shape_beauty_set_strength(adjustment, context_, value * kComponentScale);
  aai_face_shape_beauty_set_enabled(adjustment, 1, context_);
}

// Runs on the estimator's thread and leaves the library context alone, since DoRun may be using
// it. Lock order is param_mutex_ first, then auto_mutex_ inside PublishStatus; taking them the
// other way round elsewhere could deadlock.
int AlgFaceAai::OnAutoFaceShapeResult(const float* strengths, const signed char* flags) {
  std::lock_guard lock(param_mutex_);
  PublishStatus(kAutoFaceShapeAccepted);
  if (strengths != nullptr && flags != nullptr) {
    std::copy(strengths, strengths + kFaceShapeAdjustmentCount, auto_strengths_.begin());
    for (int i = 0; i < kFaceShapeAdjustmentCount; ++i) {
      auto_enabled_[i] = static_cast<uint8_t>(flags[i]);
    }
    // Set after both arrays are filled and still under the mutex, so DoRun cannot load a
    // half-written set.
    auto_pending_ = true;
  }
  return 0;
}

void AlgFaceAai::LoadParams(const float* strengths, const uint8_t* enabled) {
  if (context_ != nullptr) aai_face_shape_beauty_set_params(context_, strengths, enabled);
}

void AlgFaceAai::PublishStatus(int32_t status) {
  SharedRef<AutoFaceShapeData> record =
      AutoFaceShapeData::Create(engine_ != nullptr ? engine_->GetEngine() : nullptr);
  record->status = status;
  // Without an estimator the three angles stay 0.
  if (const std::shared_ptr<AlgAutoFaceShape> estimator = auto_face_shape()) {
    const Vec3 pose = estimator->GetPose();
    record->yaw = pose.x;
    record->pitch = pose.y;
    record->roll = pose.z;
  }
  Deliver<AlgAutoFaceShapeFunc>(kFuncAutoFaceShape, record);
}

void AlgFaceAai::WarpFace(int i, const Rect& out_rect, bool flip, Face3dData& mesh) {
  // Mesh objects are reused from frame to frame, so they are emptied first; a failed warp then
  // leaves an empty mesh and not the previous frame's shape.
  mesh.positions.clear();
  mesh.texcoords.clear();
  mesh.indices.clear();
  mesh.frame_width = static_cast<int32_t>(out_rect.width);
  mesh.frame_height = static_cast<int32_t>(out_rect.height);
  mesh.frame_word = 0;
  const Vec3& angles = poses_[i];
  // The library takes (pitch, yaw, roll) while poses_ holds (yaw, pitch, roll). With a flipped
  // render, yaw and roll change sign and pitch does not.
  float pose[3] = {angles.y, flip ? -angles.x : angles.x, flip ? -angles.z : angles.z};
  float* vertices = nullptr;
  float* texcoords = nullptr;
  int16_t* indices = nullptr;
  int32_t vertex_count = 0;
  int32_t triangle_count = 0;
  time_cost_.Begin();
  const int32_t status =
      aai_face_shape_beauty_process(&vertices, &texcoords, &indices, &vertex_count, &triangle_count,
                                    landmarks_.data() + static_cast<size_t>(i) * kPointsPerFace,
                                    pose, render_size_.width, render_size_.height, context_);
  time_cost_.End();
  time_cost_.Print(false, kTimeCostWindow);
  if (status != 0 || vertex_count <= 0 || triangle_count <= 0) return;
  // The library hands back pointers to its own arrays; they are copied here with two floats a
  // vertex, so 400 vertices give 800 floats.
  mesh.positions.assign(vertices, vertices + 2 * static_cast<size_t>(vertex_count));
  mesh.texcoords.assign(texcoords, texcoords + 2 * static_cast<size_t>(vertex_count));
  mesh.indices.reserve(3 * static_cast<size_t>(triangle_count));
  for (int32_t t = 0; t < 3 * triangle_count; ++t) {
    // Reinterprets the signed 16-bit index as unsigned: a stored -1 becomes 65535, so indices
    // above 32767 survive.
    mesh.indices.push_back(static_cast<uint16_t>(indices[t]));
  }
}

void AlgFaceAai::DoRun(const SharedRef<AlgInputData>& input, int flag) {
  if (const std::shared_ptr<AlgAutoFaceShape> estimator = auto_face_shape();
      estimator && estimator->IsNeedRun()) {
    if (status_frame_counter_ == 0) PublishStatus(kAutoFaceShapeRunning);
    // Counts 0 to 9 and wraps, so the running status goes out on estimation frames 0, 10, 20 and
    // so on; switching on resets it.
    status_frame_counter_ = (status_frame_counter_ + 1) % kStatusPeriod;
    estimator->DoRun(input, flag);
  }
  // The flag is read without the lock, so frames with no new result never wait for the estimator's
  // thread. It is cleared under the lock, so a result arriving meanwhile sets it again afterwards.
  if (auto_pending_.load()) {
    std::lock_guard lock(param_mutex_);
    LoadParams(auto_strengths_.data(), auto_enabled_.data());
    auto_pending_ = false;
  }

  // Faces whose landmarks did not come (no engine to normalise them) are not warped.
  const int with_points = static_cast<int>(landmarks_.size() / kPointsPerFace);
  // The smallest count wins, which keeps WarpFace inside landmarks_ and poses_: six faces with
  // full data give 4, and three faces with no landmarks give 0.
  const int n = std::min({max_faces_, face_count_, with_points, static_cast<int>(poses_.size())});
  if (n <= 0) {
    meshes_.clear();
  } else if (meshes_.size() < static_cast<size_t>(n)) {
    meshes_.resize(n);
  }
  const Rect out_rect = engine_ != nullptr ? engine_->GetOutRect() : Rect{};
  const bool flip = engine_ != nullptr && engine_->render_flip_y;
  for (int i = 0; i < n; ++i) WarpFace(i, out_rect, flip, meshes_[i]);
  Deliver<AlgFace3DFunc>(kFuncFace3D, meshes_.empty() ? nullptr : meshes_.data(), n);
}

}  // namespace bellis::algorithm
