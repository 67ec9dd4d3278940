// What the makeup and eyebrow algorithms share: where their resources lie, how they open them,
// the face-info subscription each holds while it has subscribers of its own, and the frame size
// their meshes are measured in.

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/upstream_subscription.h"
#include "vision/makeup/face_mesh_fitter.h"

namespace bellis::algorithm {

class AlgEngine;
class Face3dData;
class TFaceInfos;

// The algorithm's model directory when set, else the registry's makeup folder.
std::string MakeupResourceFolder(const std::string& model_dir);
// The stream opener of the effects engine's file utility; one of a file utility of its own when
// there is no effects engine.
ResourceOpener MakeupResourceOpener(const AlgEngine* engine);

// (yaw, pitch, roll) of every face, the roll negated when render coordinates run bottom-up.
std::vector<std::vector<float>> FaceAngles(const TFaceInfos* infos, bool flipped);

// The frame a mesh is measured in: the output rectangle's size when its area exceeds 10, else
// the frame the face infos gave.
void SetMeshFrame(const AlgEngine* engine, SSize face_frame, Face3dData& mesh);

// The face-info subscription an algorithm holds for its own subscribers, asking for the 280
// extended points. Any thread; never call it with the engine's tables locked.
class FaceInfoSubscription : public UpstreamSubscription {
 public:
  using Callback = std::function<void(const TFaceInfos*)>;

  // True when already subscribed or when the engine accepted the subscription.
  bool Subscribe(AlgEngine* engine, void* owner, const char* name, Callback callback);
};

}  // namespace bellis::algorithm
