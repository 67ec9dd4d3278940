#include "effects/components/face_retouch_components.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "vision/hand/hand_results.h"

namespace bellis {

static_assert(FaceRegionComponent::kMaxFaces <= kMaxShaderFaceRects);

FaceRegionComponent::FaceRegionComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "FaceRetouch.frag.bellis");
  SetUniform("u_compose", 0);
}

FaceRegionComponent::~FaceRegionComponent() { UnsubscribeOwner(this); }

void FaceRegionComponent::SetFaceRects(const std::vector<Rect>& rects) { faces_.Set(rects); }

void FaceRegionComponent::OnFaceInfos(const algorithm::TFaceInfos* infos) {
  std::vector<float> turns;
  const std::vector<Rect> rects = NormalizedFeatureRects(infos, &turns);
  faces_.Set(rects, turns);
}

void FaceRegionComponent::UpdateSubscription(bool on) {
  KeepSubscribed(on, func_, "FaceRegionComponent", GetEngine(), this,
                 [this](const algorithm::TFaceInfos* infos) { OnFaceInfos(infos); });
}

bool FaceRegionComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                     RHIRenderTarget& output) {
  std::vector<float> turns;
  const std::vector<Rect> faces = faces_.Get(&turns);
  if (GetDevice() == nullptr || !input) return false;
  if (faces.empty()) {
    SetIdleReason(kNoFaceFound);
    return false;
  }
  if (!HasWork()) {
    SetIdleReason("its strengths are all 0");
    return false;
  }
  SendFaceRects(*this, faces);
  SendFaceTurns(*this, turns);
  const SSize size = input->GetSize();
  SetUniform("u_texel", Vec2{1.0f / size.width, 1.0f / size.height});
  return SpriteComponent::RenderStep(input, output);
}

FaceBuffingComponent::FaceBuffingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : FaceRegionComponent(alg_engine) {
  for (const char* name : {"u_Pouch", "u_NasolabialFolds", "u_WhiteTeeth", "u_Lipstick", "u_Blush",
                           "u_LipstickGlossParam", "u_LipstickBrightnessParam", "u_BrightenEye",
                           "u_Neck", "u_Forehead"}) {
    SetValue(name, 0);
  }
  SetLipstickColorParam(lip_colour_);
  SetEnabled(false);
}

void FaceBuffingComponent::SetValue(const char* name, float value) {
  values_[name] = value;
  SetUniform(name, value);
}

float FaceBuffingComponent::GetValue(const char* name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? 0.0f : found->second;
}

void FaceBuffingComponent::SendSmoothing() {
  const float overall = std::max(overall_[0], overall_[1]);
  SetValue("u_Pouch", std::max(eye_bags_, overall));
  SetValue("u_NasolabialFolds", std::max(folds_, overall));
}

void FaceBuffingComponent::SetEyeBags(float value) {
  eye_bags_ = value;
  SendSmoothing();
}

void FaceBuffingComponent::SetNasolabialFolds(float value) {
  folds_ = value;
  SendSmoothing();
}

void FaceBuffingComponent::SetOverall(float first, float second) {
  overall_[0] = first;
  overall_[1] = second;
  SendSmoothing();
}

void FaceBuffingComponent::SetLipstickColorParam(const Vec4& rgba) {
  lip_colour_ = rgba;
  SetUniform("u_LipstickColorParam", rgba);
}

bool FaceBuffingComponent::HasWork() const {
  for (const auto& [name, value] : values_) {
    if (name != "u_LipstickGlossParam" && name != "u_LipstickBrightnessParam" && value > 0) {
      return true;
    }
  }
  return false;
}

BeautyComposeComponent::BeautyComposeComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : FaceRegionComponent(alg_engine) {
  SetUniform("u_compose", 1);
  SetEnabled(false);
}

void BeautyComposeComponent::SetComposeEnabled(bool enabled) {
  own_ = enabled;
  Refresh();
}

void BeautyComposeComponent::SetFaceBuffingEnabled(bool enabled) {
  face_buffing_ = enabled;
  Refresh();
}

void BeautyComposeComponent::SetIntensity(float intensity) {
  intensity_ = intensity;
  SetUniform("u_intensity", intensity);
  Refresh();
}

void BeautyComposeComponent::Refresh() {
  SetEnabled(own_ && face_buffing_ && intensity_ > kMinIntensity);
}

ArWritingComponent::ArWritingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "ArWriting.frag.bellis");
  SetUniform("u_color", Vec4{1, 1, 1, 1});
  SetRenderMode(0);
  SetEnabled(false);
}

ArWritingComponent::~ArWritingComponent() { UnsubscribeOwner(this); }

void ArWritingComponent::OnEnabledChanged(bool enabled) {
  // The record is a view of the detector's live list: the pen points are copied here.
  KeepSubscribed(
      enabled, func_, "ArWritingComponent", GetEngine(), this,
      [this](SharedRef<algorithm::ArWritingData> strokes) {
        if (!strokes) return;
        const std::vector<float> pens = strokes->GetPenPoints(false, false, false);
        const std::vector<int32_t> downs = strokes->GetPenDownFlags();
        const std::vector<int32_t> starts = strokes->GetStrokeStartFlags();
        const std::vector<int32_t> tracks = strokes->GetTrackIds();
        for (size_t i = 0;
             i < tracks.size() && 2 * i + 1 < pens.size() && i < downs.size() && i < starts.size();
             ++i) {
          AddPoint(tracks[i], {pens[2 * i], pens[2 * i + 1]}, downs[i] != 0, starts[i] != 0);
        }
      });
}

void ArWritingComponent::SetRenderMode(int mode) {
  render_mode_ = mode;
  SetUniform("renderMode", mode);
}

void ArWritingComponent::AddPoint(int track, const Vec2& point, bool pen_down, bool starts) {
  std::lock_guard lock(mutex_);
  Track& t = tracks_[track];
  if (pen_down) {
    if (starts || !t.pen_down || t.lines.empty()) t.lines.emplace_back();
    t.lines.back().push_back(point);
  }
  t.pen_down = pen_down;
}

void ArWritingComponent::Clear() {
  std::lock_guard lock(mutex_);
  tracks_.clear();
}

size_t ArWritingComponent::GetLineCount() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [id, track] : tracks_) count += track.lines.size();
  return count;
}

bool ArWritingComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  if (GetDevice() == nullptr || !input) return false;
  const SSize size = input->GetSize();
  positions_.clear();
  texcoords_.clear();
  {
    std::lock_guard lock(mutex_);
    const float half = width_ / 2;
    for (const auto& [id, track] : tracks_) {
      for (const auto& line : track.lines) {
        for (size_t i = 1; i < line.size(); ++i) {
          const Vec2 a = line[i - 1], b = line[i];
          const float length = Vec2::Distance(a, b);
          if (length <= 0) continue;
          // A quad of the stroke's width along the segment, in pixels, then in -1..1.
          const float nx = -(b.y - a.y) / length * half, ny = (b.x - a.x) / length * half;
          const Vec2 corners[] = {{a.x + nx, a.y + ny},
                                  {a.x - nx, a.y - ny},
                                  {b.x + nx, b.y + ny},
                                  {b.x - nx, b.y - ny}};
          const float across[] = {1, -1, 1, -1};
          for (int k : {0, 1, 2, 1, 3, 2}) {
            positions_.push_back(corners[k].x / size.width * 2 - 1);
            positions_.push_back(corners[k].y / size.height * 2 - 1);
            texcoords_.push_back(0);
            texcoords_.push_back(across[k]);
          }
        }
      }
    }
  }
  if (positions_.empty()) return false;
  ShaderProgram* program = GetPipelineProgram();
  ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
  if (program == nullptr || copy == nullptr || !DrawPass(*copy, input, output)) return false;
  SetBlendFunc({0x0001, 0x0303});  // Premultiplied source over: GL_ONE, GL_ONE_MINUS_SRC_ALPHA.
  ApplyBlend(true);
  UseProgram(*program, nullptr, Mat4::Identity(), 1.0f);
  DrawTriangles(*program, positions_, 2, texcoords_, {});
  return true;
}

}  // namespace bellis
