// Subscriptions to algorithm results. A subscriber makes one of the classes below with its owner
// (any pointer that identifies it; AlgEngine::UnRegisterFuncByOwner removes all of an owner's) and
// its callback, names it, and hands it to AlgEngine::RegisterFunc, which creates the algorithm
// that serves the function type when needed. The algorithm calls the callback with its result on
// the thread that runs it: the frame thread, or the algorithm's own task thread for the
// asynchronous ones. Results handed by pointer or as views are valid for the call only.
//
// The result types are declared here and defined by the algorithms that produce them.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "vision/framework/alg_types.h"

namespace bellis::algorithm {

class TFaceInfos;
class TriangleShapeData;
class Face3dData;
class SegmentData;
class FaceDetectData;
class GestureData;
class BodyDetectData;
class ArWritingData;
class FaceExpressionData;
class GreenScreenAlgData;
class ColorRangeCutoutAlgData;
class AutoFaceShapeData;
struct AutoImageFeatures;
enum class MakeupType : int32_t;

class AlgBizFunc : public Ref {
 public:
  AlgBizFunc(AlgFuncType type, void* owner) : type(type), owner(owner) {}

  // Set by the algorithm when it drops the subscription; a delivery in progress skips it.
  bool IsDetached() const { return detached_.load(std::memory_order_acquire); }
  void SetDetached(bool detached) { detached_.store(detached, std::memory_order_release); }

  // A disabled subscription does not make its algorithm run.
  bool enabled = true;
  std::string name;
  AlgFuncType type;
  void* owner;

 private:
  std::atomic<bool> detached_{false};
};

// A subscription of function type `kType` whose callback has `Signature`.
template <AlgFuncType kType, class Signature>
class AlgCallbackFunc;

template <AlgFuncType kType, class... Args>
class AlgCallbackFunc<kType, void(Args...)> : public AlgBizFunc {
 public:
  using Callback = std::function<void(Args...)>;
  static constexpr AlgFuncType kFuncType = kType;

  AlgCallbackFunc(void* owner, Callback callback)
      : AlgBizFunc(kType, owner), callback(std::move(callback)) {}

  // Nothing without a callback.
  void Call(Args... args) const {
    if (callback) callback(std::forward<Args>(args)...);
  }

  Callback callback;
};

class AlgFaceInfoFunc : public AlgCallbackFunc<kFuncFaceInfo, void(const TFaceInfos*)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
  // Set: the subscriber wants the 280 extended points of every face.
  uint8_t want_extended_points = 0;
  uint8_t flag2 = 0;
  uint8_t flag3 = 0;
};

// Per face, ten matrices of which the face detector fills the first seven.
class AlgFaceMatricesFunc
    : public AlgCallbackFunc<kFuncFaceMatrices, void(const UniqueDataPtr<UniqueDataPtr<Mat4>>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

// One matrix a face for the rig kind asked for.
class AlgFaceRigFunc : public AlgCallbackFunc<kFuncFaceRig, void(const UniqueDataPtr<Mat4>&)> {
 public:
  static constexpr int32_t kRigKindNone = 7;
  using AlgCallbackFunc::AlgCallbackFunc;
  int32_t rig_kind = kRigKindNone;  // 0 to 6.
};

// The first face mesh and the number of meshes.
class AlgFace3DFunc : public AlgCallbackFunc<kFuncFace3D, void(Face3dData*, int)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgMakeupFunc : public AlgCallbackFunc<kFuncMakeup, void(Face3dData*)> {
 public:
  AlgMakeupFunc(void* owner, MakeupType makeup_type, Callback callback)
      : AlgCallbackFunc(owner, std::move(callback)), makeup_type(makeup_type) {}
  MakeupType makeup_type;
};

class AlgGreenScreenFunc
    : public AlgCallbackFunc<kFuncGreenScreen, void(const SharedRef<GreenScreenAlgData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgAiSegmentFunc
    : public AlgCallbackFunc<kFuncAiSegment, void(const SharedRef<SegmentData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgColorRangeCutoutFunc
    : public AlgCallbackFunc<kFuncColorRangeCutout,
                             void(const SharedRef<ColorRangeCutoutAlgData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgAutoFilterFunc : public AlgCallbackFunc<kFuncAutoFilter, void(const AutoImageFeatures&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgAiBodyDetectFunc
    : public AlgCallbackFunc<kFuncBodyDetect, void(const SharedRef<BodyDetectData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgAaiGestureDetectFunc
    : public AlgCallbackFunc<kFuncGesture, void(const SharedRef<GestureData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgFaceDetectFunc
    : public AlgCallbackFunc<kFuncFaceDetect, void(const SharedRef<FaceDetectData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

// The body meshes, the number of bodies and the index of the first mesh of this group.
class AlgBellisAIBodyShapeFunc
    : public AlgCallbackFunc<kFuncBodyShape,
                             void(const std::vector<TriangleShapeData>&, int, int)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
  int32_t group_index = 0;
};

// The eyebrow meshes, one a face, and the face count.
class AlgEyeBrowDeformFunc : public AlgCallbackFunc<kFuncEyebrowDeform, void(Face3dData*, int)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgAaiFaceExpressionFunc
    : public AlgCallbackFunc<kFuncFaceExpression, void(const SharedRef<FaceExpressionData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

// The record is passed by value: the callback holds its own reference.
class AlgAaiArWritingDetectFunc
    : public AlgCallbackFunc<kFuncArWriting, void(SharedRef<ArWritingData>)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgBellisAIHairRecolorFunc
    : public AlgCallbackFunc<kFuncHairRecolor, void(const SharedRef<SegmentData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

class AlgAutoFaceShapeFunc
    : public AlgCallbackFunc<kFuncAutoFaceShape, void(const SharedRef<AutoFaceShapeData>&)> {
 public:
  using AlgCallbackFunc::AlgCallbackFunc;
};

// Makes a subscription bound to `engine` (the effects engine, may be null).
template <class F, class... Args>
SharedRef<F> MakeFunc(Engine* engine, Args&&... args) {
  return MakeRef<F>(engine, std::forward<Args>(args)...);
}

}  // namespace bellis::algorithm
