// The body-shape engine: turns the key points of one tracked body into the deformation meshes of
// the body-shape passes. Each frame, and once for each mesh group with a parameter set, the owner
// feeds it the key points (LoadKeyPoints) and asks for the group's mesh (BuildGroupMesh). Inside,
// the points are gap-filled and held still against jitter, the head and the torso are estimated as
// circles, and each body part turns into pairs of control points (a source and where it moves to)
// from which a triangle mesh is made: a radial-basis-warped grid or a lattice patch.
//
// Coordinates are pixels of the frame; a point whose x is not positive is missing. Meshes carry
// positions in [-1, 1] and texture coordinates in [0, 1], (x, y) pairs, and 16-bit triangle
// indices. The engine keeps point, circle and band histories between frames; one thread (the one
// that runs the body-shape algorithm) uses it.

#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "effects/base/types.h"

namespace bellis::algorithm {

// Key points of the body-pose detector.
enum BodyJoint : int {
  kJointNose = 0,
  kJointNeck = 1,
  kJointRightShoulder = 2,
  kJointRightElbow = 3,
  kJointRightWrist = 4,
  kJointLeftShoulder = 5,
  kJointLeftElbow = 6,
  kJointLeftWrist = 7,
  kJointRightHip = 8,
  kJointRightKnee = 9,
  kJointRightAnkle = 10,
  kJointLeftHip = 11,
  kJointLeftKnee = 12,
  kJointLeftAnkle = 13,
  kJointRightEye = 14,
  kJointLeftEye = 15,
  kJointRightEar = 16,
  kJointLeftEar = 17,
};

inline constexpr int kBodyPointCount = 18;
// The points of the face and of the torso, from which the head and the torso circles are made.
inline constexpr int kFacePoints[] = {kJointNose, kJointRightEye, kJointLeftEye, kJointRightEar,
                                      kJointLeftEar};
inline constexpr int kTorsoPoints[] = {kJointNeck, kJointRightShoulder, kJointLeftShoulder,
                                       kJointRightHip, kJointLeftHip};
// The key-point array: element 0 the body count, then (x, y, score) per point of each body.
inline constexpr int kKeyPointValuesPerBody = 3 * kBodyPointCount;
// The parameter slots of one group run: the body-shape types 0 to 7 at their index.
inline constexpr int kBodyShapeParamSlots = 9;

// The body-shape parameter types.
enum BodyShapeType : int {
  kBodyFullBody = 0,
  kBodyLongLeg = 1,
  kBodySmallHead = 2,
  kBodyThinLeg = 3,
  kBodyLongNeck = 4,
  kBodyThinWaist = 5,
  kBodyEnhanceBreast = 6,
  kBodyThinArm = 7,
};

// A centre and a radius; present when x and the radius are positive.
struct BodyCircle {
  float x = 0;
  float y = 0;
  float r = 0;
  bool IsPresent() const { return x > 0 && r > 0; }
  Vec2 Centre() const { return {x, y}; }
};

// The body regions derived from the torso (and the head): all 0 without a torso.
struct BodyRegions {
  float left = 0;
  float right = 0;
  float outer_left = 0;
  float outer_right = 0;
  float top = 0;
  float bottom = 0;
  float centre_x = 0;
  float waist_y = 0;
};

// An arm band: the mirrored, inner and outer edge points.
struct ArmBand {
  Vec2 mirrored;
  Vec2 inner;
  Vec2 outer;
};

class BodyShapeEngine {
 public:
  using Points = std::vector<Vec2>;

  BodyShapeEngine();

  // Key-point intake: this frame's points from `key_points` (body count, then (x, y, score) as
  // integers), y mirrored as height - 1 - y unless `keep_y`; motions against the previous and the
  // smoothed points. Sets skip when the frame cannot be shaped, which restarts the history.
  void LoadKeyPoints(const std::vector<int32_t>& key_points, bool keep_y, int width, int height);

  // One group run over the loaded frame: tracking, smoothing, the body contour and every part
  // deformation with `params`, then the mesh replaces the caller's lists. Nothing produced leaves
  // them as they were.
  void BuildGroupMesh(const std::array<float, kBodyShapeParamSlots>& params,
                      std::vector<float>& positions, std::vector<float>& texcoords,
                      std::vector<uint16_t>& indices);

  // The stages of a group run, in order.
  // Fills lost stable points of a still body; skips a frame without enough face or torso points.
  void TrackPoints();
  // Holds the stable points where they were when they only scatter, creeping the smoothed copy.
  void SmoothPoints();
  // The head and the torso circles with their hysteresis, and the regions.
  void EstimateBodyContour();
  // Neck, waist, chest and arms (groups 1 to 3).
  void DeformParts(const std::array<float, kBodyShapeParamSlots>& params);
  // Head scaling, torso, hip and leg narrowing and leg lengthening (group 0).
  void DeformHeadAndTorso(const std::array<float, kBodyShapeParamSlots>& params);

  // Mesh makers, appending to the engine's output lists.
  // A grid of columns x rows over the region (origin, size) in pixels, its inner vertices moved
  // by the radial-basis interpolation of the control-point displacements.
  void BuildWarpGrid(const Points& sources, const Points& targets, int columns, int rows,
                     Vec2 origin, Vec2 size);
  // A mesh whose vertices are the lattice points themselves: texture at the sources, positions at
  // the targets; columns x rows points, row after row.
  void AppendLatticeMesh(const Points& sources, const Points& targets, int columns, int rows);

  // Control-point builders of the part deformations.
  // Moves twelve points on a circle of 1.65 radii to `factor` times that distance, holding a
  // ring of 2.2 radii where it lies inside the frame.
  void ScaleCirclePoints(Points& sources, Points& targets, Vec2 centre, float radius,
                         float factor) const;
  // The same points, warped as a 5 x 5 grid over the square around the ring.
  void ScaleCircleMesh(Vec2 centre, float radius, float factor);
  // Narrows the upper torso toward the waist factor, the hips by it, and narrows and lengthens
  // the legs; the background beside the body is anchored.
  void ReshapeTorso(Points& sources, Points& targets, float a, float b, float c) const;
  // (2n + 1)^2 fixed points over the head's bounding square.
  void PinHeadLattice(Points& sources, Points& targets, Vec2 centre, int n, float radius) const;
  // A local push of a lattice around `centre` along `direction`, by `c` - 1.
  void LocalWarpLattice(Vec2 centre, Vec2 direction, int n, float r, float c, float spread);
  // Scales the band [a, h] of the rectangle (a, y0)-(b, y2) by f about a; [h, b] absorbs it.
  void WarpBand(Vec2 a, Vec2 h, Vec2 b, float f);

  void DeformNeck(float x);
  void DeformWaist(float x);
  void DeformChest(float x);
  void DeformArms(float x);

  // State, for the owner and for inspection.
  bool IsSkipped() const { return skip_ != 0; }
  const Points& GetCurrentPoints() const { return current_; }
  const Points& GetPreviousPoints() const { return previous_; }
  const Points& GetSmoothedPoints() const { return smoothed_; }
  const std::vector<int32_t>& GetValid() const { return valid_; }
  float GetBodyScale() const { return body_scale_; }
  const BodyCircle& GetHead() const { return head_; }
  const BodyCircle& GetTorso() const { return torso_; }
  const BodyCircle& GetPreviousHead() const { return previous_head_; }
  const BodyCircle& GetPreviousTorso() const { return previous_torso_; }
  const BodyRegions& GetRegions() const { return regions_; }
  const std::vector<float>& GetPositions() const { return positions_; }
  const std::vector<float>& GetTexcoords() const { return texcoords_; }
  const std::vector<uint16_t>& GetIndices() const { return indices_; }
  void ClearOutput();

 private:
  bool Has(int joint) const { return current_[joint].x > 0; }
  // The steps of LoadKeyPoints: the frame's lists emptied; the points of the first body read,
  // with their motion against the previous and the smoothed points (the count of valid ones
  // returned); the body scale from the shoulders, or twice the neck to one shoulder.
  void ResetFrame();
  int ReadPoints(const std::vector<int32_t>& key_points);
  void MeasureBodyScale();
  // The steps of EstimateBodyContour: the head circle from the face points, the torso circle
  // from the shoulders and hips, and the regions brought inside the frame.
  void EstimateHead();
  void EstimateTorso();
  void ClampRegionsToFrame();
  void ComputeRegions();
  // Replaces `circle` by the `previous` one when it moved less than `near`, or less than `far`
  // with a radius that changed less than `radius_change` (all fractions of the body scale).
  void HoldContourCircle(BodyCircle& circle, const BodyCircle& previous, float near, float far,
                         float radius_change) const;
  // Keeps `circle` steady against `previous` (its own thresholds), as the waist and chest do.
  void HoldCircle(BodyCircle& circle, const BodyCircle& previous, float near, float far,
                  float radius_change) const;
  // Replaces `band` by the previous one when it moved too little.
  void PlaceBand(ArmBand& band, const ArmBand& previous, bool previous_present) const;
  void AppendTriangles(uint32_t base, int columns, int rows);

  // Frame.
  float width_ = 0;
  float height_ = 0;
  bool keep_y_ = true;
  int32_t skip_ = 0;

  // Points.
  Points current_;
  Points previous_;
  Points smoothed_;
  std::vector<int32_t> valid_;
  std::vector<float> distance_previous_;
  Points motion_previous_;
  std::vector<float> distance_smoothed_;
  Points motion_smoothed_;
  Vec2 mean_motion_;
  float max_distance_ = 0;
  float mean_distance_ = 0;
  float body_scale_ = 0;
  int32_t face_count_ = 0;
  int32_t torso_count_ = 0;

  // Contour.
  BodyCircle head_;
  BodyCircle previous_head_;
  BodyCircle torso_;
  BodyCircle previous_torso_;
  BodyRegions regions_;

  // Parts.
  std::array<BodyCircle, 2> neck_{};
  std::array<BodyCircle, 2> previous_neck_{};
  std::array<BodyCircle, 2> waist_{};
  std::array<BodyCircle, 2> previous_waist_{};
  std::array<BodyCircle, 2> chest_{};
  std::array<BodyCircle, 2> previous_chest_{};
  ArmBand right_band_;
  ArmBand previous_right_band_;
  ArmBand left_band_;
  ArmBand previous_left_band_;
  Points right_arm_;
  Points left_arm_;

  // Output of the current group run.
  std::vector<float> positions_;
  std::vector<float> texcoords_;
  std::vector<uint16_t> indices_;
};

}  // namespace bellis::algorithm
