#include "inference/networks/face_layout.h"

#include <cmath>
#include <cstdint>
#include <span>

namespace nexo::networks {
namespace {

// Outlines of mesh points, each from the picture's left to its right (the person's right side
// first) or from top to bottom.
enum Outline : int8_t {
  kContourRight,  // temple to chin down the picture's left side
  kContourLeft,   // chin to temple up the picture's right side
  kRightBrowUpper,
  kRightBrowLower,
  kLeftBrowUpper,
  kLeftBrowLower,
  kNoseBridge,  // between the eyes down to the tip (4, the point nearest the camera)
  kNoseBottom,  // one wing's foot below the tip to the other's
  kRightEyeUpper,
  kRightEyeLower,
  kLeftEyeUpper,
  kLeftEyeLower,
  kRightEyeMiddle,  // the middle of the upper lid to that of the lower
  kLeftEyeMiddle,
  kRightNoseSide,  // from the bridge between the eyes to the wing
  kLeftNoseSide,
  kLipsOuterUpper,
  kLipsOuterLower,
  kLipsInnerUpper,
  kLipsInnerLower,
  kRightMouthCorner,  // the outer lips' corner to the inner lips' one, which meet between them
  kLeftMouthCorner,
  kOutlineCount,
};

constexpr int16_t kContourRightPoints[] = {127, 234, 93,  132, 58,  172,
                                           136, 150, 149, 176, 148, 152};
constexpr int16_t kContourLeftPoints[] = {152, 377, 400, 378, 379, 365,
                                          397, 288, 361, 323, 454, 356};
constexpr int16_t kRightBrowUpperPoints[] = {70, 63, 105, 66, 107};
constexpr int16_t kRightBrowLowerPoints[] = {46, 53, 52, 65, 55};
constexpr int16_t kLeftBrowUpperPoints[] = {336, 296, 334, 293, 300};
constexpr int16_t kLeftBrowLowerPoints[] = {285, 295, 282, 283, 276};
constexpr int16_t kNoseBridgePoints[] = {168, 6, 197, 195, 5, 4};
constexpr int16_t kNoseBottomPoints[] = {98, 2, 327};
constexpr int16_t kRightEyeUpperPoints[] = {33, 246, 161, 160, 159, 158, 157, 173, 133};
constexpr int16_t kRightEyeLowerPoints[] = {33, 7, 163, 144, 145, 153, 154, 155, 133};
constexpr int16_t kLeftEyeUpperPoints[] = {362, 398, 384, 385, 386, 387, 388, 466, 263};
constexpr int16_t kLeftEyeLowerPoints[] = {362, 382, 381, 380, 374, 373, 390, 249, 263};
constexpr int16_t kRightEyeMiddlePoints[] = {159, 145};
constexpr int16_t kLeftEyeMiddlePoints[] = {386, 374};
constexpr int16_t kRightNoseSidePoints[] = {168, 129};
constexpr int16_t kLeftNoseSidePoints[] = {168, 358};
constexpr int16_t kLipsOuterUpperPoints[] = {61, 185, 40, 39, 37, 0, 267, 269, 270, 409, 291};
constexpr int16_t kLipsOuterLowerPoints[] = {61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291};
constexpr int16_t kLipsInnerUpperPoints[] = {78, 191, 80, 81, 82, 13, 312, 311, 310, 415, 308};
constexpr int16_t kLipsInnerLowerPoints[] = {78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308};
constexpr int16_t kRightMouthCornerPoints[] = {61, 78};
constexpr int16_t kLeftMouthCornerPoints[] = {291, 308};

constexpr std::span<const int16_t> kOutlines[kOutlineCount] = {
    kContourRightPoints,     kContourLeftPoints,     kRightBrowUpperPoints, kRightBrowLowerPoints,
    kLeftBrowUpperPoints,    kLeftBrowLowerPoints,   kNoseBridgePoints,     kNoseBottomPoints,
    kRightEyeUpperPoints,    kRightEyeLowerPoints,   kLeftEyeUpperPoints,   kLeftEyeLowerPoints,
    kRightEyeMiddlePoints,   kLeftEyeMiddlePoints,   kRightNoseSidePoints,  kLeftNoseSidePoints,
    kLipsOuterUpperPoints,   kLipsOuterLowerPoints,  kLipsInnerUpperPoints, kLipsInnerLowerPoints,
    kRightMouthCornerPoints, kLeftMouthCornerPoints,
};

// One landmark: mesh point `point`, or the point at `share` of the arc length along `outline`.
struct Source {
  int16_t point = -1;
  int8_t outline = -1;
  float share = 0.0f;
};

constexpr Source Mesh(int16_t point) { return {point, -1, 0.0f}; }
constexpr Source Along(Outline outline, float share) { return {-1, outline, share}; }

// The 106 landmarks: 0-32 the face's contour from the picture's left temple round the chin (16)
// to the right temple; 33-37 and 38-42 the upper edges of the brows, left to right; 43-46 the
// bridge of the nose down to its tip; 47-51 the foot of the nose, 49 below the tip; 52-57 and
// 58-63 the eyes (corners 52, 55 and 58, 61, then two points on each lid); 64-67 and 68-71 the
// lower edges of the brows, round each brow clockwise; 72-74 and 75-77 each eye's upper and lower
// lid middles and centre; 78-83 the sides and wings of the nose; 84-95 the lips' outer edge
// clockwise from the left corner (84, 90 the corners, where the lips meet); 96-103 the inner edge
// (96, 100 the corners; 98 and 102 the middles); 104 and 105 the eye centres, where the pupils are.
constexpr std::array<Source, kLandmarks106> kLayout106 = [] {
  std::array<Source, kLandmarks106> t{};
  for (int i = 0; i < 16; ++i) t[i] = Along(kContourRight, static_cast<float>(i) / 16);
  t[16] = Mesh(152);
  for (int i = 17; i < 33; ++i) t[i] = Along(kContourLeft, static_cast<float>(i - 16) / 16);
  const int16_t brows[] = {70, 63, 105, 66, 107, 336, 296, 334, 293, 300};
  for (int i = 0; i < 10; ++i) t[33 + i] = Mesh(brows[i]);
  for (int i = 0; i < 4; ++i) t[43 + i] = Along(kNoseBridge, static_cast<float>(i) / 3);
  for (int i = 0; i < 5; ++i) t[47 + i] = Along(kNoseBottom, static_cast<float>(i) / 4);
  t[52] = Mesh(33);
  t[53] = Along(kRightEyeUpper, 1.0f / 3);
  t[54] = Along(kRightEyeUpper, 2.0f / 3);
  t[55] = Mesh(133);
  t[56] = Along(kRightEyeLower, 2.0f / 3);
  t[57] = Along(kRightEyeLower, 1.0f / 3);
  t[58] = Mesh(362);
  t[59] = Along(kLeftEyeUpper, 1.0f / 3);
  t[60] = Along(kLeftEyeUpper, 2.0f / 3);
  t[61] = Mesh(263);
  t[62] = Along(kLeftEyeLower, 2.0f / 3);
  t[63] = Along(kLeftEyeLower, 1.0f / 3);
  for (int i = 0; i < 4; ++i) {
    const float share = (7.0f - 2.0f * static_cast<float>(i)) / 8;
    t[64 + i] = Along(kRightBrowLower, share);  // from the inner end out
    t[68 + i] = Along(kLeftBrowLower, share);   // from the outer end in
  }
  t[72] = Mesh(159);
  t[73] = Mesh(145);
  t[74] = Along(kRightEyeMiddle, 0.5f);
  t[75] = Mesh(386);
  t[76] = Mesh(374);
  t[77] = Along(kLeftEyeMiddle, 0.5f);
  t[78] = Along(kRightNoseSide, 0.35f);
  t[79] = Along(kLeftNoseSide, 0.35f);
  t[80] = Along(kRightNoseSide, 0.8f);
  t[81] = Along(kLeftNoseSide, 0.8f);
  t[82] = Mesh(129);
  t[83] = Mesh(358);
  for (int i = 0; i < 7; ++i) t[84 + i] = Along(kLipsOuterUpper, static_cast<float>(i) / 6);
  // The mouth's corners, where the lips meet: halfway between the mesh's outer and inner ones.
  t[84] = Along(kRightMouthCorner, 0.5f);
  t[90] = Along(kLeftMouthCorner, 0.5f);
  for (int i = 0; i < 5; ++i) t[91 + i] = Along(kLipsOuterLower, static_cast<float>(5 - i) / 6);
  for (int i = 0; i < 5; ++i) t[96 + i] = Along(kLipsInnerUpper, static_cast<float>(i) / 4);
  for (int i = 0; i < 3; ++i) t[101 + i] = Along(kLipsInnerLower, static_cast<float>(3 - i) / 4);
  t[104] = t[74];
  t[105] = t[77];
  return t;
}();

// The 134-point extension, numbered from 106: each eye's upper lid then lower lid, 11 points
// each from the picture's left corner to its right (106-127, 128-149); each brow's outline, 7
// points along its upper edge from the left and 6 back along its lower edge (150-162, 163-175);
// the lips' outer upper edge (17 points, corner to corner), inner upper edge (17), inner lower
// edge (15, between the corners) and outer lower edge (15), each from the left (176-239).
constexpr std::array<Source, kLandmarks134> kLayout134 = [] {
  std::array<Source, kLandmarks134> t{};
  const Outline lids[] = {kRightEyeUpper, kRightEyeLower, kLeftEyeUpper, kLeftEyeLower};
  for (int lid = 0; lid < 4; ++lid) {
    for (int i = 0; i < 11; ++i) t[11 * lid + i] = Along(lids[lid], static_cast<float>(i) / 10);
  }
  const Outline brows[][2] = {{kRightBrowUpper, kRightBrowLower}, {kLeftBrowUpper, kLeftBrowLower}};
  for (int b = 0; b < 2; ++b) {
    for (int i = 0; i < 7; ++i) t[44 + 13 * b + i] = Along(brows[b][0], static_cast<float>(i) / 6);
    for (int i = 0; i < 6; ++i) {
      t[44 + 13 * b + 7 + i] = Along(brows[b][1], static_cast<float>(6 - i) / 7);
    }
  }
  for (int i = 0; i < 17; ++i) {
    t[70 + i] = Along(kLipsOuterUpper, static_cast<float>(i) / 16);
    t[87 + i] = Along(kLipsInnerUpper, static_cast<float>(i) / 16);
  }
  for (int i = 0; i < 15; ++i) {
    t[104 + i] = Along(kLipsInnerLower, static_cast<float>(i + 1) / 16);
    t[119 + i] = Along(kLipsOuterLower, static_cast<float>(i + 1) / 16);
  }
  return t;
}();

constexpr bool Complete(std::span<const Source> table) {
  for (const Source& s : table) {
    if ((s.point < 0) == (s.outline < 0)) return false;
    if (s.point >= kMeshPoints || s.share < 0.0f || s.share > 1.0f) return false;
  }
  return true;
}
static_assert(Complete(kLayout106) && Complete(kLayout134), "every landmark has one source");

// Arc-length positions along each outline, measured once per face.
class Outlines {
 public:
  explicit Outlines(const std::array<MeshPoint, kMeshPoints>& mesh) : mesh_(mesh) {}

  void at(const Source& s, float* x, float* y) const {
    if (s.point >= 0) {
      *x = mesh_[s.point].x;
      *y = mesh_[s.point].y;
      return;
    }
    const std::span<const int16_t> line = kOutlines[s.outline];
    double total = 0.0;
    for (size_t i = 1; i < line.size(); ++i) total += Length(line[i - 1], line[i]);
    double left = total * s.share;
    for (size_t i = 1; i < line.size(); ++i) {
      const double step = Length(line[i - 1], line[i]);
      if (left <= step || i + 1 == line.size()) {
        const float t = step > 0.0 ? static_cast<float>(std::min(1.0, left / step)) : 0.0f;
        const MeshPoint& a = mesh_[line[i - 1]];
        const MeshPoint& b = mesh_[line[i]];
        *x = a.x + t * (b.x - a.x);
        *y = a.y + t * (b.y - a.y);
        return;
      }
      left -= step;
    }
    *x = mesh_[line[0]].x;
    *y = mesh_[line[0]].y;
  }

 private:
  double Length(int a, int b) const {
    return std::hypot(mesh_[b].x - mesh_[a].x, mesh_[b].y - mesh_[a].y);
  }
  const std::array<MeshPoint, kMeshPoints>& mesh_;
};

template <size_t n>
std::array<float, 2 * n> Place(const std::array<Source, n>& layout,
                               const std::array<MeshPoint, kMeshPoints>& mesh) {
  const Outlines outlines(mesh);
  std::array<float, 2 * n> points{};
  for (size_t i = 0; i < n; ++i) outlines.at(layout[i], &points[2 * i], &points[2 * i + 1]);
  return points;
}

}  // namespace

std::array<float, 2 * kLandmarks106> landmarks106(const std::array<MeshPoint, kMeshPoints>& mesh) {
  return Place(kLayout106, mesh);
}

std::array<float, 2 * kLandmarks134> landmarks134(const std::array<MeshPoint, kMeshPoints>& mesh) {
  return Place(kLayout134, mesh);
}

}  // namespace nexo::networks
