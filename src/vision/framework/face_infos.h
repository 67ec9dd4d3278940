// The face information that face subscribers receive: a view over the face detector's records,
// valid for one callback only (copy what you keep). Points are (x, y) float pairs in render
// coordinates; a face has 106 landmarks, 134 points of the first extension (numbered 106 to 239),
// 38 of the second (240 to 277) and two last points (278, 279), the extensions filled only while
// some subscriber asks for 280 points.

#pragma once

#include <cstdint>
#include <vector>

#include "effects/base/types.h"

namespace bellis::algorithm {

class AlgEngine;

inline constexpr int kLandmarkCount = 106;
inline constexpr int kFirstExtensionCount = 134;
inline constexpr int kSecondExtensionCount = 38;
inline constexpr int kLastPointCount = 2;
inline constexpr int kExtendedPointCount = 280;

class TFaceInfos {
 public:
  virtual ~TFaceInfos() = default;

  // Converted: (x, y, width, height) in render coordinates; otherwise the detector's raw
  // rectangle in its image coordinates.
  virtual Rect GetFaceRect(int index, bool converted) const = 0;
  // 106 (x, y) pairs.
  virtual const float* GetLandmarks(int index) const = 0;
  // 106 values, one a landmark.
  virtual const float* GetLandmarkValues(int index) const = 0;
  // 134 (x, y) pairs: points 106 to 239.
  virtual const float* GetFirstExtensionPoints(int index) const = 0;
  // 38 (x, y) pairs: points 240 to 277.
  virtual const float* GetSecondExtensionPoints(int index) const = 0;
  // 2 (x, y) pairs: points 278 and 279.
  virtual const float* GetLastTwoPoints(int index) const = 0;
  // (yaw, pitch, roll) in radians.
  virtual Vec3 GetEulerAngles(int index) const = 0;
  virtual int GetFaceCount() const = 0;
  virtual bool CheckAction(int action_kind) const = 0;
  virtual int32_t GetFaceActions(int index) const = 0;
  virtual std::vector<int32_t> GetAllFaceActions() const = 0;

  // The engine whose output rectangle the converters below measure against.
  AlgEngine* engine = nullptr;
  // The render width and height the points refer to, and the word after them.
  SSize frame;
  // Bit i set when face i is male.
  uint32_t gender_bits = 0;
};

// One rectangle a face, as GetFaceRect gives it.
std::vector<Rect> ToFaceRects(const TFaceInfos* infos, bool converted);
// The 106 (or 280) points of every face, face by face, as flat (x, y) pairs relative to the
// engine's output rectangle: (x - rect.x) / rect.width, likewise y; with `is_signed` each value v
// becomes 2v - 1. Empty for null infos or without an engine.
std::vector<float> ToNormalized106Points(const TFaceInfos* infos, bool is_signed);
std::vector<float> ToNormalized280Points(const TFaceInfos* infos, bool is_signed);
// 280 points a face: x and y relative to the output rectangle's origin, z the landmark value for
// points 0 to 105 and 1 for the others.
std::vector<Vec3> To280Vec3Points(const TFaceInfos* infos);

}  // namespace bellis::algorithm
