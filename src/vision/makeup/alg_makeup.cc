/*
 * Turns the landmarks of the face detector into a fitted mesh for each makeup subscription. The
 * face-info callback conditions and stores the points; DoRun fits whatever the last callback left,
 * using the fitter of the subscription's type, and then delivers the results. Subscriptions of one
 * type share a fitter, which is made and dropped with them under mutex_. The eyeball type also
 * builds an eye mask and refines points_ in place, so the order of the subscriptions decides which
 * meshes see the refined irises.
 */
#include "vision/makeup/alg_makeup.h"

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <utility>

#include "effects/base/log.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"
#include "vision/makeup/makeup_landmarks.h"

namespace bellis::algorithm {
namespace {

struct TypeInfo {
  const char* name;
  int32_t kind;
};
// Indexed by the MakeupType value, so the rows must keep the order of the enum. Several types
// share a mesh kind, yet each type gets a fitter of its own.
constexpr TypeInfo kTypes[kMakeupTypeCount] = {
    {"whold", kMeshKindWhole},
    {"highlight", kMeshKindHighlight},
    {"eyeBall", kMeshKindEyeball},
    {"mouth", kMeshKindMouth},
    {"wocan", kMeshKindHighlight},
    {"brow", kMeshKindEyebrow},
    {"blush", kMeshKindHighlight},
    {"eyeShadow", 7},
    {"eyeLiner", 8},
    {"eyeLash", 9},
    {"wholeHighlight", kMeshKindWhole},
};

bool IsMakeupType(int32_t type) { return type >= 0 && type < kMakeupTypeCount; }

// The part type of a makeup subscription; -1 for anything else.
int32_t TypeOf(const AlgBizFunc& func) {
  const auto* makeup = dynamic_cast<const AlgMakeupFunc*>(&func);
  return makeup != nullptr ? static_cast<int32_t>(makeup->makeup_type) : -1;
}

}  // namespace

int32_t MeshKindForMakeupType(MakeupType type) {
  const int32_t t = static_cast<int32_t>(type);
  return IsMakeupType(t) ? kTypes[t].kind : -1;
}

const char* MakeupTypeName(MakeupType type) {
  const int32_t t = static_cast<int32_t>(type);
  return IsMakeupType(t) ? kTypes[t].name : "";
}

AlgMakeup::AlgMakeup(AlgEngine* engine) : AlgBizBase(engine) {
  if (engine_ != nullptr) engine_->SetKeepAlive(kAlgBizMakeup, true);
}

AlgMakeup::~AlgMakeup() {
  {
    std::lock_guard lock(mutex_);
    for (auto& fitter : fitters_) {
      if (!fitter) continue;
      fitter.reset();
      BELLIS_LOGI("pictor_dl_faceMakeup_destroy success");
    }
  }
  face_info_.Unsubscribe(engine_, this);
}

bool AlgMakeup::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (!func || !IsSupportFuncType(func->type)) return false;
  const int32_t type = TypeOf(*func);
  if (!IsMakeupType(type)) {
    BELLIS_LOGW("AlgMakeup::RegisterFunc refused makeup type %d", type);
    return false;
  }
  // Comes before the fitter is made, so that a failure here returns with nothing to undo.
  if (!face_info_.Subscribe(engine_, this, "AlgMakeup",
                            [this](const TFaceInfos* infos) { UpdateFacePoints(infos); })) {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (!fitters_[type]) {
      auto fitter = std::make_unique<FaceMeshFitter>();
      fitter->Setup(kTypes[type].kind, MakeupResourceFolder(model_dir_),
                    MakeupResourceOpener(engine_));
      fitters_[type] = std::move(fitter);
      BELLIS_LOGI("pictor_dl_face3DFaceMakeup_create success");
    }
  }
  return AlgBizBase::RegisterFunc(func);
}

void AlgMakeup::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (!func) return;
  AlgBizBase::UnRegisterFunc(func);
  const int32_t type = TypeOf(*func);
  // Taken after the base class has dropped func, so the search below sees the remaining
  // subscriptions, and the fitter goes with the last one of its type.
  const auto funcs = GetFuncs();
  if (IsMakeupType(type)) {
    const bool still_used = std::any_of(funcs->begin(), funcs->end(),
                                        [type](const auto& f) { return TypeOf(*f) == type; });
    std::lock_guard lock(mutex_);
    if (!still_used && fitters_[type]) {
      fitters_[type].reset();
      BELLIS_LOGI("pictor_dl_faceMakeup_destroy success");
    }
  }
  if (funcs->empty()) face_info_.Unsubscribe(engine_, this);
}

bool AlgMakeup::HasFitter(MakeupType type) {
  const int32_t t = static_cast<int32_t>(type);
  if (!IsMakeupType(t)) return false;
  std::lock_guard lock(mutex_);
  return fitters_[t] != nullptr;
}

void AlgMakeup::UpdateFacePoints(const TFaceInfos* infos) {
  if (infos == nullptr) return;
  const bool flipped = engine_ != nullptr && engine_->render_flip_y;
  face_count_ = infos->GetFaceCount();
  frame_ = infos->frame;
  std::vector<Vec3> points = To280Vec3Points(infos);
  points = CloseMouthContour(std::move(points), flipped);
  points = StabilizeFacePoints(std::move(points), previous_points_);
  // Saved before the eyebrows are widened. Saving the widened points would feed the widening back
  // into the next frame's stabilizing.
  previous_points_ = points;
  points_ = WidenEyebrowContours(std::move(points));
  angles_ = FaceAngles(infos, flipped);
  gender_bits_ = infos->gender_bits;
}

uint8_t* AlgMakeup::GetMaskBuffer(int width, int height) {
  // An unchanged size returns the same bytes with the last mask still in them, so the caller has
  // to overwrite or clear them.
  if (width == mask_width_ && height == mask_height_ && !mask_.empty()) return mask_.data();
  mask_.clear();
  mask_width_ = width;
  mask_height_ = height;
  if (width <= 0 || height <= 0) return nullptr;
  mask_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  return mask_.data();
}

const uint8_t* AlgMakeup::PackedImage(AlgInputData& input, int width, int height) {
  input.EnsureRgb();
  const uint8_t* data = input.GetData();
  if (data == nullptr || input.GetPixelFormat() != static_cast<uint8_t>(PixelFormat::kRgb8)) {
    return nullptr;
  }
  const SSize raw = input.GetSize();
  const size_t row = static_cast<size_t>(raw.width) * 3;
  // A stride of 0 or less stands for rows without padding. At a width of 100 a row has 300 bytes:
  // a stride of 300 returns the data as it is, while 304 makes the loop below copy 300 bytes of
  // each row and leave out 4.
  const size_t stride = input.GetStride() > 0 ? static_cast<size_t>(input.GetStride()) : row;
  if (static_cast<int64_t>(raw.width) * raw.height != static_cast<int64_t>(width) * height ||
      stride < row) {
    return nullptr;
  }
  if (stride == row) return data;
  packed_.resize(row * static_cast<size_t>(raw.height));
  for (int y = 0; y < raw.height; ++y) {
    std::memcpy(packed_.data() + row * y, data + stride * y, row);
  }
  return packed_.data();
}

void AlgMakeup::FillEyeMask(AlgInputData& input, Face3dData& result) {
  const SSize upright = input.GetUprightSize();
  const int width = upright.width;
  const int height = upright.height;
  uint8_t* buffer = GetMaskBuffer(width, height);
  const RenderMapping mapping = engine_ != nullptr ? engine_->GetRenderMapping() : RenderMapping{};
  Vec2 scale{1, 1};
  if (mapping.enabled && mapping.scale_x > 0 && mapping.scale_y > 0) {
    scale = {mapping.scale_x, mapping.scale_y};
  }
  int lower = kIrisLowerDefault;
  int upper = kIrisUpperDefault;
  // A frame that cannot be read as packed RGB gets an empty mask and keeps its irises.
  const uint8_t* image = buffer != nullptr ? PackedImage(input, width, height) : nullptr;
  if (image != nullptr) {
    BuildEyeRegionMask(points_, scale, height, width, image, buffer, &lower, &upper, face_count_);
    // Has to follow the mask step, which fills in the two thresholds; their midpoint is used here,
    // so 60 and 100 would give 80. It works on points_ itself, which the fits after it read.
    RefineIris(points_, scale, height, width, image, (lower + upper) / 2, face_count_);
  } else if (buffer != nullptr) {
    std::fill(mask_.begin(), mask_.end(), uint8_t{0});
  }
  auto info = DynamicRefCast<Face3dMaskInfo>(result.extra);
  if (!info) {
    info = MakeRef<Face3dMaskInfo>(engine_ != nullptr ? engine_->GetEngine() : nullptr);
    result.extra = info;
  }
  if (info->width != width || info->height != height) info->size_changed = 1;
  info->width = width;
  info->height = height;
  info->reserved = 0;
  info->lower_threshold = lower;
  info->upper_threshold = upper;
  // Points into mask_, which every eyeball subscription shares and the next frame rewrites. It is
  // null when the upright size is empty.
  info->mask = buffer;
}

void AlgMakeup::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  const auto funcs = GetFuncs();
  // The list grows with the subscriptions and does not shrink, so meshes are reused by position
  // from frame to frame.
  while (results_.size() < funcs->size()) {
    results_.push_back(Face3dData::Create(engine_ != nullptr ? engine_->GetEngine() : nullptr));
  }
  if (funcs->empty()) return;
  const bool flipped = engine_ != nullptr && engine_->render_flip_y;
  auto& deliveries = deliveries_;
  deliveries.clear();
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < funcs->size(); ++i) {
      const AlgBizFunc& func = *(*funcs)[i];
      const int32_t type = TypeOf(func);
      Face3dData& result = *results_[i];
      // Cleared before the face test below, so a frame without faces delivers an empty mesh
      // instead of the last one.
      result.positions.clear();
      result.texcoords.clear();
      result.indices.clear();
      result.angles = angles_;
      result.gender_bits = gender_bits_;
      result.face_count = face_count_;
      if (face_count_ >= 1 && IsMakeupType(type)) {
        SetMeshFrame(engine_, frame_, result);
        try {
          if (type == static_cast<int32_t>(MakeupType::kEyeBall) && input) {
            FillEyeMask(*input, result);
          }
        } catch (const cv::Exception& e) {
          // An OpenCV failure costs the mask alone: the fit below still runs, with the points as
          // they stand.
          BELLIS_LOGE("AlgMakeup::DoRun %s", e.what());
        }
        // The subscription list was taken before the lock, so another thread may have dropped this
        // fitter in between. The mesh then stays empty.
        if (fitters_[type]) {
          fitters_[type]->Fit(points_, angles_, result.positions, result.texcoords, result.indices,
                              face_count_, flipped);
        }
      }
      deliveries.emplace_back(&func, &result);
    }
  }
  // Runs after mutex_ is released. Meshes are matched by the address of the subscription, so one
  // that joined after the list was taken finds no match and gets its first mesh on a later frame.
  DeliverToEach([&deliveries](AlgBizFunc& func) {
    for (const auto& [subscribed, result] : deliveries) {
      if (subscribed != &func) continue;
      if (auto* makeup = dynamic_cast<AlgMakeupFunc*>(&func)) makeup->Call(result);
    }
  });
}

}  // namespace bellis::algorithm
