// The group run, the body contour and the two mesh makers of the body-shape engine.

#include <algorithm>
#include <cmath>

#include "effects/base/log.h"
#include "inference/aai/model/aai_geometry.h"
#include "inference/aai/toolkit/matrix.h"
#include "vision/body/body_shape_engine.h"

namespace bellis::algorithm {
namespace {

// Head: the margin around the face points, the radius over the mean distance, the lift of the
// centre, and the hysteresis (fractions of the body scale).
constexpr float kHeadMargin = 0.1f;
constexpr float kHeadRadiusFactor = 2.0f;
constexpr float kHeadLift = 0.2f;
constexpr float kHeadNear = 0.16f;
constexpr float kHeadFar = 0.32f;
constexpr float kHeadRadiusChange = 0.12f;
// Torso: the share of points on one side below which the centre shifts, the shift, the radius
// over the mean distance, and the hysteresis.
constexpr float kTorsoSideShare = 0.36f;
constexpr float kTorsoShift = 0.25f;
constexpr float kTorsoRadiusFactor = 1.2f;
constexpr float kTorsoNear = 0.062f;
constexpr float kTorsoFar = 0.124f;
constexpr float kTorsoRadiusChange = 0.1f;
// Regions: the outer band, the top below the head, and the waist a third up from the bottom.
constexpr float kOuterFactor = 1.5f;
constexpr float kHeadToTop = 1.65f;
constexpr float kWaistFraction = 0.333333f;

// Meshes use 16-bit indices, so the mesh list holds at most this many vertices.
constexpr size_t kMaxMeshVertices = 65536;
// The fewest points present from which a head (face points) or a torso circle is estimated.
constexpr int kMinFacePoints = 3;
constexpr int kMinTorsoPoints = 3;

// The radial-basis deformation of the warped grids.
constexpr float kRbfLambda = 0.1f;
constexpr float kRbfSigma = 0.2f;
// Each grid element is a pair of 32-bit floats, matching the (x, y) fractions that BuildWarpGrid
// stores one after another in its vectors.
constexpr uint32_t kGridType = AAI_TYPE_CODE(AAI_TYPE_F32, 2);

// The upper bound is applied last, so it wins if the two bounds ever cross.
float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

void BodyShapeEngine::BuildGroupMesh(const std::array<float, kBodyShapeParamSlots>& params,
                                     std::vector<float>& positions, std::vector<float>& texcoords,
                                     std::vector<uint16_t>& indices) {
  // skip_ is tested again after every stage that may set it, so a frame given up in tracking
  // reaches neither the smoothing nor the deformations.
  if (skip_ == 0) TrackPoints();
  if (skip_ == 0) {
    SmoothPoints();
    EstimateBodyContour();
  }
  if (skip_ == 0) {
    DeformParts(params);
    DeformHeadAndTorso(params);
  }

  // Without triangles the caller's lists keep their old content, so a caller that must not show a
  // stale mesh empties them beforehand, as AlgBodyShape::UpdateBodyDetectData does.
  if (!indices_.empty()) {
    indices = indices_;
    texcoords = texcoords_;
    positions = positions_;
    if (!keep_y_) {
      // Rows are mirrored back as the points were, by one map for both lists: cut to whole rows
      // apart, a vertex's picture and place could fall a row apart, which moved bands of the
      // picture away from the body by a row.
      const double h = height_;
      // The y values sit at the odd indices. With h = 100, a texture y of 0.25 is row 25, mirrored
      // to row 74 and stored as 0.74.
      for (size_t i = 1; i < texcoords.size(); i += 2) {
        texcoords[i] = static_cast<float>((h - 1 - texcoords[i] * h) / h);
      }
      for (size_t i = 1; i < positions.size(); i += 2) {
        // The same mapping in the -1 to 1 range: with h = 100, y = -0.5 is row 25, becomes row 74
        // and is stored as 0.48, which is the place of texture y 0.74.
        const double y = positions[i];
        positions[i] = static_cast<float>((h - 1 - (y + 1) * h * 0.5) * 2 / h - 1);
      }
    }
  }
  ClearOutput();
}

void BodyShapeEngine::EstimateBodyContour() {
  // The estimates below index current_ by joint number, so a list of any other length must stop
  // here.
  if (current_.size() != kBodyPointCount) return;
  EstimateHead();
  if (Has(kJointRightHip) || Has(kJointLeftHip)) {
    // The head is held against its previous circle only while a hip is visible; otherwise the
    // fresh estimate stands.
    HoldContourCircle(head_, previous_head_, kHeadNear, kHeadFar, kHeadRadiusChange);
  }
  // The radius is 0 when the face points used all coincide with the centre; the previous radius
  // then stands in for it.
  if (head_.x > 0 && head_.r == 0 && previous_head_.r > 0) head_.r = previous_head_.r;

  EstimateTorso();
  HoldContourCircle(torso_, previous_torso_, kTorsoNear, kTorsoFar, kTorsoRadiusChange);
  regions_ = {};
  if (torso_.x > 0) {
    if (torso_.r == 0 && previous_torso_.r > 0) torso_.r = previous_torso_.r;
    if (torso_.r > 0) ComputeRegions();
  }
  ClampRegionsToFrame();

  // Replaced only after the contour is done, so that the next frame's motion is measured against
  // the points used here.
  previous_ = current_;
  if (smoothed_.size() == kBodyPointCount) {
    for (int k = 0; k < kBodyPointCount; ++k) {
      // A point seen for the first time starts its smoothed copy at its present place, not at 0.
      if (smoothed_[k].x == 0 && current_[k].x > 0) smoothed_[k] = current_[k];
    }
  }
  ClearOutput();
}

void BodyShapeEngine::EstimateHead() {
  head_ = {};
  const Vec2& neck = current_[kJointNeck];
  // Two face points suffice only if they are the ears with the neck between them. The left ear
  // needs no presence test: its x exceeds the neck's, which exceeds the right ear's positive x.
  const bool ears_around_neck = face_count_ == 2 && Has(kJointRightEar) &&
                                current_[kJointRightEar].x < neck.x &&
                                neck.x < current_[kJointLeftEar].x;
  if (!Has(kJointRightShoulder) || !Has(kJointLeftShoulder) ||
      (face_count_ < kMinFacePoints && !ears_around_neck)) {
    return;
  }
  float sum_y = 0;
  float min_x = width_ - 1;
  float max_x = 0;
  for (int k : kFacePoints) {
    if (!Has(k)) continue;
    sum_y += current_[k].y;
    min_x = std::min(min_x, current_[k].x);
    max_x = std::max(max_x, current_[k].x);
  }
  // face_count_ is at least 2 here because of the return above, so the division is defined.
  head_.y = sum_y / face_count_;
  const float margin = kHeadMargin * (max_x - min_x);
  int n = 0;
  float sum_x = 0;
  const auto inside = [&](int k) {
    return Has(k) && current_[k].x >= min_x - margin && current_[k].x <= max_x + margin;
  };
  for (int k : kFacePoints) {
    if (!inside(k)) continue;
    ++n;
    sum_x += current_[k].x;
  }
  if (n == 0) return;
  // With only the ears, the neck steadies the centre: ears at 100 and 140 and a neck at 117 give
  // (240 + 117) / 3 = 119.
  head_.x = face_count_ == 2 ? (sum_x + neck.x) / (n + 1) : sum_x / n;
  float sum_distance = 0;
  for (int k : kFacePoints) {
    if (inside(k)) sum_distance += Vec2::Distance(head_.Centre(), current_[k]);
  }
  head_.r = kHeadRadiusFactor * sum_distance / n;
  // The lift comes after the radius, which is measured from the unlifted centre. A mean distance
  // of 20 gives a radius of 40 and moves the centre up by 8 pixels.
  if (head_.x > 0 && head_.r > 0) head_.y -= kHeadLift * head_.r;
}

void BodyShapeEngine::EstimateTorso() {
  torso_ = {};
  // The circle stays all zero, and its x of 0 reads as an absent torso. The return also keeps the
  // divisions by torso_count_ away from zero.
  if (torso_count_ < kMinTorsoPoints) return;
  for (int k : kTorsoPoints) {
    if (!Has(k)) continue;
    torso_.x += current_[k].x;
    torso_.y += current_[k].y;
  }
  torso_.x /= torso_count_;
  torso_.y /= torso_count_;
  int above = 0;
  int below = 0;
  float sum_above = 0;
  float sum_below = 0;
  for (int k : kTorsoPoints) {
    if (!Has(k)) continue;
    if (current_[k].y < torso_.y) {
      ++above;
      sum_above += current_[k].y;
    } else if (current_[k].y > torso_.y) {
      ++below;
      sum_below += current_[k].y;
    }
  }
  // For 3, 4 or 5 points the share is 1.08, 1.44 or 1.8, so a side qualifies only when exactly one
  // point lies on it. Points level with the centre count for neither side.
  const float share = kTorsoSideShare * torso_count_;
  if (above > 0 && above < share) {
    torso_.y -= kTorsoShift * (sum_below - torso_.y);
  } else if (below > 0 && below < share) {
    torso_.y += kTorsoShift * (torso_.y - sum_above);
  }
  // Distances are taken from the centre as it stands after the shift, so this loop has to follow
  // it.
  float sum_distance = 0;
  for (int k : kTorsoPoints) {
    if (Has(k)) sum_distance += Vec2::Distance(torso_.Centre(), current_[k]);
  }
  torso_.r = kTorsoRadiusFactor * sum_distance / torso_count_;
}

// Holding restores the whole previous circle, radius included. At a body scale of 100 the torso is
// held for any move under 6.2 pixels, and for a move of 8 only if its radius changed by less than
// 10. Without a previous circle the new one is kept.
void BodyShapeEngine::HoldContourCircle(BodyCircle& circle, const BodyCircle& previous, float near,
                                        float far, float radius_change) const {
  if (!(previous.r > 0 && previous.x > 0)) return;
  const float d = Vec2::Distance(circle.Centre(), previous.Centre());
  if (d < near * body_scale_ ||
      (d < far * body_scale_ && std::abs(circle.r - previous.r) < radius_change * body_scale_)) {
    circle = previous;
  }
}

// ComputeRegions bounds most edges on one side only, so a torso centred outside the frame could
// still leave an edge beyond it; this bounds both sides.
void BodyShapeEngine::ClampRegionsToFrame() {
  const float max_x = width_ - 1;
  const float max_y = height_ - 1;
  for (float* x : {&regions_.left, &regions_.right, &regions_.outer_left, &regions_.outer_right,
                   &regions_.centre_x}) {
    *x = Clamp(*x, 0, max_x);
  }
  for (float* y : {&regions_.top, &regions_.bottom, &regions_.waist_y}) *y = Clamp(*y, 0, max_y);
}

// Needs a torso with a positive radius. A torso at (100, 200) of radius 60 in a 400 x 400 frame
// gives left 40, right 160, outer edges 10 and 190, and bottom 260.
void BodyShapeEngine::ComputeRegions() {
  const float tx = torso_.x;
  const float ty = torso_.y;
  const float tr = torso_.r;
  BodyRegions& r = regions_;
  r.left = std::max(tx - tr, 0.0f);
  r.right = std::min(tx + tr, width_ - 1);
  r.outer_left = std::max(tx - kOuterFactor * tr, 0.0f);
  r.outer_right = std::min(tx + kOuterFactor * tr, width_ - 1);
  r.top = std::max(ty - tr, 0.0f);
  // A present head replaces the torso's own top: a head at y 74 of radius 40 puts it at 74 + 66 =
  // 140.
  if (head_.x > 0 && head_.r > 0) r.top = std::min(head_.y + kHeadToTop * head_.r, height_ - 1);
  r.bottom = std::min(ty + tr, height_ - 1);
  // This is the midpoint of the clipped edges, not the torso's x: a torso at x 20 of radius 60
  // spans 0 to 80 and is centred at 40.
  r.centre_x = (2 * r.left + 2 * r.right) * 0.25f;
  // The difference is negative, since y grows downwards: top 140 and bottom 260 put the waist at
  // about 220.
  r.waist_y = r.bottom + (r.top - r.bottom) * kWaistFraction;
}

// Expects the patch's vertices row after row from index `base`. With base 0 and 3 columns the
// first cell yields triangles 0, 3, 1 and 1, 3, 4. The cast to 16 bits loses nothing because both
// callers check kMaxMeshVertices first.
void BodyShapeEngine::AppendTriangles(uint32_t base, int columns, int rows) {
  for (int i = 1; i < rows; ++i) {
    for (int j = 1; j < columns; ++j) {
      const uint32_t p = base + (i - 1) * columns + j - 1;
      const uint32_t q = base + i * columns + j - 1;
      const uint32_t r = base + (i - 1) * columns + j;
      const uint32_t s = base + i * columns + j;
      for (uint32_t v : {p, q, r, r, q, s}) indices_.push_back(static_cast<uint16_t>(v));
    }
  }
}

// Works in fractions of the region: an even grid supplies the texture coordinates and its deformed
// copy the positions. If the control lists differ in length, the surplus points are ignored.
void BodyShapeEngine::BuildWarpGrid(const Points& sources, const Points& targets, int columns,
                                    int rows, Vec2 origin, Vec2 size) {
  const size_t count = std::min(sources.size(), targets.size());
  const size_t vertices = static_cast<size_t>(columns) * rows;
  // A refused patch adds nothing, so patches already in the lists stay valid. The size checks also
  // protect the divisions by w, h and the cell counts.
  if (count == 0 || columns < 2 || rows < 2 || size.x <= 0 || size.y <= 0 ||
      positions_.size() / 2 + vertices > kMaxMeshVertices) {
    return;
  }
  const uint32_t base = static_cast<uint32_t>(positions_.size() / 2);
  const float w = size.x;
  const float h = size.y;

  const float gx = std::max(w / static_cast<float>(columns - 1), 1.0f);
  const float gy = std::max(h / static_cast<float>(rows - 1), 1.0f);
  std::vector<float> grid(2 * vertices);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      float* v = &grid[2 * (static_cast<size_t>(i) * columns + j)];
      // The last column sits on the last pixel rather than past it: w = 100 with 5 columns gives
      // 0, 0.25, 0.5, 0.75 and 0.99.
      v[0] = j == columns - 1 ? (w - 1) / w : static_cast<float>(j) * gx / w;
      v[1] = i == rows - 1 ? (h - 1) / h : static_cast<float>(i) * gy / h;
    }
  }

  std::vector<float> centres(2 * count);
  std::vector<float> moved(2 * count);
  for (size_t k = 0; k < count; ++k) {
    // Control points outside the region are pulled to its edge: with origin 50 and w 100, a source
    // at x 170 becomes 99 / 100.
    centres[2 * k] = Clamp(sources[k].x - origin.x, 0, w - 1) / w;
    centres[2 * k + 1] = Clamp(sources[k].y - origin.y, 0, h - 1) / h;
    moved[2 * k] = Clamp(targets[k].x - origin.x, 0, w - 1) / w;
    moved[2 * k + 1] = Clamp(targets[k].y - origin.y, 0, h - 1) / h;
  }

  std::vector<float> deformed = grid;
  aai_matrix in{};
  aai_matrix out{};
  const int64_t bytes = static_cast<int64_t>(grid.size() * sizeof(float));
  // The result is read from `deformed` afterwards, so neither vector may be resized while the
  // matrices refer to it. Returning here happens before any vertex is appended, so no partial
  // patch remains.
  if (aai_matrix_init(&in, rows, columns, 1, kGridType) != 0 ||
      aai_matrix_init(&out, rows, columns, 1, kGridType) != 0 ||
      aai_matrix_attach_data(&in, grid.data(), bytes) != 0 ||
      aai_matrix_attach_data(&out, deformed.data(), bytes) != 0) {
    BELLIS_LOGE("BodyShapeEngine::BuildWarpGrid: grid of %d x %d refused", columns, rows);
    return;
  }
  const int32_t status = aai_rbf_deform_mesh(&out, &in, moved.data(), centres.data(),
                                             static_cast<int32_t>(count), kRbfLambda, kRbfSigma);
  if (status != 0) {
    // The grid stays as it was: an undeformed patch.
    BELLIS_LOGW("BodyShapeEngine::BuildWarpGrid: deformation failed (%d)", status);
  }

  const double frame_w = width_;
  const double frame_h = height_;
  // A region as wide as the frame skips the origin, so it has to start at 0. Otherwise, with
  // origin 50, w 100 and a frame 400 wide, fraction 0.5 becomes 0.25, which is position -0.5. Rows
  // work alike.
  const auto to_frame_x = [&](double x) { return w != width_ ? (x * w + origin.x) / frame_w : x; };
  const auto to_frame_y = [&](double y) { return h != height_ ? (y * h + origin.y) / frame_h : y; };
  for (size_t v = 0; v < vertices; ++v) {
    positions_.push_back(static_cast<float>(2 * to_frame_x(deformed[2 * v]) - 1));
    positions_.push_back(static_cast<float>(2 * to_frame_y(deformed[2 * v + 1]) - 1));
    texcoords_.push_back(static_cast<float>(to_frame_x(grid[2 * v])));
    texcoords_.push_back(static_cast<float>(to_frame_y(grid[2 * v + 1])));
  }
  AppendTriangles(base, columns, rows);
}

// No interpolation takes place: point k of both lists is vertex k, so the two must share one
// row-by-row order. Points beyond columns x rows are ignored, and a single row or column gives
// vertices without triangles.
void BodyShapeEngine::AppendLatticeMesh(const Points& sources, const Points& targets, int columns,
                                        int rows) {
  const size_t vertices = static_cast<size_t>(columns) * rows;
  if (columns < 1 || rows < 1 || sources.size() < vertices || targets.size() < vertices ||
      positions_.size() / 2 + vertices > kMaxMeshVertices || width_ <= 0 || height_ <= 0) {
    return;
  }
  const uint32_t base = static_cast<uint32_t>(positions_.size() / 2);
  const float max_x = width_ - 1;
  const float max_y = height_ - 1;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      const size_t k = static_cast<size_t>(j) + static_cast<size_t>(i) * columns;
      texcoords_.push_back(Clamp(sources[k].x, 0, max_x) / width_);
      texcoords_.push_back(Clamp(sources[k].y, 0, max_y) / height_);
      // A target pushed out of the frame stops at the last pixel: in a frame 200 wide, x 250
      // becomes 199 and position 0.99.
      positions_.push_back(Clamp(targets[k].x, 0, max_x) * 2 / width_ - 1);
      positions_.push_back(Clamp(targets[k].y, 0, max_y) * 2 / height_ - 1);
    }
  }
  AppendTriangles(base, columns, rows);
}

}  // namespace bellis::algorithm
