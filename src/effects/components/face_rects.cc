#include "effects/components/face_rects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "effects/components/render_component.h"

namespace bellis {

std::vector<Rect> NormalizedFaceRects(const algorithm::TFaceInfos* infos) {
  std::vector<Rect> rects;
  if (infos == nullptr || infos->frame.IsEmpty()) return rects;
  const float width = static_cast<float>(infos->frame.width);
  const float height = static_cast<float>(infos->frame.height);
  for (const Rect& r : algorithm::ToFaceRects(infos, true)) {
    rects.push_back({r.x / width, r.y / height, r.width / width, r.height / height});
  }
  return rects;
}

std::vector<Rect> NormalizedFeatureRects(const algorithm::TFaceInfos* infos) {
  std::vector<Rect> rects = NormalizedFaceRects(infos);
  if (rects.empty()) return rects;
  const float width = static_cast<float>(infos->frame.width);
  const float height = static_cast<float>(infos->frame.height);
  // Landmarks 74 and 77 are the eye centres, 87 and 93 the top and bottom of the lips.
  constexpr int kRightEye = 74, kLeftEye = 77, kUpperLip = 87, kLowerLip = 93;
  for (size_t i = 0; i < rects.size(); ++i) {
    const float* p = infos->GetLandmarks(static_cast<int>(i));
    if (p == nullptr) continue;
    const float eyes_x = (p[2 * kRightEye] + p[2 * kLeftEye]) / 2;
    const float eyes_y = (p[2 * kRightEye + 1] + p[2 * kLeftEye + 1]) / 2;
    const float span =
        std::hypot(p[2 * kLeftEye] - p[2 * kRightEye], p[2 * kLeftEye + 1] - p[2 * kRightEye + 1]);
    const float mouth_y = (p[2 * kUpperLip + 1] + p[2 * kLowerLip + 1]) / 2;
    const float w = span / (1 - 2 * kFeatureEyeX);
    const float h = (mouth_y - eyes_y) / (kFeatureMouthY - kFeatureEyeY);
    if (!(w > 0) || !(h > 0) || !std::isfinite(w + h)) continue;
    rects[i] = {(eyes_x - 0.5f * w) / width, (eyes_y - kFeatureEyeY * h) / height, w / width,
                h / height};
  }
  return rects;
}

void LatestFaceRects::Set(const std::vector<Rect>& rects) {
  std::lock_guard lock(mutex_);
  faces_.assign(rects.begin(), rects.begin() + std::min(rects.size(), max_faces_));
}

std::vector<Rect> LatestFaceRects::Get() const {
  std::lock_guard lock(mutex_);
  return faces_;
}

void SendFaceRects(RenderComponent& step, std::span<const Rect> faces) {
  static const auto kNames = [] {
    std::array<std::string, kMaxShaderFaceRects> names;
    for (size_t i = 0; i < names.size(); ++i) names[i] = "u_faceRects[" + std::to_string(i) + "]";
    return names;
  }();
  for (size_t i = 0; i < faces.size() && i < kNames.size(); ++i) {
    const Rect& r = faces[i];
    step.SetUniform(kNames[i], Vec4{r.x, r.y, r.width, r.height});
  }
  step.SetUniform("u_faceCount", static_cast<int>(faces.size()));
}

}  // namespace bellis
