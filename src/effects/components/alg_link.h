// The link of an algorithm-fed component to its algorithm engine: held weakly, since the media
// engine owns both and may drop the algorithm engine first. Subscriptions are made with the
// component as owner, so one call removes them all. For components and triggers only, on the GL
// thread that drives them (and from their destructors); the algorithm engine locks its own list.

#pragma once

#include <memory>
#include <vector>

#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"

namespace bellis {

// Mixed in (protected) by each component that takes algorithm results.
class AlgLink {
 public:
  explicit AlgLink(const std::shared_ptr<algorithm::AlgEngine>& engine) : engine_(engine) {}

  std::shared_ptr<algorithm::AlgEngine> GetAlgEngine() const { return engine_.lock(); }
  // False without an algorithm engine or when no algorithm accepted the subscription.
  bool Subscribe(const SharedRef<algorithm::AlgBizFunc>& func) const {
    const auto engine = engine_.lock();
    return engine != nullptr && engine->RegisterFunc(func);
  }
  void Unsubscribe(const SharedRef<algorithm::AlgBizFunc>& func) const {
    if (const auto engine = engine_.lock(); engine != nullptr && func) engine->UnRegisterFunc(func);
  }
  void UnsubscribeOwner(void* owner) const {
    if (const auto engine = engine_.lock()) engine->UnRegisterFuncByOwner(owner);
  }

 private:
  std::weak_ptr<algorithm::AlgEngine> engine_;
};

// The faces' rectangles as fractions of the frame the infos describe; none without infos or frame.
inline std::vector<Rect> NormalizedFaceRects(const algorithm::TFaceInfos* infos) {
  std::vector<Rect> rects;
  if (infos == nullptr || infos->frame.IsEmpty()) return rects;
  const float width = static_cast<float>(infos->frame.width);
  const float height = static_cast<float>(infos->frame.height);
  for (const Rect& r : algorithm::ToFaceRects(infos, true)) {
    rects.push_back({r.x / width, r.y / height, r.width / width, r.height / height});
  }
  return rects;
}

}  // namespace bellis
