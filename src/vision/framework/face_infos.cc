/*
 * Flattens the point arrays of all faces into single vectors. FaceGroups lists one face's arrays
 * in number order and the point converters walk that list, so a point's place in the output
 * follows from its face and number. They measure against the engine's output rectangle, whereas
 * face rectangles are passed on as TFaceInfos gives them.
 */
#include "vision/framework/face_infos.h"

#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

// The point groups of one face in number order, with how many points each holds.
struct PointGroup {
  const float* points;
  int count;
};

// The pointers are borrowed from `infos` and may be null, yet the counts stay the same, so callers
// must test the pointer before reading.
std::vector<PointGroup> FaceGroups(const TFaceInfos& infos, int face, bool extended) {
  std::vector<PointGroup> groups = {{infos.GetLandmarks(face), kLandmarkCount}};
  if (extended) {
    groups.push_back({infos.GetFirstExtensionPoints(face), kFirstExtensionCount});
    groups.push_back({infos.GetSecondExtensionPoints(face), kSecondExtensionCount});
    groups.push_back({infos.GetLastTwoPoints(face), kLastPointCount});
  }
  return groups;
}

std::vector<float> NormalizedPoints(const TFaceInfos* infos, bool is_signed, bool extended) {
  std::vector<float> out;
  if (infos == nullptr || infos->engine == nullptr) return out;
  const Rect rect = infos->engine->GetOutRect();
  const int faces = infos->GetFaceCount();
  out.reserve(static_cast<size_t>(faces) * (extended ? kExtendedPointCount : kLandmarkCount) * 2);
  const auto normalize = [is_signed](float v, float origin, float side) {
    const float n = (v - origin) / side;
    // With origin 100 and side 400, v = 200 gives 0.25, or -0.5 when signed. Nothing is clamped: v
    // = 50 gives -0.125.
    return is_signed ? 2 * n - 1 : n;
  };
  for (int face = 0; face < faces; ++face) {
    for (const PointGroup& group : FaceGroups(*infos, face, extended)) {
      for (int i = 0; i < group.count; ++i) {
        // A group the detector did not fill counts as points at the origin.
        const float x = group.points != nullptr ? group.points[2 * i] : 0.0f;
        const float y = group.points != nullptr ? group.points[2 * i + 1] : 0.0f;
        // Unfilled points are still pushed, which keeps the layout fixed: with 106 points a face,
        // face 1 starts at float 212.
        out.push_back(normalize(x, rect.x, rect.width));
        out.push_back(normalize(y, rect.y, rect.height));
      }
    }
  }
  return out;
}

}  // namespace

std::vector<Rect> ToFaceRects(const TFaceInfos* infos, bool converted) {
  std::vector<Rect> rects;
  if (infos == nullptr) return rects;
  const int faces = infos->GetFaceCount();
  for (int face = 0; face < faces; ++face) rects.push_back(infos->GetFaceRect(face, converted));
  return rects;
}

std::vector<float> ToNormalized106Points(const TFaceInfos* infos, bool is_signed) {
  return NormalizedPoints(infos, is_signed, false);
}

std::vector<float> ToNormalized280Points(const TFaceInfos* infos, bool is_signed) {
  return NormalizedPoints(infos, is_signed, true);
}

std::vector<Vec3> To280Vec3Points(const TFaceInfos* infos) {
  std::vector<Vec3> out;
  if (infos == nullptr || infos->engine == nullptr) return out;
  const Rect rect = infos->engine->GetOutRect();
  const int faces = infos->GetFaceCount();
  out.reserve(static_cast<size_t>(faces) * kExtendedPointCount);
  for (int face = 0; face < faces; ++face) {
    const float* values = infos->GetLandmarkValues(face);
    // Counts on across the groups while `i` restarts in each: the first extension's point 0 is
    // number 106. That keeps the read of `values` below within its 106 entries.
    int number = 0;
    for (const PointGroup& group : FaceGroups(*infos, face, true)) {
      for (int i = 0; i < group.count; ++i, ++number) {
        const float x = group.points != nullptr ? group.points[2 * i] : 0.0f;
        const float y = group.points != nullptr ? group.points[2 * i + 1] : 0.0f;
        const float z =
            number < kLandmarkCount ? (values != nullptr ? values[number] : 0.0f) : 1.0f;
        out.emplace_back(x - rect.x, y - rect.y, z);
      }
    }
  }
  return out;
}

}  // namespace bellis::algorithm
