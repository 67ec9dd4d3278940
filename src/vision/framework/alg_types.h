// The numbers the algorithm engine knows its algorithms and subscriptions by: the BizType of each
// algorithm slot, the function-type bits of the subscriptions, and the rule that routes a function
// bit to the algorithm that serves it.

#pragma once

#include <cstdint>

namespace bellis::algorithm {

// One slot per algorithm; the engine runs them in this order, the image angle first.
enum AlgBizType : int32_t {
  kAlgBizFaceDetect = 0,
  kAlgBizFaceAai = 2,  // Face mesh, face shape and the automatic face shape it owns.
  kAlgBizMakeup = 3,
  kAlgBizGreenScreen = 9,
  kAlgBizAiSegment = 10,
  kAlgBizColorRangeCutout = 11,
  kAlgBizAutoFilter = 12,
  kAlgBizBodyDetect = 13,
  kAlgBizGesture = 14,
  kAlgBizBodyShape = 16,
  kAlgBizEyebrowDeform = 19,
  kAlgBizFaceExpression = 20,
  kAlgBizArWriting = 21,
  kAlgBizHairRecolor = 22,
  kAlgBizAutoFaceShape = 23,
  kAlgBizImageAngle = 24,
};

inline constexpr int kAlgBizTypeCount = 26;

// Subscription function types: one bit each; a subscription may combine bits that one algorithm
// serves.
using AlgFuncType = uint32_t;
inline constexpr AlgFuncType kFuncFaceInfo = 0x1;
inline constexpr AlgFuncType kFuncFaceMatrices = 0x2;
inline constexpr AlgFuncType kFuncFaceRig = 0x4;
inline constexpr AlgFuncType kFuncFace3D = 0x8;
inline constexpr AlgFuncType kFuncMakeup = 0x10;
inline constexpr AlgFuncType kFuncGreenScreen = 0x200;
inline constexpr AlgFuncType kFuncAiSegment = 0x400;
inline constexpr AlgFuncType kFuncColorRangeCutout = 0x800;
inline constexpr AlgFuncType kFuncAutoFilter = 0x1000;
inline constexpr AlgFuncType kFuncBodyDetect = 0x2000;
inline constexpr AlgFuncType kFuncGesture = 0x4000;
inline constexpr AlgFuncType kFuncFaceDetect = 0x8000;
inline constexpr AlgFuncType kFuncBodyShape = 0x10000;
inline constexpr AlgFuncType kFuncEyebrowDeform = 0x80000;
inline constexpr AlgFuncType kFuncFaceExpression = 0x100000;
inline constexpr AlgFuncType kFuncArWriting = 0x200000;
inline constexpr AlgFuncType kFuncHairRecolor = 0x400000;
inline constexpr AlgFuncType kFuncAutoFaceShape = 0x800000;
inline constexpr AlgFuncType kFuncImageAngle = 0x1000000;

// The BizType of the algorithm that serves the lowest set bit of `type`: bit n belongs to
// algorithm n, except that the face bits 0x1, 0x2, 0x4 and 0x8000 belong to the face detector,
// 0x8 and 0x800000 to the face algorithm and 0x10 to makeup. -1 when no bit is set or the bit
// names no algorithm.
constexpr int FuncTypeToBizType(AlgFuncType type) {
  if (type == 0) return -1;
  int bit = 0;
  while ((type & (AlgFuncType{1} << bit)) == 0) ++bit;
  switch (AlgFuncType{1} << bit) {
    case kFuncFaceInfo:
    case kFuncFaceMatrices:
    case kFuncFaceRig:
    case kFuncFaceDetect:
      return kAlgBizFaceDetect;
    case kFuncFace3D:
    case kFuncAutoFaceShape:
      return kAlgBizFaceAai;
    case kFuncMakeup:
      return kAlgBizMakeup;
    default:
      return bit < kAlgBizTypeCount ? bit : -1;
  }
}

// The input-angle modes of AlgEngine::SetAlgInputMode.
inline constexpr int kAlgInputModeAnalyse = 0;  // The image angle works out the angles every frame.
inline constexpr int kAlgInputModeIgnored = 1;  // Never stored.
inline constexpr int kAlgInputModeKeep = 2;     // The caller's angles hold.

// How detections map to the render area: x' = x * scale_x - offset_x, and y likewise (against
// the render height first when flipped).
struct RenderMapping {
  bool enabled = false;
  float offset_x = 0;
  float offset_y = 0;
  float scale_x = 1;
  float scale_y = 1;
};

}  // namespace bellis::algorithm
