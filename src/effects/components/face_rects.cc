#include "effects/components/face_rects.h"

#include <algorithm>
#include <array>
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
