/*
 * Warps eyebrows toward the shape given by a style file and delivers one flat mesh a face. The
 * face callback keeps the latest points, angles and flip; DoRun then reads a changed style, fits
 * the whole-face mesh to those points, carries each style point through its mesh triangle to a
 * target in the frame, and builds the warp mesh from the current and target points. The style's
 * path and mode pass from the setter to DoRun under params_mutex_. Until a first style has been
 * accepted, DoRun delivers nothing.
 */
#include "vision/makeup/alg_eyebrow_deform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "effects/base/file_util.h"
#include "effects/base/log.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"
#include "vision/makeup/makeup_landmarks.h"
#include "vision/makeup/makeup_text.h"

namespace bellis::algorithm {
namespace {

// A style has one line of texture coordinates a brow point, then one line a brow point with the
// index of the mesh triangle that carries it.
constexpr int kStyleLines = 2 * kEyebrowPoints;
constexpr int kFirstBrow = 150;
constexpr int kFirstEyeLower = 117;   // 117..127
constexpr int kSecondEyeLower = 139;  // 139..149
constexpr int kEyeAnchors = 11;
// A side of the warp mesh has 13 brow points, 11 lower lid points and 8 ring points, 32 vertices.
// So side 0 holds vertices 0 to 31 (lid from 13, ring from 24), side 1 holds 32 to 63, and the
// frame border holds 64 to 71. kMeshTriangles relies on this numbering.
constexpr int kBrowSide = 13;

// The warp mesh's triangles over its 72 vertices.
constexpr std::array<std::array<uint16_t, 3>, kEyebrowMeshTriangles> kMeshTriangles = {{
    {67, 58, 66}, {58, 65, 66}, {60, 67, 68}, {69, 60, 68}, {24, 71, 64}, {65, 24, 64},
    {61, 69, 62}, {61, 60, 69}, {59, 58, 67}, {60, 59, 67}, {69, 28, 62}, {29, 28, 69},
    {30, 69, 70}, {30, 29, 69}, {71, 30, 70}, {25, 24, 65}, {25, 26, 5},  {63, 26, 56},
    {56, 26, 65}, {26, 25, 65}, {23, 28, 29}, {22, 23, 29}, {12, 23, 22}, {24, 31, 71},
    {31, 30, 71}, {30, 13, 29}, {31, 13, 30}, {25, 2, 24},  {55, 61, 62}, {63, 55, 62},
    {44, 55, 63}, {27, 26, 63}, {28, 27, 62}, {27, 63, 62}, {23, 27, 28}, {12, 27, 23},
    {0, 31, 24},  {13, 0, 7},   {0, 13, 31},  {4, 25, 5},   {61, 45, 60}, {45, 59, 60},
    {27, 6, 26},  {6, 27, 12},  {26, 6, 5},   {1, 2, 7},    {0, 1, 7},    {2, 1, 24},
    {1, 0, 24},   {21, 22, 29}, {21, 12, 22}, {13, 14, 29}, {14, 15, 29}, {14, 13, 7},
    {15, 16, 29}, {3, 2, 25},   {4, 3, 25},   {38, 43, 44}, {38, 63, 56}, {38, 44, 63},
    {58, 57, 65}, {57, 56, 65}, {55, 54, 61}, {54, 55, 44}, {9, 3, 4},    {57, 36, 56},
    {33, 34, 58}, {34, 57, 58}, {34, 39, 40}, {39, 34, 33}, {32, 39, 33}, {59, 32, 58},
    {32, 33, 58}, {45, 32, 59}, {39, 32, 45}, {20, 21, 29}, {19, 20, 29}, {9, 17, 16},
    {16, 17, 29}, {10, 4, 5},   {10, 9, 4},   {10, 20, 19}, {3, 8, 2},    {9, 8, 3},
    {2, 8, 7},    {8, 9, 16},   {8, 16, 15},  {8, 14, 7},   {14, 8, 15},  {38, 37, 43},
    {37, 42, 43}, {42, 37, 36}, {37, 38, 56}, {36, 37, 56}, {35, 36, 57}, {34, 35, 57},
    {35, 34, 40}, {47, 48, 40}, {39, 47, 40}, {48, 47, 61}, {43, 53, 44}, {52, 53, 43},
    {53, 54, 44}, {54, 53, 61}, {53, 52, 61}, {18, 17, 9},  {10, 18, 9},  {18, 10, 19},
    {18, 19, 29}, {17, 18, 29}, {11, 10, 5},  {6, 11, 5},   {11, 6, 12},  {10, 11, 20},
    {21, 11, 12}, {20, 11, 21}, {51, 42, 50}, {51, 50, 61}, {52, 51, 61}, {51, 52, 43},
    {42, 51, 43}, {42, 41, 50}, {48, 41, 40}, {41, 35, 40}, {41, 42, 36}, {35, 41, 36},
    {46, 39, 45}, {46, 47, 39}, {46, 45, 61}, {47, 46, 61}, {41, 49, 50}, {49, 41, 48},
    {50, 49, 61}, {49, 48, 61},
}};

// The frame's corners and edge midpoints, equal in source and target, so the picture's edge stays
// where it is.
constexpr std::array<Vec2, 8> kBorder = {
    {{0, 0}, {0.5f, 0}, {1, 0}, {1, 0.5f}, {1, 1}, {0.5f, 1}, {0, 1}, {0, 0.5f}}};
// The same walk with y mirrored, so that each border vertex keeps its place relative to the ring
// and the triangles when y runs the other way.
constexpr std::array<Vec2, 8> kBorderFlipped = {
    {{0, 1}, {0.5f, 1}, {1, 1}, {1, 0.5f}, {1, 0}, {0.5f, 0}, {0, 0}, {0, 0.5f}}};

// The fixed ring around the brows reaches this share of the box's width beyond each side, and
// this share of its height above and below it.
constexpr float kRingSideMargin = 0.05f;
constexpr float kRingHeightMargin = 0.5f;

// The ring around one side's source and target points, clamped to the frame.
void AppendBorderRing(std::vector<Vec2>& source, std::vector<Vec2>& target, bool flipped) {
  // The box starts from the first source point, so `source` must not be empty. It spans both
  // lists, as a target may lie outside the present brow and must still fall within the ring.
  float x0 = source[0].x, y0 = source[0].y, x1 = x0, y1 = y0;
  for (const auto* list : {&source, &target}) {
    for (const Vec2& p : *list) {
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
  }
  const float w = x1 - x0;
  const float h = y1 - y0;
  // A box from x 0.2 to 0.4 gives 0.19 to 0.41; one from y 0.3 to 0.4 gives 0.25 to 0.45. The
  // clamp keeps the ring from sampling outside the frame for a face near its edge.
  const float left = std::max(x0 - kRingSideMargin * w, 0.0f);
  const float right = std::min(x0 + (1 + kRingSideMargin) * w, 1.0f);
  float top = std::max(y0 - kRingHeightMargin * h, 0.0f);
  float bottom = std::min(y0 + (1 + kRingHeightMargin) * h, 1.0f);
  // Ring vertices are numbered from the top left; swapping keeps that numbering in step with
  // kBorderFlipped, else the triangles between ring and border would cross.
  if (flipped) std::swap(top, bottom);
  const float mid = (left + right) / 2;
  const float middle = (top + bottom) / 2;
  const Vec2 ring[8] = {{left, top},     {mid, top},    {right, top},   {right, middle},
                        {right, bottom}, {mid, bottom}, {left, bottom}, {left, middle}};
  // The same points go to both lists, so the ring does not move and the warp ends there.
  for (const Vec2& p : ring) {
    source.push_back(p);
    target.push_back(p);
  }
}

// One face's brow points and the lower lids of both eyes, as shares of the frame.
void AppendBrowsAndEyes(const Vec3* face, float width, float height, std::vector<Vec2>& current,
                        std::vector<Vec2>& anchors) {
  for (int k = 0; k < kEyebrowPoints; ++k) {
    current.push_back({face[kFirstBrow + k].x / width, face[kFirstBrow + k].y / height});
  }
  // The lid at 117 goes first and the one at 139 second; BuildEyebrowMesh pairs them with brow
  // sides 0 and 1 by this order.
  for (int first : {kFirstEyeLower, kSecondEyeLower}) {
    for (int k = first; k < first + kEyeAnchors; ++k) {
      anchors.push_back({face[k].x / width, face[k].y / height});
    }
  }
}

// The corners of one face's mesh triangle, in texture coordinates and as shares of the frame;
// false when the mesh lacks the triangle or one of its vertices.
bool MeshTriangle(const Face3dData& whole, size_t base, size_t per_face_indices, size_t triangle,
                  bool flipped, cv::Point2f (&texture)[3], cv::Point2f (&image)[3]) {
  const float width = static_cast<float>(whole.frame_width);
  const float height = static_cast<float>(whole.frame_height);
  // Positions and texture coordinates hold three floats a vertex; the shorter list decides which
  // vertices can be used.
  const size_t vertices = std::min(whole.positions.size(), whole.texcoords.size()) / 3;
  for (int j = 0; j < 3; ++j) {
    const size_t at = base + 3 * triangle + j;
    // The per-face bound stops a large triangle number from reaching into the next face's indices.
    // With 300 indices a face, corner 2 of triangle 10 of face 1 is at 300 + 30 + 2 = 332.
    if (3 * triangle + j >= per_face_indices || at >= whole.indices.size()) return false;
    // The index counts over the vertices of all faces together, so no face offset is added here.
    const size_t vertex = whole.indices[at];
    if (vertex >= vertices) return false;
    image[j] = {whole.positions[3 * vertex] / width, whole.positions[3 * vertex + 1] / height};
    // The style's v is mirrored under the same flag in ComputeEyebrowTargets. Mirroring both keeps
    // the point's place within the triangle; mirroring one alone would carry it elsewhere.
    const float v = whole.texcoords[3 * vertex + 1];
    texture[j] = {whole.texcoords[3 * vertex], flipped ? 1 - v : v};
  }
  return true;
}

// The style's point (u, v) of texture space carried onto the face by the triangle's affine map.
Vec2 CarryStylePoint(const cv::Point2f (&texture)[3], const cv::Point2f (&image)[3], double u,
                     double v) {
  // The 2 x 3 matrix holds doubles, which at<double> must match. If corners (0, 0), (1, 0), (0, 1)
  // map to (0.2, 0.3), (0.4, 0.3), (0.2, 0.5), the point (0.5, 0.5) lands on (0.3, 0.4).
  const cv::Mat m = cv::getAffineTransform(texture, image);
  return {static_cast<float>(m.at<double>(0, 0) * u + m.at<double>(0, 1) * v + m.at<double>(0, 2)),
          static_cast<float>(m.at<double>(1, 0) * u + m.at<double>(1, 1) * v + m.at<double>(1, 2))};
}

}  // namespace

// A ".txt" path is taken as it is, whatever the mode. Otherwise the mode's ending replaces the
// extension: "brow/soft.dat" in half mode becomes "brow/soft.half.txt". A dot before the last
// slash belongs to a folder, so "set.v2/soft" in whole mode becomes "set.v2/soft.whole.txt".
std::string EyebrowParamFileName(const std::string& path, int32_t mode) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (has_extension && path.compare(dot, std::string::npos, ".txt") == 0) return path;
  const std::string stem = has_extension ? path.substr(0, dot) : path;
  return stem + (mode == kEyebrowModeWhole ? ".whole.txt" : ".half.txt");
}

AlgEyebrowDeform::AlgEyebrowDeform(AlgEngine* engine) : AlgBizBase(engine) {
  BELLIS_LOGI("AlgEyebrowDeform::AlgEyebrowDeform");
}

AlgEyebrowDeform::~AlgEyebrowDeform() {
  BELLIS_LOGI("AlgEyebrowDeform::~AlgEyebrowDeform");
  if (fitter_) {
    fitter_.reset();
    BELLIS_LOGI("pictor_dl_faceMakeup_destroy success");
  }
  // The subscribed callback holds `this`, so the subscription must not outlive the object.
  face_info_.Unsubscribe(engine_, this);
}

bool AlgEyebrowDeform::Init() {
  BELLIS_LOGI("AlgEyebrowDeform::Init");
  // A repeated call while enabled keeps the present fitter instead of setting up another.
  if (enabled_) return true;
  fitter_ = std::make_unique<FaceMeshFitter>();
  fitter_->Setup(kMeshKindWhole, MakeupResourceFolder(model_dir_), MakeupResourceOpener(engine_));
  BELLIS_LOGI("pictor_dl_face3DFaceMakeup_create success");
  return AlgBizBase::Init();
}

bool AlgEyebrowDeform::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  BELLIS_LOGI("AlgEyebrowDeform::RegisterFunc");
  if (!func || !IsSupportFuncType(func->type)) return false;
  // The points that DoRun works on come only through this callback, so a function is not
  // registered when the subscription fails.
  if (!face_info_.Subscribe(engine_, this, "AlgEyebrowDeform",
                            [this](const TFaceInfos* infos) { UpdateFacePonits(infos); })) {
    return false;
  }
  return AlgBizBase::RegisterFunc(func);
}

void AlgEyebrowDeform::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  BELLIS_LOGI("AlgEyebrowDeform::UnRegisterFunc");
  // The base removes the function first, so that HasNoFunc sees what remains; the face
  // subscription is dropped with the last one.
  AlgBizBase::UnRegisterFunc(func);
  if (HasNoFunc()) face_info_.Unsubscribe(engine_, this);
}

void AlgEyebrowDeform::SetEyebrowParamPath(const std::string& path, int32_t mode) {
  std::lock_guard lock(params_mutex_);
  // An unknown mode keeps the present one, while the path is still taken.
  if (mode != kEyebrowModeHalf && mode != kEyebrowModeWhole) mode = mode_;
  // The old mark is kept in the test: setting the same path twice before a frame must not cancel
  // the pending read.
  changed_ = changed_ || path != param_path_ || mode != mode_;
  param_path_ = path;
  mode_ = mode;
}

void AlgEyebrowDeform::UpdateFacePonits(const TFaceInfos* infos) {
  BELLIS_LOGI("AlgEyebrowDeform::UpdateFacePonits");
  // Without face infos the values of the last callback stay in use.
  if (infos == nullptr) return;
  face_count_ = infos->GetFaceCount();
  frame_ = infos->frame;
  points_ = To280Vec3Points(infos);
  flipped_ = engine_ != nullptr && engine_->render_flip_y;
  points_ = WidenEyebrowContours(std::move(points_));
  angles_ = FaceAngles(infos, flipped_);
  gender_bits_ = infos->gender_bits;
}

bool AlgEyebrowDeform::ReadStyle(std::istream& stream, std::vector<float>& points,
                                 std::vector<uint16_t>& triangles) const {
  std::string line;
  for (int number = 0; number < kStyleLines; ++number) {
    const LineRead read = ReadResourceLine(stream, line);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kTooLong) return false;
    // Fields are appended across lines, so it is the line number that decides between coordinates
    // and triangle indices. An empty line counts too and shifts what follows.
    for (std::string_view field : SplitText(line, ' ')) {
      if (number < kEyebrowPoints) {
        points.push_back(TextToFloat(field));
      } else {
        triangles.push_back(TextToUint16(field));
      }
    }
  }
  // Every eyebrow point needs its (u, v) and a triangle of the whole-face mesh.
  if (points.size() < 2 * static_cast<size_t>(kEyebrowPoints) ||
      triangles.size() < static_cast<size_t>(kEyebrowPoints)) {
    return false;
  }
  const MakeupElementSet* whole = fitter_ ? fitter_->GetSelectedSet() : nullptr;
  // Triangle numbers can be checked early only once the fitter has a selected set; MeshTriangle
  // checks them again for each face.
  if (whole != nullptr) {
    const size_t mesh_triangles = whole->triangles.size() / 3;
    for (int k = 0; k < kEyebrowPoints; ++k) {
      if (triangles[k] >= mesh_triangles) return false;
    }
  }
  return true;
}

bool AlgEyebrowDeform::UpdateEyebrowParams() {
  BELLIS_LOGI("AlgEyebrowDeform::UpdateEyebrowParams");
  std::string path;
  int32_t mode;
  {
    // Path and mode are copied as a pair, and the file is read outside the lock so that
    // SetEyebrowParamPath need not wait for it.
    std::lock_guard lock(params_mutex_);
    if (!changed_) return false;
    if (param_path_.empty()) {
      changed_ = false;
      return true;
    }
    path = param_path_;
    mode = mode_;
  }
  const std::string file = EyebrowParamFileName(path, mode);
  const auto stream = MakeupResourceOpener(engine_)(file, FileUtil::kModeRead);
  if (!stream) return false;  // Tried again on the next frame.
  std::vector<float> points;
  std::vector<uint16_t> triangles;
  const bool valid = ReadStyle(*stream, points, triangles);
  {
    std::lock_guard lock(params_mutex_);
    // A change made while reading is read on the next frame.
    if (path == param_path_ && mode == mode_) changed_ = false;
  }
  // A refused style leaves the former one in use. Its mark is already cleared, so the same file is
  // not parsed again on each frame.
  if (!valid) {
    BELLIS_LOGW("AlgEyebrowDeform::UpdateEyebrowParams refused %s", file.c_str());
    return false;
  }
  style_points_ = std::move(points);
  style_triangles_ = std::move(triangles);
  return true;
}

void AlgEyebrowDeform::DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) {
  time_cost_.Begin();
  UpdateEyebrowParams();
  if (style_points_.empty() || style_triangles_.empty()) return;
  BELLIS_LOGI("AlgEyebrowDeform::DoRun");
  // Shrinking to one record drops the other faces' meshes of the last run. The first record then
  // serves as working space: the fitter writes the whole-face mesh of all faces into it, and the
  // targets are computed from that.
  results_.resize(1);
  Face3dData& first = results_[0];
  first.positions.clear();
  first.texcoords.clear();
  first.indices.clear();
  first.angles = angles_;
  first.face_count = face_count_;
  first.gender_bits = gender_bits_;
  if (face_count_ >= 1) {
    SetMeshFrame(engine_, frame_, first);
    const bool flipped = engine_ != nullptr && engine_->render_flip_y;
    // Stays false when the fit or the targets fail or OpenCV throws; the faces are then delivered
    // with empty meshes, and half-filled lists are not used.
    bool ready = false;
    try {
      if (fitter_) {
        fitter_->Fit(points_, angles_, first.positions, first.texcoords, first.indices, face_count_,
                     flipped);
      }
      ready = ComputeEyebrowTargets(points_, first, current_, anchors_, targets_, face_count_);
    } catch (const cv::Exception& e) {
      BELLIS_LOGE("AlgEyebrowDeform::DoRun %s", e.what());
    }
    // Growing the list may move its records, so `first` must not be used from here on. Record 0
    // keeps its angles, face count and gender bits; its whole-face mesh is cleared below to make
    // room for the brow mesh.
    results_.resize(static_cast<size_t>(face_count_));
    for (int i = 0; i < face_count_; ++i) {
      Face3dData& result = results_[i];
      result.positions.clear();
      result.texcoords.clear();
      result.indices.clear();
      if (ready) BuildEyebrowMesh(i, result);
    }
  }
  time_cost_.End();
  time_cost_.Print(false, kTimeCostWindow);
  Face3dData* meshes = results_.data();
  const int count = face_count_;
  // The pointer leads into results_, which the next run rebuilds.
  Deliver<AlgEyeBrowDeformFunc>(kFuncEyebrowDeform, meshes, count);
}

bool AlgEyebrowDeform::ComputeEyebrowTargets(const std::vector<Vec3>& points,
                                             const Face3dData& whole, std::vector<Vec2>& current,
                                             std::vector<Vec2>& anchors, std::vector<Vec2>& targets,
                                             int32_t face_count) const {
  current.clear();
  anchors.clear();
  targets.clear();
  if (face_count < 1) return false;
  // The face count was checked above, as it divides here. Only the two known layouts pass, and
  // both reach past the brow points read from index 150 on.
  const size_t per_face = points.size() / static_cast<size_t>(face_count);
  if (per_face != kFacePoints240 && per_face != kFacePoints280) {
    std::fprintf(stderr, "Invalid input landmarks!\n");
    return false;
  }
  const float width = static_cast<float>(whole.frame_width);
  const float height = static_cast<float>(whole.frame_height);
  // Written as a negated test so that a zero frame size is refused before the coordinates are
  // divided by it.
  if (!(width > 0 && height > 0) || style_points_.size() < 2 * size_t{kEyebrowPoints} ||
      style_triangles_.size() < size_t{kEyebrowPoints}) {
    return false;
  }
  // Faces are appended in order, which lets BuildEyebrowMesh find a face's points by multiplying
  // its number by the points a face.
  for (int32_t f = 0; f < face_count; ++f) {
    AppendBrowsAndEyes(points.data() + per_face * static_cast<size_t>(f), width, height, current,
                       anchors);
  }
  const size_t per_face_indices = whole.indices.size() / static_cast<size_t>(face_count);
  for (int32_t f = 0; f < face_count; ++f) {
    const size_t base = per_face_indices * static_cast<size_t>(f);
    for (int k = 0; k < kEyebrowPoints; ++k) {
      cv::Point2f texture[3];
      cv::Point2f image[3];
      // A triangle the mesh does not have, or a vertex it lacks, leaves nothing to carry.
      if (!MeshTriangle(whole, base, per_face_indices, style_triangles_[k], flipped_, texture,
                        image)) {
        // One bad triangle empties the lists for all faces, so no face is built from a partial
        // set.
        current.clear();
        anchors.clear();
        targets.clear();
        return false;
      }
      const double u = style_points_[2 * k];
      const double v = flipped_ ? 1 - style_points_[2 * k + 1] : style_points_[2 * k + 1];
      targets.push_back(CarryStylePoint(texture, image, u, v));
    }
  }
  return true;
}

void AlgEyebrowDeform::BuildEyebrowMesh(int face, Face3dData& result) const {
  const size_t brows = static_cast<size_t>(face) * kEyebrowPoints;
  const size_t eyes = static_cast<size_t>(face) * 2 * kEyeAnchors;
  // Returns with the result's mesh still empty when the lists do not cover this face.
  if (brows + kEyebrowPoints > current_.size() || brows + kEyebrowPoints > targets_.size() ||
      eyes + 2 * kEyeAnchors > anchors_.size()) {
    return;
  }
  std::vector<Vec2> sources[2];
  std::vector<Vec2> goals[2];
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < kBrowSide; ++k) {
      sources[side].push_back(current_[brows + side * kBrowSide + k]);
      goals[side].push_back(targets_[brows + side * kBrowSide + k]);
    }
    for (int k = 0; k < kEyeAnchors; ++k) {
      // Lid points are their own goals: they pin the eye while the brow above it moves.
      sources[side].push_back(anchors_[eyes + side * kEyeAnchors + k]);
      goals[side].push_back(anchors_[eyes + side * kEyeAnchors + k]);
    }
    AppendBorderRing(sources[side], goals[side], flipped_);
  }
  const auto& border = flipped_ ? kBorderFlipped : kBorder;
  for (int side = 0; side < 2; ++side) {
    // Texture coordinates come from the sources and positions from the goals, so the picture at
    // the present brow is drawn at the target. The order, side 0, side 1, then border, must stay
    // that of kMeshTriangles.
    for (const Vec2& p : sources[side]) result.texcoords.insert(result.texcoords.end(), {p.x, p.y});
    for (const Vec2& p : goals[side]) {
      // Shares of the frame, 0 to 1, become -1 to 1: 0.25 gives -0.5. Both lists hold two floats a
      // vertex here, unlike the whole-face mesh with its three.
      result.positions.insert(result.positions.end(), {2 * p.x - 1, 2 * p.y - 1});
    }
  }
  for (const Vec2& p : border) {
    result.texcoords.insert(result.texcoords.end(), {p.x, p.y});
    result.positions.insert(result.positions.end(), {2 * p.x - 1, 2 * p.y - 1});
  }
  // The indices start from 0 for each face, as each has its own record and vertex list.
  for (const auto& triangle : kMeshTriangles) {
    result.indices.insert(result.indices.end(), triangle.begin(), triangle.end());
  }
}

}  // namespace bellis::algorithm
