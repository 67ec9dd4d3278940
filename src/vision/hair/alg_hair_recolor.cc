#include "vision/hair/alg_hair_recolor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "effects/base/engine_registry.h"
#include "effects/base/log.h"
#include "effects/scene/engine.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_input.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm {
namespace {

// Whether every pixel of the packed R, G, B rows that the mask covers is black or white (8-bit
// luminance below 2 or above 253), where a tint that keeps the luminance moves no channel by a
// level.
bool TintsNothing(const uint8_t* rgb, const os::PageVector<uint8_t>& mask) {
  constexpr int kDarkest = 2 * 1000;
  constexpr int kBrightest = 253 * 1000;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 0) continue;
    const uint8_t* p = rgb + 3 * i;
    const int luma = 299 * p[0] + 587 * p[1] + 114 * p[2];
    if (luma >= kDarkest && luma <= kBrightest) return false;
  }
  return true;
}

constexpr const char* kModelDir = "bellis_res/models/hair_segment";
// A relative pose change above this runs the network.
constexpr float kPoseChange = 0.115f;
// The region around a face, in face widths and heights from its corner.
constexpr float kLeftWidths = 1.3f;
constexpr float kTopHeights = 1.8f;
constexpr float kRightWidths = 2.6f;
constexpr float kBottomHeights = 3.5f;
// A crop this large on both sides is the whole frame.
constexpr float kWholeFrameShare = 0.95f;

// (new - last) / new for one angle; an angle of 0 counts as unchanged only from 0.
float RelativeChange(float now, float last) {
  if (now == 0) return last == 0 ? 0.0f : std::numeric_limits<float>::infinity();
  return (now - last) / now;
}

// A rectangle of the picture the face finder read, the buffer turned clockwise by `turn` (0, 90,
// 180 or 270), as a rectangle of the buffer of `size`, where the hair network reads.
Rect OnTheBuffer(const Rect& r, int32_t turn, SSize size) {
  if (turn == 0) return r;
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  const float u0 = r.x, v0 = r.y, u1 = r.x + r.width, v1 = r.y + r.height;
  // The turned picture's edge u (or v) is the buffer's edge below, the turn undone.
  if (turn == 90) return {v0, h - u1, v1 - v0, u1 - u0};
  if (turn == 180) return {w - u1, h - v1, u1 - u0, v1 - v0};
  return {w - v1, u0, v1 - v0, u1 - u0};
}

// The crop fraction of a frame side of `n` pixels that the hair model truncates to `k` pixels
// (it takes (int)(fraction * n)): k / n, raised by the rounding it may have lost. Two such
// fractions of one side that add up to n pixels add up to no more than 1.
float TruncatingFraction(int k, int n) {
  const float side = static_cast<float>(n);
  float fraction = static_cast<float>(k) / side;
  while (static_cast<int>(fraction * side) < k) fraction = std::nextafter(fraction, 2.0f);
  return fraction;
}

// The pixels that the hair model reads of `region` (in pixels of a picture of `size`) when it is
// given as fractions of that picture: origin and size each truncated.
Rect TruncatedPixels(const Rect& region, SSize size) {
  const auto pixels = [](float extent, int side) {
    return static_cast<float>(
        static_cast<int>(extent / static_cast<float>(side) * static_cast<float>(side)));
  };
  return {pixels(region.x, size.width), pixels(region.y, size.height),
          pixels(region.width, size.width), pixels(region.height, size.height)};
}

}  // namespace

SharedRef<HairMaskData> HairMaskData::Create(Engine* engine) {
  return MakeRef<HairMaskData>(engine);
}

AlgHairRecolor::AlgHairRecolor(AlgEngine* engine)
    : AlgBizBase(engine), time_cost_("AlgHairSegmentTime_Log", false) {
  SetModelDir(kModelDir);
  BELLIS_LOGD("AlgHairRecolor");
}

AlgHairRecolor::~AlgHairRecolor() {
  BELLIS_LOGD("~AlgHairRecolor");
  // The model marks its worker's status dead before its slots go.
  model_.reset();
  // The engine keeps no pointer into a buffer that goes with this algorithm.
  Engine* effects = engine_ != nullptr ? engine_->GetEngine() : nullptr;
  if (effects != nullptr && mask_ && effects->GetAlgorithmMask() == mask_->data()) {
    effects->SetAlgorithmMask(nullptr, {}, 0, 0);
  }
  mask_.reset();
  faces_.Unsubscribe(engine_, this);
  segment_data_.reset();
}

bool AlgHairRecolor::Init() {
  BELLIS_LOGD("AlgHairRecolor::Init");
  return AlgBizBase::Init();
}

bool AlgHairRecolor::IsSupportFuncType(AlgFuncType type) {
  return (type & kFuncHairRecolor) == type;
}

bool AlgHairRecolor::IsFaceSubscribed() const { return faces_.IsSubscribed(); }

bool AlgHairRecolor::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  BELLIS_LOGI("AlgHairRecolor::RegisterFunc");
  // Refused before anything else, so that the face subscription offered back to this algorithm
  // by the engine goes no further.
  if (!func || !IsSupportFuncType(func->type)) return false;
  const auto faces = [this]() -> SharedRef<AlgBizFunc> {
    auto face_info = MakeFunc<AlgFaceInfoFunc>(
        engine_->GetEngine(), this, [this](const TFaceInfos* infos) { UpdateFaceInfos(infos); });
    face_info->want_extended_points = 0;
    return face_info;
  };
  if (!faces_.Subscribe(engine_, faces)) return false;
  return AlgBizBase::RegisterFunc(func);
}

void AlgHairRecolor::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  BELLIS_LOGI("AlgHairRecolor::UnRegisterFunc");
  if (HasNoFunc()) faces_.Unsubscribe(engine_, this);
  AlgBizBase::UnRegisterFunc(func);
}

void AlgHairRecolor::UpdateFaceInfos(const TFaceInfos* infos) {
  if (infos == nullptr) return;
  const int count = infos->GetFaceCount();
  const std::vector<Rect> rects = ToFaceRects(infos, false);
  const Vec3 e = infos->GetEulerAngles(0);

  const float dx = RelativeChange(e.x, last_pose_.x);
  const float dy = RelativeChange(e.y, last_pose_.y);
  const float dz = RelativeChange(e.z, last_pose_.z);
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (d > kPoseChange) {
    last_pose_ = e;
    pose_changed_ = 1.0f;
  } else {
    pose_changed_ = 0.0f;
  }

  // The faces are those of the frame the engine is processing, which this algorithm reads next:
  // its size and angle are known here. Without one, the latest frame's size; before the first
  // frame the size is a guess, against which the faces' rectangles can give a crop of negative
  // size: the whole frame is used then.
  const SharedRef<AlgInputData> input =
      engine_ != nullptr ? engine_->GetCurrentInputData() : SharedRef<AlgInputData>();
  const SSize frame = input ? input->GetSize() : frame_size_;
  if (count < 1 || (!input && !frame_seen_) || frame.IsEmpty()) {
    crop_.clear();
    return;
  }
  // The face finder reads a turned frame upright, and its rectangles lie on that picture: the
  // region around the faces is measured there, above and below the heads, and then laid on the
  // frame as it lies in the buffer, which the network reads.
  const int32_t turn = input ? RightAngleTurn(input->GetInputAngle()) : 0;
  const float width = static_cast<float>(IsSideways(turn) ? frame.height : frame.width);
  const float height = static_cast<float>(IsSideways(turn) ? frame.width : frame.height);
  float left = 3 * width;
  float top = 3 * height;
  float right = 0;
  float bottom = 0;
  for (const Rect& r : rects) {
    left = std::min(left, std::max(r.x - kLeftWidths * r.width, 0.0f));
    top = std::min(top, std::max(r.y - kTopHeights * r.height, 0.0f));
    right = std::max(right, std::min(r.x + kRightWidths * r.width, width - 1));
    bottom = std::max(bottom, std::min(r.y + kBottomHeights * r.height, height - 1));
  }
  const Rect upright{left, top, right - left, bottom - top};
  if (turn == 0) {
    const float frame_width = static_cast<float>(frame.width);
    const float frame_height = static_cast<float>(frame.height);
    crop_ = {upright.x / frame_width, upright.y / frame_height, upright.width / frame_width,
             upright.height / frame_height};
  } else {
    // The pixels that the network would read of the upright picture, turned onto the buffer:
    // laying back the region itself and truncating it there would move the crop by a pixel
    // against them, and with it every sample the network takes.
    const SSize upright_size{static_cast<int>(width), static_cast<int>(height), 0};
    const Rect region = OnTheBuffer(TruncatedPixels(upright, upright_size), turn, frame);
    crop_ = {TruncatingFraction(static_cast<int>(region.x), frame.width),
             TruncatingFraction(static_cast<int>(region.y), frame.height),
             TruncatingFraction(static_cast<int>(region.width), frame.width),
             TruncatingFraction(static_cast<int>(region.height), frame.height)};
  }
  const bool whole = crop_[2] > kWholeFrameShare && crop_[3] > kWholeFrameShare;
  // Faces outside the frame give a crop of no area: the whole frame then.
  if (whole || !(crop_[2] > 0 && crop_[3] > 0)) crop_.clear();
}

std::unique_ptr<HairSegModel> AlgHairRecolor::MakeModel() {
  return std::make_unique<HairSegModel>();
}

bool AlgHairRecolor::InitModel(int width, int height) {
  if (model_ && width == model_size_.width && height == model_size_.height) return true;
  model_.reset();
  const std::string path = ResolveModelPath(model_dir_ + kModelFile);
  const std::string cache = EngineRegistry::GetInstance().GetCacheDir();
  model_ = MakeModel();
  // A model known missing leaves the model without a session, as a failed load does.
  if (ModelFilesPresent({path})) {
    // Init is true whatever became of the file: the session says whether it loaded.
    const bool loaded = model_->Init(path, cache, width, height) && model_->HasSession();
    if (!loaded) BELLIS_LOGW("mHairSeg FAIL: %s ", path.c_str());
    NoteModelLoad(loaded, path, model_->Refusal());
  }
  model_size_ = {width, height, 0};
  return true;
}

void AlgHairRecolor::AdaptBuffer(int width, int height) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (mask_ && mask_->size() == n) return;
  BELLIS_LOGD("AlgHairRecolor::AdaptBuffer ");
  // A new buffer: a record a consumer still holds keeps the old one.
  mask_ = std::make_shared<os::PageVector<uint8_t>>(n, 0);
  mask_empty_ = true;
}

SharedRef<SegmentData> AlgHairRecolor::GetSegmentData() {
  if (!segment_data_) {
    segment_data_ = HairMaskData::Create(engine_ != nullptr ? engine_->GetEngine() : nullptr);
  }
  return segment_data_;
}

void AlgHairRecolor::NotifyFuncs(const SharedRef<SegmentData>& data) {
  Deliver<AlgBellisAIHairRecolorFunc>(kFuncHairRecolor, data);
}

void AlgHairRecolor::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  if (!input) return;
  const SSize size = input->GetSize();
  // Only packed R, G, B rows are read; any other frame is skipped.
  const int32_t stride = input->GetStride();
  if (input->GetPixelFormat() != static_cast<uint8_t>(PixelFormat::kRgb8) ||
      input->GetData() == nullptr || size.IsEmpty() || (stride != 0 && stride != 3 * size.width)) {
    BELLIS_LOGW("AlgHairRecolor::DoRun: a frame of format %d is skipped",
                static_cast<int>(input->GetPixelFormat()));
    return;
  }
  time_cost_.Begin();
  const int width = size.width;
  const int height = size.height;
  frame_size_ = {width, height, 0};
  frame_seen_ = true;

  InitModel(kNetworkSize, kNetworkSize);
  AdaptBuffer(width, height);
  // NaN counts as a change.
  if (!has_run_ || pose_changed_ != 0 || frames_since_run_ >= kRunInterval) {
    model_->Run(input->GetData(), height, width, std::vector<float>(crop_), mask_->data());
    frames_since_run_ = 0;
    has_run_ = true;
    mask_empty_ = std::ranges::none_of(*mask_, [](uint8_t byte) { return byte != 0; });
    tints_nothing_ = !mask_empty_ && TintsNothing(input->GetData(), *mask_);
  } else {
    ++frames_since_run_;
  }

  Engine* effects = engine_ != nullptr ? engine_->GetEngine() : nullptr;
  if (effects != nullptr) effects->SetAlgorithmMask(mask_->data(), {width, height, 0}, 0, 1);

  GetSegmentData();
  HairMaskData& data = *segment_data_;
  data.mask = mask_->data();
  data.mask_owner = mask_;
  data.covers_nothing = mask_empty_;
  data.tints_nothing = tints_nothing_;
  data.DescribeFrame(input->GetInputAngle(), input->GetOutputAngle(), input->GetFlipAxis(),
                     engine_ != nullptr && engine_->render_flip_y, {width, height, 0});
  NotifyFuncs(segment_data_);

  time_cost_.End();
  time_cost_.Print(false, kTimeCostWindow);
}

}  // namespace bellis::algorithm
