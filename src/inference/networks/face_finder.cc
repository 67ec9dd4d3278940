#include "inference/networks/face_finder.h"

#include <algorithm>
#include <cmath>

#include "inference/networks/close_search.h"

namespace nexo::networks {
namespace {

constexpr int kKeypoints = 6;
constexpr float kPresence = 0.5f;
constexpr float kRegionScale = 1.5f;
constexpr int kMeshInput = 192;
constexpr size_t kMeshValues = 3 * kMeshPoints;
// Mesh points of the outer eye corners (the picture's left, then right), the forehead and chin.
constexpr int kRightEyeOuter = 33;
constexpr int kLeftEyeOuter = 263;
constexpr int kForehead = 10;
constexpr int kChin = 152;
// A mesh whose points moved on average by less than this share of the eye distance is taken as
// still and blended with the last one.
constexpr float kStillMotion = 0.03f;
// A face just detected is read again from the region its own mesh gives, until that region stands
// still (its side and centre within this share of its side) or after this many readings: the
// detector's box is not the mesh's, and a face turned far aside read from the box gives landmarks
// that then drift for several frames while the followed region settles. A followed face is read
// so too, from the region of its last landmarks on, when the region of its first reading there
// moved past kFollowedFaceStep of its side.
constexpr float kSettledRegion = 0.02f;
constexpr int kSettleReadings = 4;
// A face that moved far since the last frame the finder saw lies partly outside the region of its
// last landmarks, and the mesh read there settles beside it, its region moved only part of the
// way; one that moved a little is read there where it is. A followed face is read again only when
// the region of its first reading moved past this share of its side. Chosen with
// `nexo-face-trials --moves` (faces followed along pans, jumps and turns of their pictures, with
// noise of two levels) on the faces of the half of the pictures held apart from the tests that
// chooses: the largest step whose frames off (the mesh further than 0.1 of the eye distance from
// the still reading, or no face) stayed within a point of rereading at every region that had not
// stood still. Steps of 0.02 to 0.08 left 33.4, 33.4, 33.6, 34.5, 35.4 and 39.6 % of the moving
// frames off (47.0 % read once), in 80, 72, 64, 56, 46 and 25 % more readings. On the half that
// counts 19.6 % off, as rereading always (36.2 % read once), in 65 % more readings against 77 %.
constexpr float kFollowedFaceStep = 0.04f;
// A detection and a held face are one face when the mesh's eye centres lie within this share of
// the detection's eye distance of its eye keypoints. A detection whose box overlaps a held face's
// by more than this (intersection over union) while no detection agrees with that face shows
// where that face really is: its mesh lost hold of it.
constexpr float kSameEyes = 0.35f;
constexpr float kOverlap = 0.1f;
// The full-range detector sees a face down to some 15 of its input's 192 pixels (its score falls
// below its threshold there), so letterboxed it finds none narrower than about 8 % of the frame's
// longer side. Its close search looks at squares down to this many times its input side, where it
// finds faces down to some 30 pixels: smaller ones leave too few pixels to retouch, and finer
// squares would lengthen the round in which every square has its look.
constexpr int kSmallestSquare = 2;
// The overlap above which the detectors' weighted suppression merges two boxes.
constexpr float kSuppressionOverlap = 0.3f;
// A face whose jaw the frame's bottom edge cuts is seen by the detectors in part, and they score it
// by what they see of it: a box that reaches past that edge (and no other) is kept at the
// detector's threshold times the share of the box within the frame (Detector::detect), where at
// least this share of it is in view. Such a face is then taken only as a cut face is, when the
// mesh network is sure of it (take). Past the other edges too, on the half of the pictures held
// apart from the tests that chooses, such boxes gave more faces cut by the side edges but took an
// icon's eye and a photograph's band of eyes for faces; a box less than half in view is mostly of
// what lies past the edge (boxes centred below it took a painting's hands and dress for faces).
constexpr float kLeastEdgeShare = 0.5f;
// Mesh points of the eye corners, each eye's pair about its centre (the picture's left eye first).
constexpr int kEyeCorners[2][2] = {{33, 133}, {362, 263}};
constexpr float kQuarterTurn = static_cast<float>(M_PI) / 2;
// Two detections of one face whose eye lines lie this far apart (radians) place its eyes
// differently: the mesh network, cut turned by either, can be sure of at most one.
constexpr float kEyesAcross = kQuarterTurn / 2;
// A face just found that the frame's top or bottom edge cuts and of which the mesh network is
// unsure is also read from its region grown this many times past that edge (readLarger). Chosen on
// the 24 faces found upright and whole on the photographs and paintings of people of the half of
// the pictures held apart from the tests that chooses (`scripts/false_finds.py` says how the
// pictures fall in halves), cut by the frame's edges and turned as `scripts/face_trials.py` cuts
// and turns them: the scale that finds the most faces without losing one, the smaller on a tie (of
// their 762 trials 0, 2, 3, 3 more found at 1.2 to 1.5, none lost; at 1.6 5 more and one lost).
constexpr float kCutFaceGrowth = 1.4f;

struct DetectorShape {
  int input;
  std::vector<AnchorLayer> layers;
  float threshold;
};

// The full-range detector's input side, which sets the close search's smallest square.
constexpr int kFullRangeInput = 192;

DetectorShape ShapeOf(bool full_range) {
  if (full_range) return {kFullRangeInput, {{4, 1}}, 0.6f};
  return {128, {{8, 2}, {16, 6}}, 0.5f};
}

float Sigmoid(float logit) { return 1.0f / (1.0f + std::exp(-std::clamp(logit, -100.0f, 100.0f))); }

// The index of the first output of `values` values, or the output count.
size_t OutputOfSize(const NetworkRunner& runner, size_t values) {
  for (size_t i = 0; i < runner.outputCount(); ++i) {
    if (runner.output(i).size() == values) return i;
  }
  return runner.outputCount();
}

float EyeDistance(const std::array<MeshPoint, kMeshPoints>& m) {
  return std::hypot(m[kLeftEyeOuter].x - m[kRightEyeOuter].x,
                    m[kLeftEyeOuter].y - m[kRightEyeOuter].y);
}

// Whether the held face's eyes lie where the detection puts them.
bool SameFace(const FoundFace& face, const Detection& d) {
  if (d.keypoints.size() < 2) return false;
  const float eyes =
      std::hypot(d.keypoints[1].x - d.keypoints[0].x, d.keypoints[1].y - d.keypoints[0].y);
  for (int e = 0; e < 2; ++e) {
    const MeshPoint& a = face.mesh[kEyeCorners[e][0]];
    const MeshPoint& b = face.mesh[kEyeCorners[e][1]];
    const float x = (a.x + b.x) / 2, y = (a.y + b.y) / 2;
    if (!(std::hypot(x - d.keypoints[e].x, y - d.keypoints[e].y) <= kSameEyes * eyes)) return false;
  }
  return true;
}

// The angle between two detections' eye lines (keypoint 0 to 1), in radians, 0 to pi; pi when
// either has no eyes.
float EyeLinesApart(const Detection& a, const Detection& b) {
  if (a.keypoints.size() < 2 || b.keypoints.size() < 2) return static_cast<float>(M_PI);
  const auto line = [](const Detection& d) {
    return std::atan2(d.keypoints[1].y - d.keypoints[0].y, d.keypoints[1].x - d.keypoints[0].x);
  };
  return std::abs(std::remainder(line(a) - line(b), 2.0f * static_cast<float>(M_PI)));
}

// How far from level a detection's eye line lies in the input of the look that found it, turned
// by `look_angle` (radians, 0 to pi); pi without eyes.
float TiltInLook(const Detection& d, float look_angle) {
  if (d.keypoints.size() < 2) return static_cast<float>(M_PI);
  const float line =
      std::atan2(d.keypoints[1].y - d.keypoints[0].y, d.keypoints[1].x - d.keypoints[0].x);
  return std::abs(std::remainder(line - look_angle, 2.0f * static_cast<float>(M_PI)));
}

// The intersection over union of the mesh's bounding box and the detection's box.
float Overlap(const FoundFace& face, const Detection& d) {
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const MeshPoint& p : face.mesh) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  const float dx0 = d.cx - d.width / 2, dx1 = d.cx + d.width / 2;
  const float dy0 = d.cy - d.height / 2, dy1 = d.cy + d.height / 2;
  const float iw = std::max(0.0f, std::min(x1, dx1) - std::max(x0, dx0));
  const float ih = std::max(0.0f, std::min(y1, dy1) - std::max(y0, dy0));
  const float both = iw * ih;
  const float either = (x1 - x0) * (y1 - y0) + d.width * d.height - both;
  return either > 0.0f ? both / either : 0.0f;
}

// Whether the face of `region` (its middle square, the region being kRegionScale times the face)
// reaches past the frame's edges across the region's own y axis (`across`: for a region nearer
// upright than turned a quarter the top and bottom, which MirroredEdges::kAcross mirrors), or past
// the other two (beside it: for an upright region the left and right).
bool CutByEdges(const FrameView& frame, const Region& region, bool across) {
  const float c = std::cos(region.angle), s = std::sin(region.angle);
  const bool along_y = (std::abs(c) >= std::abs(s)) == across;
  // Half the face's extent along that frame axis, the square turned by the region's angle.
  const float reach = region.side / kRegionScale / 2 * (std::abs(c) + std::abs(s));
  const float centre = along_y ? region.cy : region.cx;
  const float high = static_cast<float>(along_y ? frame.height : frame.width) - 0.5f;
  return centre - reach < -0.5f || centre + reach > high;
}

// Whether the face of `region`, nearer upright than turned a quarter (its chin below its brow),
// reaches past the frame's bottom edge: that edge cuts its jaw.
bool JawCutByTheBottom(const FrameView& frame, const Region& region) {
  const float c = std::cos(region.angle), s = std::sin(region.angle);
  if (!(c >= std::abs(s))) return false;
  const float reach = region.side / kRegionScale / 2 * (c + std::abs(s));
  return region.cy + reach > static_cast<float>(frame.height) - 0.5f;
}

// Whether the face of `region` reaches past both of the frame's edges beside it (for a region
// nearer upright than turned a quarter, the left and right): a face wider than the frame.
bool WiderThanTheFrame(const FrameView& frame, const Region& region) {
  const float c = std::cos(region.angle), s = std::sin(region.angle);
  const bool along_y = std::abs(c) < std::abs(s);
  const float reach = region.side / kRegionScale / 2 * (std::abs(c) + std::abs(s));
  const float centre = along_y ? region.cy : region.cx;
  const float high = static_cast<float>(along_y ? frame.height : frame.width) - 0.5f;
  return centre - reach < -0.5f && centre + reach > high;
}

// Whether the detection's box reaches past the frame's bottom edge.
bool PastTheBottom(const FrameView& frame, const Detection& d) {
  return d.cy + d.height / 2 > static_cast<float>(frame.height) - 0.5f;
}

// Whether the detection's box reaches past the frame's bottom edge and past none of the others.
bool PastTheBottomAlone(const FrameView& frame, const Detection& d) {
  return PastTheBottom(frame, d) && d.cx - d.width / 2 >= -0.5f && d.cy - d.height / 2 >= -0.5f &&
         d.cx + d.width / 2 <= static_cast<float>(frame.width) - 0.5f;
}

// The share of the detection's box that lies within the frame: 1 for a box in view, less for one
// that reaches past the frame's edge.
float ShareInView(const FrameView& frame, const Detection& d) {
  const float x0 = std::max(-0.5f, d.cx - d.width / 2);
  const float x1 = std::min(static_cast<float>(frame.width) - 0.5f, d.cx + d.width / 2);
  const float y0 = std::max(-0.5f, d.cy - d.height / 2);
  const float y1 = std::min(static_cast<float>(frame.height) - 0.5f, d.cy + d.height / 2);
  const float area = d.width * d.height;
  if (!(area > 0.0f)) return 1.0f;
  return std::min(1.0f, std::max(0.0f, x1 - x0) * std::max(0.0f, y1 - y0) / area);
}

// The squares of `squares` that reach past the frame's top or bottom.
std::vector<Region> PastTheFrame(const FrameView& frame, const std::vector<Region>& squares) {
  std::vector<Region> past;
  for (const Region& square : squares) {
    const float half = square.side / 2;
    if (square.cy - half < -0.5f || square.cy + half > static_cast<float>(frame.height) - 0.5f) {
      past.push_back(square);
    }
  }
  return past;
}

// The number of squares as tall as a frame wider than it is tall, spread evenly across it from its
// left edge to its right, each reaching down to its bottom edge; none on a frame shorter than
// `input`, nor on one as tall as the close search's smallest square, whose squares see a face there
// larger. On a short, wide frame (a strip) the letterbox shrinks a face by the frame's width, and
// one that the bottom edge cuts to below its nose leaves too little for the detectors there, nor do
// the close search's squares, taller than the frame, see it larger: Ireland's face cut by 35 % of
// its height, 36 pixels tall in a frame of 1024 x 159, scored 0.03 and 0.28 letterboxed (against
// thresholds of 0.5 and 0.6) and 0.62 to 0.73 to the short-range detector in the squares of the
// frame's height about it. (On a taller frame, 1024 x 680, the squares of its height found a second
// of the mariachi band's faces on the frame on which the short-range detector alone found the
// first.)
size_t StripSquares(const FrameView& frame, int input) {
  if (frame.width <= frame.height || frame.height < input ||
      frame.height >= kSmallestSquare * kFullRangeInput) {
    return 0;
  }
  return static_cast<size_t>((frame.width + frame.height - 1) / frame.height);
}

// Square `i` of the `count` that StripSquares gives on `frame`: counted, not listed, since every
// frame asks for them and a frame's work allocates nothing.
Region StripSquare(const FrameView& frame, size_t count, size_t i) {
  const float side = static_cast<float>(frame.height);
  const float step =
      count > 1 ? (static_cast<float>(frame.width) - side) / static_cast<float>(count - 1) : 0.0f;
  return Region{side / 2 - 0.5f + step * static_cast<float>(i), side / 2 - 0.5f, side, 0.0f};
}

// The side of the squares centred on the bottom edge of a frame wider than tall, in the frame's
// heights (BottomSquares). Chosen on the 24 faces found upright and whole on the photographs and
// paintings of people of the half of the pictures held apart from the tests that chooses, cut by
// the frame's bottom edge as `scripts/face_trials.py` cuts them (138 trials, 84 found without
// these squares): 86, 88, 87, 89 and 87 found at 1.25, 1.5, 2, 2.5 and 3, none lost, the most
// taken. The frame mirrored past the edge, as the letterbox's mirrored looks have it: with black
// there 84, 88 and 87 at 1.5, 2 and 2.5, with its last row repeated 86 and 87 at 1.5 and 2.
constexpr float kBottomSquareSide = 2.5f;

// The number of squares kBottomSquareSide times as tall as a frame wider than it is tall, centred
// on its bottom edge and spread evenly across it from its left edge to its right, each overlapping
// the next by about half (one about its middle where a square is as wide as the frame). A face
// that the bottom edge cuts deep on a short frame fills the frame's height, or more: the letterbox
// and the squares of its height see it cut off at the square's edge, where the detectors score it
// low, while in a square reaching past the bottom edge, with the frame mirrored there, what is left
// of it lies about the square's middle and goes on past the edge as a face does.
size_t BottomSquares(const FrameView& frame) {
  if (frame.width <= frame.height) return 0;
  const float side = kBottomSquareSide * static_cast<float>(frame.height);
  if (side >= static_cast<float>(frame.width)) return 1;
  return static_cast<size_t>(std::ceil(2.0f * static_cast<float>(frame.width) / side)) - 1;
}

// Square `i` of the `count` that BottomSquares gives on `frame`, counted as StripSquare is.
Region BottomSquare(const FrameView& frame, size_t count, size_t i) {
  const float side = kBottomSquareSide * static_cast<float>(frame.height);
  const float width = static_cast<float>(frame.width);
  const float cy = static_cast<float>(frame.height) - 0.5f;
  if (count <= 1) return Region{width / 2 - 0.5f, cy, side, 0.0f};
  const float step = (width - side) / static_cast<float>(count - 1);
  return Region{side / 2 - 0.5f + step * static_cast<float>(i), cy, side, 0.0f};
}

}  // namespace

Region regionFromDetection(const Detection& face) {
  Region r;
  r.cx = face.cx;
  r.cy = face.cy;
  r.side = kRegionScale * std::max(face.width, face.height);
  if (face.keypoints.size() >= 2) {
    r.angle = std::atan2(face.keypoints[1].y - face.keypoints[0].y,
                         face.keypoints[1].x - face.keypoints[0].x);
  }
  return r;
}

Region regionFromMesh(const std::array<MeshPoint, kMeshPoints>& mesh) {
  const float angle = std::atan2(mesh[kLeftEyeOuter].y - mesh[kRightEyeOuter].y,
                                 mesh[kLeftEyeOuter].x - mesh[kRightEyeOuter].x);
  const float c = std::cos(angle), s = std::sin(angle);
  float u0 = INFINITY, v0 = INFINITY, u1 = -INFINITY, v1 = -INFINITY;
  for (const MeshPoint& p : mesh) {
    const float u = c * p.x + s * p.y;
    const float v = -s * p.x + c * p.y;
    u0 = std::min(u0, u);
    u1 = std::max(u1, u);
    v0 = std::min(v0, v);
    v1 = std::max(v1, v);
  }
  const float u = (u0 + u1) / 2, v = (v0 + v1) / 2;
  return Region{c * u - s * v, s * u + c * v, kRegionScale * std::max(u1 - u0, v1 - v0), angle};
}

namespace {

// `held` scaled about its centre to the size of `now`: by the least-squares scale of `now` about
// its own centre against `held` about its own (x, y, and depth alike, which shares their scale).
// The centre stays where it was: only the size follows `now`.
std::array<MeshPoint, kMeshPoints> Resized(const std::array<MeshPoint, kMeshPoints>& held,
                                           const std::array<MeshPoint, kMeshPoints>& now) {
  double hx = 0, hy = 0, nx = 0, ny = 0;
  for (int i = 0; i < kMeshPoints; ++i) {
    hx += held[i].x, hy += held[i].y, nx += now[i].x, ny += now[i].y;
  }
  hx /= kMeshPoints, hy /= kMeshPoints, nx /= kMeshPoints, ny /= kMeshPoints;
  double along = 0, spread = 0;
  for (int i = 0; i < kMeshPoints; ++i) {
    const double ax = held[i].x - hx, ay = held[i].y - hy;
    along += ax * (now[i].x - nx) + ay * (now[i].y - ny);
    spread += ax * ax + ay * ay;
  }
  std::array<MeshPoint, kMeshPoints> resized = held;
  if (!(spread > 0) || !(along > 0)) return resized;
  const double scale = along / spread;
  for (MeshPoint& p : resized) {
    p.x = static_cast<float>(hx + (p.x - hx) * scale);
    p.y = static_cast<float>(hy + (p.y - hy) * scale);
    p.z = static_cast<float>(p.z * scale);
  }
  return resized;
}

// Whether the region a mesh gives stands where the mesh was read from: moved and resized by at
// most `share` of its side.
bool StandsStill(const Region& settled, const Region& read, float share) {
  const float step = std::max(std::abs(settled.side - read.side),
                              std::hypot(settled.cx - read.cx, settled.cy - read.cy));
  return step <= share * read.side;
}

bool SameRegion(const Region& a, const Region& b) {
  return a.cx == b.cx && a.cy == b.cy && a.side == b.side && a.angle == b.angle;
}

// Whether two faces' regions lie on one face: their centres within a quarter of the smaller side.
bool OneFaceRegion(const FoundFace& a, const FoundFace& b) {
  const Region ra = regionFromMesh(a.mesh), rb = regionFromMesh(b.mesh);
  return std::hypot(ra.cx - rb.cx, ra.cy - rb.cy) < 0.25f * std::min(ra.side, rb.side);
}

// The middle of eye `eye` of `mesh` (0 the picture's left), between its corners.
MeshPoint EyeCentre(const std::array<MeshPoint, kMeshPoints>& mesh, int eye) {
  const MeshPoint& a = mesh[kEyeCorners[eye][0]];
  const MeshPoint& b = mesh[kEyeCorners[eye][1]];
  return {(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2};
}

// `region` against the eyes of `mesh` (EyeRegion), or none where an eye lies outside the frame,
// where the mesh network places it by what it reads past the edge.
EyeRegion AgainstTheEyes(const FrameView& frame, const std::array<MeshPoint, kMeshPoints>& mesh,
                         const Region& region) {
  const MeshPoint a = EyeCentre(mesh, 0), b = EyeCentre(mesh, 1);
  const float right = static_cast<float>(frame.width) - 0.5f;
  const float bottom = static_cast<float>(frame.height) - 0.5f;
  for (const MeshPoint* p : {&a, &b}) {
    if (!(p->x >= -0.5f && p->x <= right && p->y >= -0.5f && p->y <= bottom)) return {};
  }
  const float eyes = std::hypot(b.x - a.x, b.y - a.y);
  if (!(eyes > 0.0f)) return {};
  const float ux = (b.x - a.x) / eyes, uy = (b.y - a.y) / eyes;
  const float dx = region.cx - (a.x + b.x) / 2, dy = region.cy - (a.y + b.y) / 2;
  return {true, (dx * ux + dy * uy) / eyes, (dy * ux - dx * uy) / eyes, region.side / eyes,
          std::remainder(region.angle - std::atan2(uy, ux), 2.0f * static_cast<float>(M_PI))};
}

// The region that lies against the eyes of `mesh` as `held` says.
Region FromTheEyes(const std::array<MeshPoint, kMeshPoints>& mesh, const EyeRegion& held) {
  const MeshPoint a = EyeCentre(mesh, 0), b = EyeCentre(mesh, 1);
  const float ex = b.x - a.x, ey = b.y - a.y;
  const float eyes = std::hypot(ex, ey);
  if (!(eyes > 0.0f)) return regionFromMesh(mesh);
  return Region{(a.x + b.x) / 2 + held.along * ex - held.across * ey,
                (a.y + b.y) / 2 + held.along * ey + held.across * ex, held.side * eyes,
                std::atan2(ey, ex) + held.turn};
}

// Two regions that drifted onto one face keep the more certain.
void KeepOneFaceARegion(std::vector<FoundFace>* faces) {
  std::vector<FoundFace>& next = *faces;
  for (size_t i = 0; i < next.size(); ++i) {
    for (size_t j = i + 1; j < next.size();) {
      if (OneFaceRegion(next[i], next[j])) {
        if (next[j].presence > next[i].presence) std::swap(next[i], next[j]);
        next.erase(next.begin() + static_cast<ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
}

}  // namespace

bool FaceFinder::Detector::load(const std::string& path, int threads, bool full_range,
                                std::string* error) {
  const DetectorShape shape = ShapeOf(full_range);
  anchors = makeAnchors(shape.input, shape.layers);
  input = shape.input;
  threshold = shape.threshold;
  if (!runner.load(path, threads, ExpectedShapes{shape.input, shape.input, {}}, error))
    return false;
  const size_t n = anchors.size();
  if (OutputOfSize(runner, n * (4 + 2 * kKeypoints)) == runner.outputCount() ||
      OutputOfSize(runner, n) == runner.outputCount()) {
    if (error != nullptr) {
      *error = path + ": the detector has no outputs for " + std::to_string(n) + " anchors";
    }
    return false;
  }
  // Sized once here, so that a frame's turned look allocates nothing.
  upright_input.resize(runner.input().size());
  return true;
}

bool FaceFinder::Detector::cut(const FrameView& frame, const Region& look, bool mirrored,
                               MirroredEdges edges) {
  const float turn = std::sin(look.angle);
  if (look.angle == 0.0f || !(std::abs(std::abs(turn) - 1.0f) < 1e-6f)) {
    if (!cutRegion(frame, look, runner.input(), input, input, &scratch)) return false;
    if (mirrored) mirrorOutside(frame, look, runner.input(), input, input, edges);
    return true;
  }
  // A look turned by a quarter is cut upright and turned in the input: the same look at the cost
  // of an upright cut, which averages each input pixel's footprint of a large frame at once.
  Region upright = look;
  upright.angle = 0.0f;
  const std::span<float> out = runner.input();
  if (!cutRegion(frame, upright, upright_input, input, input, &scratch)) return false;
  const int n = input;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Turned clockwise, the input's row y runs down the upright cut's column n - 1 - y.
      const int ux = turn > 0 ? n - 1 - y : y, uy = turn > 0 ? x : n - 1 - x;
      const float* from = &upright_input[(static_cast<size_t>(uy) * n + ux) * 3];
      std::copy(from, from + 3, &out[(static_cast<size_t>(y) * n + x) * 3]);
    }
  }
  if (mirrored) mirrorOutside(frame, look, out, input, input, edges);
  return true;
}

bool FaceFinder::Detector::detect(const FrameView& frame, const Region& look,
                                  std::vector<Detection>* faces, bool mirrored,
                                  MirroredEdges edges) {
  faces->clear();
  if (!cut(frame, look, mirrored, edges) || !runner.run()) return false;
  const size_t n = anchors.size();
  const std::span<const float> boxes =
      runner.output(OutputOfSize(runner, n * (4 + 2 * kKeypoints)));
  const std::span<const float> logits = runner.output(OutputOfSize(runner, n));
  std::vector<Detection> found =
      weightedSuppression(decodeDetections(boxes, logits, anchors, input, kKeypoints, threshold));
  const float side = static_cast<float>(input);
  // Looks are upright or turned by a right angle, which swaps a box's width and height.
  const bool across = std::abs(std::sin(look.angle)) > std::abs(std::cos(look.angle));
  const auto to_frame = [&](Detection& d) {
    // Normalised input to frame pixels.
    look.toFrame(d.cx * side, d.cy * side, input, input, &d.cx, &d.cy);
    d.width *= look.side;
    d.height *= look.side;
    if (across) std::swap(d.width, d.height);
    for (Point& k : d.keypoints) look.toFrame(k.x * side, k.y * side, input, input, &k.x, &k.y);
  };
  for (Detection& d : found) to_frame(d);
  // Boxes under the threshold that reach past the frame's bottom edge (kLeastEdgeShare),
  // suppressed among themselves apart from those above it (which they would otherwise pull
  // towards themselves). Decoded only where the box of one anchor under the threshold meets
  // that rule on its own, so that a frame without such a box allocates nothing for them.
  const float least = kLeastEdgeShare * threshold;
  const size_t row = n > 0 ? boxes.size() / n : 0;
  bool below = false;
  for (size_t i = 0; i < n && !below && row >= 4; ++i) {
    const float score = Sigmoid(logits[i]);
    if (!(score >= least) || !(score < threshold)) continue;
    const float* r = boxes.data() + i * row;
    Detection d;
    look.toFrame((anchors[i].x + r[0] / side) * side, (anchors[i].y + r[1] / side) * side, input,
                 input, &d.cx, &d.cy);
    d.width = (across ? r[3] : r[2]) / side * look.side;
    d.height = (across ? r[2] : r[3]) / side * look.side;
    const float share = ShareInView(frame, d);
    below = share >= kLeastEdgeShare && score >= threshold * share && PastTheBottomAlone(frame, d);
  }
  if (!below) {
    *faces = std::move(found);
    return true;
  }
  for (Detection& d :
       weightedSuppression(decodeDetections(boxes, logits, anchors, input, kKeypoints, least))) {
    if (!(d.score < threshold)) continue;
    to_frame(d);
    const float share = ShareInView(frame, d);
    if (!(share >= kLeastEdgeShare) || !(d.score >= threshold * share) ||
        !PastTheBottomAlone(frame, d)) {
      continue;
    }
    const bool boxed = std::any_of(found.begin(), found.end(), [&](const Detection& f) {
      return intersectionOverUnion(f, d) > kSuppressionOverlap;
    });
    if (!boxed) edge.push_back(std::move(d));
  }
  *faces = std::move(found);
  return true;
}

bool FaceFinder::load(const FaceFinderOptions& options, std::string* error) {
  options_ = options;
  held_.clear();
  if (!near_.load(options.detector_path, options.threads, false, error)) return false;
  if (!options.far_detector_path.empty() &&
      !far_.load(options.far_detector_path, options.threads, true, error)) {
    return false;
  }
  const ExpectedShapes mesh{kMeshInput, kMeshInput, {}};
  if (!landmarks_.load(options.landmark_path, options.threads, mesh, error)) return false;
  if (OutputOfSize(landmarks_, kMeshValues) == landmarks_.outputCount() ||
      OutputOfSize(landmarks_, 1) == landmarks_.outputCount()) {
    if (error != nullptr) {
      *error = options.landmark_path + ": the network has no 468-point mesh and presence";
    }
    return false;
  }
  return true;
}

std::vector<Region> FaceFinder::closeSquares(const FrameView& frame) const {
  if (!far_.runner.loaded()) return {};
  return closeSearchSquares(0, 0, frame.width, frame.height, kSmallestSquare * far_.input);
}

// The turned looks are the letterbox of each detector, then the squares of the close search, each
// turned a quarter clockwise and then anticlockwise.
size_t FaceFinder::turnedLooks(size_t squares) const {
  return 2 * (1 + (far_.runner.loaded() ? 1 + squares : 0));
}

// The letterbox of each detector with its borders mirrored, where it has them: above and below a
// landscape frame, beside a portrait one; then the squares of the close search that reach past the
// frame's top or bottom, mirrored; then the squares as tall as a frame wider than tall
// (StripSquares); then the squares centred on the bottom edge of a frame wider than tall
// (BottomSquares).
size_t FaceFinder::mirroredLooks(const FrameView& frame, const std::vector<Region>& squares) const {
  const size_t letterboxes = frame.width == frame.height ? 0 : far_.runner.loaded() ? 2 : 1;
  return letterboxes + PastTheFrame(frame, squares).size() + StripSquares(frame, near_.input) +
         BottomSquares(frame);
}

size_t FaceFinder::lookRound(const FrameView& frame) const {
  const std::vector<Region> squares = closeSquares(frame);
  return std::max(squares.size(), turnedLooks(squares.size()) + mirroredLooks(frame, squares));
}

bool FaceFinder::detect(const FrameView& frame, std::vector<Detection>* faces) {
  faces->clear();
  tilts_.clear();
  near_.edge.clear();
  far_.edge.clear();
  if (!near_.runner.loaded() || !near_.detect(frame, letterboxRegion(frame), faces)) return false;
  for (const Detection& d : *faces) tilts_.push_back(TiltInLook(d, 0.0f));
  const int interval = std::max(1, options_.far_interval);
  // Beside faces near the camera the full-range detector finds those farther away: a group in
  // view is found whole, not only its nearest faces.
  const bool room = static_cast<int>(faces->size()) < std::max(1, options_.max_faces);
  if (!room) {
    searched_ = faces->empty() ? searched_ + 1 : 0;
    return true;
  }
  std::vector<Detection> far;
  if (far_.runner.loaded() && (!faces->empty() || searched_ % interval == 0)) {
    if (!far_.detect(frame, letterboxRegion(frame), &far)) return false;
    add(&far, nullptr, 0.0f, faces);
  }
  if (!nextLooks(frame, closeSquares(frame), faces)) return false;
  addEdgeBoxes(faces);
  searched_ = faces->empty() ? searched_ + 1 : 0;
  return true;
}

// The boxes that the detectors kept under their thresholds at the frame's bottom edge, after every
// box of the looks above them and only where none of those lies (a box of a face that a look scored
// above its threshold is that face, boxed worse), each face once, the higher-scored box first.
void FaceFinder::addEdgeBoxes(std::vector<Detection>* faces) {
  if (near_.edge.empty() && far_.edge.empty()) return;
  std::vector<Detection> edge = std::move(near_.edge);
  edge.insert(edge.end(), std::make_move_iterator(far_.edge.begin()),
              std::make_move_iterator(far_.edge.end()));
  near_.edge.clear();
  far_.edge.clear();
  std::stable_sort(edge.begin(), edge.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  for (Detection& d : edge) {
    const bool boxed = std::any_of(faces->begin(), faces->end(), [&](const Detection& f) {
      return intersectionOverUnion(f, d) > kSuppressionOverlap ||
             std::hypot(f.cx - d.cx, f.cy - d.cy) < 0.5f * std::max(f.width, f.height);
    });
    if (boxed) continue;
    tilts_.push_back(TiltInLook(d, 0.0f));
    faces->push_back(std::move(d));
  }
}

bool FaceFinder::nextLooks(const FrameView& frame, const std::vector<Region>& squares,
                           std::vector<Detection>* faces) {
  // Faces too small for the letterbox: one square of the close search in turn.
  if (!squares.empty()) {
    std::vector<Detection> far;
    const Region& square = squares[next_square_++ % squares.size()];
    if (!far_.detect(frame, square, &far)) return false;
    add(&far, &square, 0.0f, faces);
  }
  // One turned or mirrored look in turn.
  const size_t looks = turnedLooks(squares.size()) + mirroredLooks(frame, squares);
  return look(frame, next_turn_++ % looks, squares, faces);
}

// A face both detectors found is taken once, from the short-range one; a square's face once, from
// the letterbox, when a box found there overlaps it as the suppression merges boxes (a box about
// its place but of another size, such as the short-range detector's over a whole small portrait,
// is no reason to drop it). A turned look's face that an upright look found with its eyes placed
// across another way is kept beside it: one of the two placed them wrongly, and the mesh network,
// read turned by each, is sure only of the right one. Of an upright look's detection that has the
// face turned by more than kEyesAcross and a turned look's that places its eyes alike, the one
// whose look saw the face nearer upright is kept: the detectors place the eyes of a face ever more
// wrongly the further it is turned in their input beyond that, so that the region cut by them is
// aslant on it. (Within it, two looks' eye lines differ by the keypoints' noise, on a small face
// by tens of degrees, and the detection found first stays.)
void FaceFinder::add(std::vector<Detection>* more, const Region* square, float look_angle,
                     std::vector<Detection>* faces) {
  const bool turned = look_angle != 0.0f;
  for (Detection& d : *more) {
    // A square finds the faces whose region fits in it; larger ones the letterbox sees whole.
    if (square != nullptr && !(regionFromDetection(d).side <= square->side)) continue;
    const float tilt = TiltInLook(d, look_angle);
    const auto same = std::find_if(faces->begin(), faces->end(), [&](const Detection& n) {
      const bool near = square != nullptr ? intersectionOverUnion(n, d) > kSuppressionOverlap
                                          : std::hypot(n.cx - d.cx, n.cy - d.cy) <
                                                0.5f * std::max(n.width, n.height);
      return near && !(turned && EyeLinesApart(n, d) > kEyesAcross);
    });
    if (same == faces->end()) {
      faces->push_back(std::move(d));
      tilts_.push_back(tilt);
      continue;
    }
    const size_t at = static_cast<size_t>(same - faces->begin());
    if (turned && tilts_[at] > kEyesAcross && tilt < tilts_[at]) {
      *same = std::move(d);
      tilts_[at] = tilt;
    }
  }
}

// A face that an earlier look found too is taken from the detection scored higher: the
// letterbox mirrored into its borders can box a face that a short frame's bottom edge cuts
// together with its reflection, about a point below the face (the mariachi's face cut by 25 % in
// a strip of 512 x 132: 111 pixels at 0.59 there, against 78 pixels at 0.80 about his face in the
// strip's square), and a look that sees the frame end at that edge boxes such a face by what is
// left of it in view (Pere Tanguy's face cut by 25 %: 68 pixels at 0.55 in the letterbox, against
// 80 pixels at 0.72, reaching 9 pixels further down, in the square centred on the bottom edge,
// which sees the face go on past it); the mesh network, read from those boxes, is unsure of them.
// A square centred on the bottom edge (`below_only`) takes an earlier detection's place only with
// a box that reaches past that edge, and further than the earlier box: what those squares see
// better is a face going on past the edge. A face that the edge does not cut is boxed by the looks
// that see it whole, and a box of it from such a square gave the mesh network a second try at a
// face it was unsure of (a monkey's face, 0.69 from the letterbox's box and 0.97 to 0.99 from
// the square's); nor is a box taken that ends higher than the earlier one (a drawn car's front,
// 30 pixels at 0.65 in the square against 37 at 0.51 in the letterbox, the square's ending 9
// pixels higher, read as a face from it at 0.95).
void FaceFinder::takeSurer(const FrameView& frame, const std::vector<Detection>& found,
                           const Region& square, bool below_only, std::vector<Detection>* faces) {
  for (const Detection& d : found) {
    if (!(regionFromDetection(d).side <= square.side)) continue;
    const float bottom = d.cy + d.height / 2;
    if (below_only && !(bottom > static_cast<float>(frame.height) - 0.5f)) continue;
    for (size_t at = 0; at < faces->size(); ++at) {
      const Detection& earlier = (*faces)[at];
      if (!(intersectionOverUnion(earlier, d) > kSuppressionOverlap)) continue;
      if (earlier.score < d.score && (!below_only || bottom > earlier.cy + earlier.height / 2)) {
        (*faces)[at] = d;
        tilts_[at] = TiltInLook(d, 0.0f);
      }
      break;
    }
  }
}

bool FaceFinder::look(const FrameView& frame, size_t look, const std::vector<Region>& squares,
                      std::vector<Detection>* faces) {
  std::vector<Detection> found;
  const size_t turned = turnedLooks(squares.size());
  const size_t strips = StripSquares(frame, near_.input);
  const size_t bottoms = BottomSquares(frame);
  const size_t letterboxes = mirroredLooks(frame, {}) - strips - bottoms;
  const size_t past = PastTheFrame(frame, squares).size();
  if (look >= turned + letterboxes + past + strips) {
    // A frame wider than it is tall looked at in squares centred on its bottom edge, the frame
    // mirrored past it (and past its top, where a square reaches that far), by the short-range
    // detector: the faces that the bottom edge cuts deep on a short frame.
    const Region square = BottomSquare(frame, bottoms, look - turned - letterboxes - past - strips);
    if (!near_.detect(frame, square, &found, true, MirroredEdges::kAcross)) return false;
    takeSurer(frame, found, square, true, faces);
    add(&found, &square, 0.0f, faces);
    return true;
  }
  if (look >= turned + letterboxes + past) {
    // A frame wider than it is tall looked at in squares as tall as it, one at a time, by the
    // short-range detector (the full-range one, which sees faces in its larger input that are
    // smaller there, scored lower on faces so cut): the faces that the frame's bottom edge cuts
    // in a strip too short for the close search to see them larger than the letterbox does.
    const Region square = StripSquare(frame, strips, look - turned - letterboxes - past);
    if (!near_.detect(frame, square, &found)) return false;
    takeSurer(frame, found, square, false, faces);
    add(&found, &square, 0.0f, faces);
    return true;
  }
  if (look >= turned + letterboxes) {
    // A square of the close search that reaches past the frame (on a frame whose shorter side is
    // shorter than the square) looked at again with the frame mirrored past its top and bottom,
    // as the letterbox is: the faces that only the squares see, cut by the frame's edge, then
    // go on past it as the mesh network reads them. Beside a square the frame stays black: a
    // face that an edge beside it cuts, mirrored there, reads as a whole face centred on the
    // edge, which the letterbox's mirrored looks find already.
    const std::vector<Region> past = PastTheFrame(frame, squares);
    const Region& square = past[look - turned - letterboxes];
    if (!far_.detect(frame, square, &found, true, MirroredEdges::kAcross)) return false;
    add(&found, &square, 0.0f, faces);
    return true;
  }
  if (look >= turned) {
    // Faces that the frame's edge cuts: the letterbox with the frame mirrored into its borders,
    // where a face cut by the edge goes on as a face, which the detectors see far more often than
    // one ending at a black band. A face this look finds that an upright look found too is taken
    // from the upright one.
    if (!(look == turned ? near_ : far_).detect(frame, letterboxRegion(frame), &found, true)) {
      return false;
    }
    add(&found, nullptr, 0.0f, faces);
    return true;
  }
  // Faces turned far in the picture's plane. The detectors find a face turned by up to some 60
  // degrees, but place its eyes ever more wrongly beyond about 45 (at 80 to 90 degrees often both
  // at one point), so that its region, turned by them, cuts the face aslant and the mesh network
  // is not sure of it; in a look turned by a quarter the face stands nearly upright.
  const bool far_look = look / 2 > 0;
  Region region = look / 2 < 2 ? letterboxRegion(frame) : squares[look / 2 - 2];
  region.angle = look % 2 == 0 ? kQuarterTurn : -kQuarterTurn;
  if (!(far_look ? far_ : near_).detect(frame, region, &found)) return false;
  add(&found, look / 2 < 2 ? nullptr : &region, region.angle, faces);
  return true;
}

bool FaceFinder::mesh(const FrameView& frame, const Region& region, FoundFace* face) {
  if (!landmarks_.loaded()) return false;
  if (!cutRegion(frame, region, landmarks_.input(), kMeshInput, kMeshInput, &scratch_))
    return false;
  // A face that the frame's edge across it cuts (below its chin or above its brow) reads the
  // frame mirrored past that edge: the mesh network is far surer of such a face when it goes on
  // past the edge than when it ends at black, and places the cut-off part where a face has it. A
  // face whose region alone leaves the frame is read as it was found, with black there.
  if (CutByEdges(frame, region, true)) {
    mirrorOutside(frame, region, landmarks_.input(), kMeshInput, kMeshInput,
                  MirroredEdges::kAcross);
  }
  if (!landmarks_.run()) return false;
  readMesh(region, face);
  // A face whose jaw the frame's bottom edge cuts and that the mesh network is not sure enough of
  // mirrored there is read again with black past that edge, and the surer reading kept. Mirrored
  // about an edge that cuts the face near or above its nose, the nose and then the eyes come back
  // where the mouth and jaw belong, and the network reads the part in view with its reflection as
  // a smaller face, unsure of it: Mona Lisa's jaw cut by 30 % of her face's height read 0.31 to
  // 0.50 so while her region settled, and she was not found; with black there she is taken from
  // her detection on the frame that detects her and followed at 0.80 to 0.90. The band's laughing
  // man, cut by 41 % to above his nose tip, is found so too. Only the bottom edge of a face nearer
  // upright than turned a quarter: read with black past another edge, a drawn smiley, read turned
  // by a quarter, was taken as a face.
  if (face->presence < options_.new_face_presence && JawCutByTheBottom(frame, region)) {
    if (!cutRegion(frame, region, landmarks_.input(), kMeshInput, kMeshInput, &scratch_))
      return false;
    if (!landmarks_.run()) return false;
    readMesh(region, &mirrored_);
    if (mirrored_.presence > face->presence) *face = mirrored_;
  }
  // A face that an edge beside it cuts (past a cheek) and that the mesh network is not sure
  // enough of with black there is read again with the frame mirrored past every edge, and the
  // surer reading kept. Mirrored beside it, the face reads as a whole face centred on the edge:
  // the network is surer of a face cut deep so, but less sure of one cut slightly, whose mirrored
  // eye it meets beside the real one, than with black.
  if (face->presence >= options_.new_face_presence || !CutByEdges(frame, region, false)) {
    return true;
  }
  if (!cutRegion(frame, region, landmarks_.input(), kMeshInput, kMeshInput, &scratch_))
    return false;
  mirrorOutside(frame, region, landmarks_.input(), kMeshInput, kMeshInput, MirroredEdges::kAll);
  if (!landmarks_.run()) return false;
  readMesh(region, &mirrored_);
  if (mirrored_.presence > face->presence) *face = mirrored_;
  return true;
}

void FaceFinder::readMesh(const Region& region, FoundFace* face) const {
  const std::span<const float> xyz = landmarks_.output(OutputOfSize(landmarks_, kMeshValues));
  const std::span<const float> presence = landmarks_.output(OutputOfSize(landmarks_, 1));
  face->presence = Sigmoid(presence[0]);
  face->region = region;
  face->below = {};
  const float depth = region.side / static_cast<float>(kMeshInput);
  for (int i = 0; i < kMeshPoints; ++i) {
    MeshPoint& p = face->mesh[i];
    region.toFrame(xyz[3 * i], xyz[3 * i + 1], kMeshInput, kMeshInput, &p.x, &p.y);
    p.z = xyz[3 * i + 2] * depth;
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      face->presence = 0.0f;
      return;
    }
  }
  // The angles are read in the region's own upright frame, where x, y and z share one scale.
  const auto at = [&](int i) {
    return std::array<float, 3>{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
  };
  const auto r = at(kRightEyeOuter), l = at(kLeftEyeOuter), top = at(kForehead), chin = at(kChin);
  face->roll = region.angle + std::atan2(l[1] - r[1], l[0] - r[0]);
  face->roll = std::remainder(face->roll, 2.0f * static_cast<float>(M_PI));
  face->yaw = std::atan2(l[2] - r[2], std::hypot(l[0] - r[0], l[1] - r[1]));
  face->pitch = std::atan2(chin[2] - top[2], std::hypot(chin[0] - top[0], chin[1] - top[1]));
}

// A face whose region the frame's edge cuts is also judged on two readings alone (`sure_ends`):
// that of its detection's region and that of the region it settles on, the last, from which it is
// followed. The mesh network reads the frame past that edge (mirrored across it; beside it black,
// or mirrored where black leaves it unsure), and each region that the face passes through while
// its region settles takes in another share of what lies past the edge, so that the network's
// presence there swings with that share rather than with whether a face is there (on a face cut a
// quarter up its height 0.99, 0.93, 0.66, 0.81, 0.94). Such a face is read to its last region
// whatever the readings between. The faces that the detector finds on some animals, drawings and
// things, which the network reads as faces on some readings and not on others, start unsure on
// the detection's region; a face that no edge cuts is taken only when the network is sure of it on
// every reading (`sure`). A face just found that the network is unsure of on its detection's
// region is also read upright where the frame's top or bottom edge cuts it (readUpright), then, if
// the network is still unsure, larger (readLarger); one sure on its detection's region and unsure
// on the region it settles on has that last region read larger too; and one read so from another
// region than its detection's is taken only when the region it would be followed from on the next
// frame still holds it.
bool FaceFinder::take(const FrameView& frame, const Detection& d, FoundFace* face, bool* sure,
                      bool* sure_ends) {
  const Region found = regionFromDetection(d);
  if (!mesh(frame, found, face)) return false;
  bool elsewhere = false;  // read from another region than the detection's
  if (sure_ends != nullptr && face->presence < options_.new_face_presence &&
      (!readUpright(frame, found, face, &elsewhere) ||
       !readLarger(frame, found, face, &elsewhere))) {
    return false;
  }
  const bool cut = CutByEdges(frame, face->region, true) || CutByEdges(frame, face->region, false);
  const float first = face->presence;
  float least = first;
  // A face whose box reaches past the bottom edge alone, sure on its first reading: its surest
  // reading while the region settles is kept (see below).
  const bool below = cut && sure_ends != nullptr && first >= options_.new_face_presence &&
                     PastTheBottomAlone(frame, d);
  if (below) surest_ = *face;
  for (int reading = 0; reading < kSettleReadings && (cut || least >= options_.new_face_presence);
       ++reading) {
    const Region settled = regionFromMesh(face->mesh);
    if (StandsStill(settled, face->region, kSettledRegion)) break;
    if (!mesh(frame, settled, &settling_)) return false;
    least = std::min(least, settling_.presence);
    *face = settling_;
    if (below && face->presence > surest_.presence) surest_ = *face;
  }
  *sure = least >= options_.new_face_presence;
  face->score = d.score;
  holdBelow(frame, face);
  if (sure_ends == nullptr) return true;
  // A cut face sure on its detection's region whose region settled unsure can have settled on a
  // part of the face read as a whole one, smaller than the face (the man holding the basketball,
  // his jaw cut by 21 % of his face's height: 0.98 on his detection's region, then 0.68 and 0.47
  // on regions of 48 pixels where his whole face's is 59): the last region is also read larger
  // past the edge (readLarger), as a detection's region unsure at once is, and judged so. A region
  // whose face is wider than the frame is left as it settled, as readLarger leaves one taller than
  // the frame: no face in view is, and grown it took a drawn smiley of 32 x 32 pixels, its mesh
  // placed beside the picture.
  if (cut && first >= options_.new_face_presence && face->presence < options_.new_face_presence &&
      !WiderThanTheFrame(frame, face->region) &&
      !readLarger(frame, face->region, face, &elsewhere)) {
    return false;
  }
  face->score = d.score;
  // A face whose jaw the bottom edge cuts, boxed past that edge alone, sure on its first reading
  // and still unsure where its region settled (read larger there too), can have slid off: each
  // region it passed through took in another share of the frame mirrored past the edge, and the
  // mesh, reading that share as the face's lower half, turned and grew the region away from the
  // face (Mona Lisa's jaw cut by 35 % of her face's height: 1.00 on her detection's region, then
  // 0.56, 0.59, 0.24 and 0.06 as her region turned from -15 to -7 degrees and grew from 88 to 102
  // pixels). Of its readings the surest is kept, read from another region than the last, and so
  // taken only as a face read elsewhere is (below): when the region its mesh gives still holds it,
  // after the faces taken from their detections' own regions. The threshold stays; a face unsure on
  // its first reading, as those the detectors find on animals, drawings and things start, is left
  // as it was. It is then followed from the region it was read from, held against its eyes
  // (holdBelow), not from the regions its settling walked. Only a face whose region grew as it
  // settled slid off so: one whose region shrank was settling onto the face from a region larger
  // than it, and its surest reading there is no region to follow it from (the cameraman's jaw cut
  // by 24 % under a camera's noise: 0.81 on his detection's region of 126 pixels, then 0.24, 0.10,
  // 0.01 and 0.36 as the region shrank to 117; held against his eyes from the first, he was lost
  // for frames on end as he sank further past the edge, where the search finds him on a later
  // frame and holds him from a region of about 97). It is left unsure.
  if (below && face->presence < options_.new_face_presence && surest_.presence > face->presence &&
      face->region.side > surest_.region.side) {
    *face = surest_;
    face->score = d.score;
    elsewhere = true;
  }
  holdBelow(frame, face);
  *sure_ends = cut && std::min(first, face->presence) >= options_.new_face_presence;
  if (!elsewhere || !(*sure || *sure_ends)) return true;
  // A face read upright (or larger) whose region had not settled within its readings can be lost on
  // the very next frame (a face cut to its eyes, read upright at 0.86, then at 0.43 from the region
  // its mesh gave): it is read once more from that region, as following it would, and taken only
  // when it is held there. And it is taken as a cut face judged on its ends is, after the faces
  // taken from their detections' own regions, one of which in its place wins: the detectors also
  // see a cut face's reflection past the edge upside down, which read upright gives a sure mesh
  // above the face (a drawn girl's face cut by 35 %: read upright at 1.00 from her reflection,
  // against 0.98 from her own detection, and taken in its place).
  if (!mesh(frame, regionFromMesh(face->mesh), &settling_)) return false;
  *sure_ends = settling_.presence >= kPresence;
  *sure = false;
  return true;
}

// A face taken whose jaw the frame's bottom edge cuts, across the region it was read from, keeps
// that region against its eyes (when they lie in view), which follow() then reads it from: the
// mesh was read there as it was taken.
void FaceFinder::holdBelow(const FrameView& frame, FoundFace* face) const {
  face->below = JawCutByTheBottom(frame, face->region)
                    ? AgainstTheEyes(frame, face->mesh, face->region)
                    : EyeRegion{};
}

// A detection that the frame's top or bottom edge cuts places its eyes, and so turns its region,
// by what is left of the face in view, and often wrongly: on faces cut a quarter to a third up
// their height by the bottom edge, by 31 to 50 degrees and more from the face's own turn, its
// eyes, nose and mouth placed along the same wrong turn. The mesh network, read from such a
// region, is unsure of the face (0.04 and below on the man holding the camera, his face turned
// by 34 to 169 degrees in his detections against its own 5), and its mesh does not settle onto
// it. Such a region is also read upright, about the same centre and of the same side, where the
// frame's top or bottom edge cuts the face that upright region holds, and the surer reading kept
// (`upright` then set): the network's presence chooses between them, and the threshold that a
// face is taken at stays. Faces cut beside them are left as they are found: read upright, a face
// that is turned and cut by the side edge gave a sure mesh beside the face.
bool FaceFinder::readUpright(const FrameView& frame, const Region& found, FoundFace* face,
                             bool* upright) {
  if (found.angle == 0.0f) return true;
  Region region = found;
  region.angle = 0.0f;
  if (!CutByEdges(frame, region, true)) return true;
  if (!mesh(frame, region, &settling_)) return false;
  if (settling_.presence > face->presence) {
    *face = settling_;
    *upright = true;
  }
  return true;
}

// A detection that the frame's top or bottom edge cuts is boxed by what is left of the face in
// view, and its region can be far smaller than the face's: Mona Lisa's jaw cut by 30 % of her
// face's height gave a region of 100 pixels where her whole face's is 138, from which the mesh
// network, reading a part of the face as a whole one, was unsure of her (0.31 to 0.50 while the
// region settled, never growing to her face). Where the network is still unsure on the region read
// so far (the detection's, or upright), that region is also read kCutFaceGrowth times larger, its
// side away from the edge kept and the rest reaching further past the edge, where the face's
// cut-off part lies (the network reads the frame mirrored there), and the surer reading kept
// (`larger` then set), as readUpright keeps it: the network's presence chooses, and the threshold
// that a face is taken at stays. A region that reaches past both edges (a face taller than the
// frame) is left as it was read. Grown about its centre instead, the larger region took two false
// faces on pictures held apart from the tests (a car beside the bottom edge, an icon of 9 x 9
// pixels), each read sure from the larger region alone.
bool FaceFinder::readLarger(const FrameView& frame, const Region& found, FoundFace* face,
                            bool* larger) {
  if (face->presence >= options_.new_face_presence || !CutByEdges(frame, found, true)) return true;
  Region region = face->region;
  region.side *= kCutFaceGrowth;
  // Towards the edge that its face reaches past, along the frame's axis across the region's own
  // (for a region nearer upright than turned a quarter, down to the bottom or up to the top).
  const float c = std::cos(face->region.angle), s = std::sin(face->region.angle);
  const bool along_y = std::abs(c) >= std::abs(s);
  const float reach = face->region.side / kRegionScale / 2 * (std::abs(c) + std::abs(s));
  const float centre = along_y ? face->region.cy : face->region.cx;
  const float high = static_cast<float>(along_y ? frame.height : frame.width) - 0.5f;
  const bool past_low = centre - reach < -0.5f;
  const bool past_high = centre + reach > high;
  if (past_low == past_high) return true;
  const float shift = (past_high ? 1.0f : -1.0f) * (region.side - face->region.side) / 2;
  (along_y ? region.cy : region.cx) += shift;
  if (!mesh(frame, region, &settling_)) return false;
  if (settling_.presence > face->presence) {
    *face = settling_;
    *larger = true;
  }
  return true;
}

// A still face: blended with its last mesh, the less the more it moved. The last mesh is first
// grown or shrunk to the new reading's size, so that what is held still is the face's shape and
// place: a face that comes nearer or goes away is followed at once, as one that slides is.
void FaceFinder::holdStill(const FoundFace& held, FoundFace* face) const {
  const float eyes = EyeDistance(held.mesh);
  const std::array<MeshPoint, kMeshPoints> last = Resized(held.mesh, face->mesh);
  double moved = 0.0;
  for (int i = 0; i < kMeshPoints; ++i) {
    moved += std::hypot(face->mesh[i].x - last[i].x, face->mesh[i].y - last[i].y);
  }
  moved /= kMeshPoints;
  const float keep =
      eyes > 0.0f ? options_.steadiness *
                        std::max(0.0f, 1.0f - static_cast<float>(moved) / (kStillMotion * eyes))
                  : 0.0f;
  if (keep <= 0.0f) return;
  for (int i = 0; i < kMeshPoints; ++i) {
    MeshPoint& p = face->mesh[i];
    const MeshPoint& q = last[i];
    p = {q.x + (p.x - q.x) * (1 - keep), q.y + (p.y - q.y) * (1 - keep),
         q.z + (p.z - q.z) * (1 - keep)};
  }
}

bool FaceFinder::follow(const FrameView& frame, std::vector<FoundFace>* next, bool* lost) {
  for (const FoundFace& held : held_) {
    // A face taken cut by the frame's bottom edge is followed, while that edge still cuts it, from
    // the region that lies against its eyes as its region lay when it was taken: the rest of its
    // mesh lies past the edge or beside it, where the network places points by what it reads
    // there, and the region those points give moves with what it takes in past the edge, turning
    // and growing from frame to frame away from the region the face was read from, until the
    // face is lost (Mona Lisa's jaw cut by 35 % of her face's height, found at 1.00: her region
    // from her mesh turned from -15 to -7 degrees and grew from 88 to 102 pixels, and she was
    // lost within frames). Her eyes lie in view and move as her face does.
    EyeRegion below = held.below;
    const auto region_of = [&](const FoundFace& face) {
      return below.held ? FromTheEyes(face.mesh, below) : regionFromMesh(face.mesh);
    };
    FoundFace face;
    if (!mesh(frame, region_of(held), &face)) return false;
    // Where the network is unsure of the face there (under the presence a new face is taken at),
    // the region its mesh gives is read too, and where the network is surer of it there (the face
    // was taken from a region that had not settled, or has moved), that region is the one kept
    // against its eyes from here on. One it is still sure of stays where it is: under a camera's
    // noise the two readings trade places from frame to frame, and the region its mesh gives
    // walks off as above.
    if (below.held && face.presence < options_.new_face_presence) {
      const Region own = regionFromMesh(held.mesh);
      if (!StandsStill(own, face.region, kSettledRegion)) {
        if (!mesh(frame, own, &settling_)) return false;
        if (settling_.presence > face.presence) {
          face = settling_;
          below = AgainstTheEyes(frame, face.mesh, face.region);
        }
      }
    }
    // Where the network is unsure of a face there (under the presence that holds one), the region
    // its last reading came from is read too before the face counts as lost: on a still picture
    // a small face's region from its landmarks can differ from the one it was read from by a few
    // hundredths of its side, and the network's presence on so few pixels can fall under the
    // threshold for it (a face 15 pixels high read at 0.90 from the region it was read from and
    // at 0.48 from its landmarks' region), so the face was lost and detected again on every other
    // frame, its mesh jumping between the two readings.
    // That reading is kept where the network is as sure of the face as a face just found must
    // be; a face it is barely sure of there (a mesh that lost hold of its face) is lost as before.
    if (!below.held && face.presence < kPresence && !SameRegion(held.region, face.region)) {
      if (!mesh(frame, held.region, &settling_)) return false;
      if (settling_.presence >= options_.new_face_presence) face = settling_;
    }
    // A face that moved far since the last frame the finder saw (a network beside the frames
    // reads every few frames) lies partly outside the region of its last landmarks, and the mesh
    // read there settles beside it, sure of a face all the same: once its region moved past
    // kFollowedFaceStep it is read again from the region of its own landmarks until that region
    // stands still, as a face just found is.
    const bool jumped =
        face.presence >= kPresence && !StandsStill(region_of(face), face.region, kFollowedFaceStep);
    // A face held below keeps the surest of these readings, as it keeps the surer region above:
    // under a camera's noise its eyes alone can seem to have moved that far.
    if (jumped) {
      settling_ = face;
      for (int reading = 0; reading < kSettleReadings && settling_.presence >= kPresence;
           ++reading) {
        const Region settled = region_of(settling_);
        if (StandsStill(settled, settling_.region, kSettledRegion)) break;
        if (!mesh(frame, settled, &settling_)) return false;
        if (!below.held || settling_.presence > face.presence) face = settling_;
      }
    }
    if (face.presence < kPresence) {
      *lost = true;
      continue;
    }
    // Held so while the edge cuts the face its mesh gives (its eyes in view): a face that came
    // into view is followed by its mesh again.
    if (below.held && JawCutByTheBottom(frame, regionFromMesh(face.mesh)) &&
        AgainstTheEyes(frame, face.mesh, face.region).held) {
      face.below = below;
    }
    holdStill(held, &face);
    face.score = held.score;
    next->push_back(face);
  }
  return true;
}

// A face just lost is looked for at once; a search without faces every few frames; while faces
// are held, every `held_interval`-th frame, for faces that
// came into view and for a held face whose mesh lost hold of it.
bool FaceFinder::detectionDue(bool none_held, bool lost) {
  const int search = std::max(1, options_.search_interval);
  const bool due = lost || waited_ == 0;
  if (none_held && !due) waited_ = (waited_ + 1) % search;
  held_frames_ = none_held ? 0 : held_frames_ + 1;
  const bool scheduled =
      !none_held && options_.held_interval > 0 && held_frames_ >= options_.held_interval;
  if (!((none_held && due) || lost || scheduled)) return false;
  held_frames_ = 0;
  waited_ = (waited_ + 1) % search;
  return true;
}

bool FaceFinder::takeDetections(const FrameView& frame, std::vector<FoundFace>* next) {
  std::vector<Detection> found;
  if (!detect(frame, &found)) return false;
  // A detection that agrees with a held face is that face.
  std::vector<bool> taken(found.size(), false), agreed(next->size(), false);
  for (size_t i = 0; i < next->size(); ++i) {
    for (size_t j = 0; j < found.size() && !agreed[i]; ++j) {
      if (!taken[j] && SameFace((*next)[i], found[j])) taken[j] = agreed[i] = true;
    }
  }
  for (size_t i = 0; i < next->size(); ++i) {
    if (!agreed[i] && !retake(frame, found, &taken, &(*next)[i])) return false;
  }
  const int room = std::max(1, options_.max_faces);
  // The faces taken below, after the held ones, and the detection each was read from. Two
  // detections of one face that looks turned differently placed its eyes differently are both
  // kept (see add): the mesh network, read from each, is most often sure of one alone, but may be
  // sure of both, the wrong one then a face read aslant or upside down across the right one (a
  // portrait's face of 237 pixels in a frame twice its picture's size: 1.00 from the right box,
  // 0.81 from the other, its nose on the brow). A face whose box overlaps one taken from this
  // frame's detections as much as the suppression merges boxes, either's mesh against the other's
  // box, is that face: the more certain of the two stays, whatever the detections' order.
  const size_t held = next->size();
  std::vector<size_t> taken_from;
  for (size_t j = 0; j < found.size(); ++j) {
    if (static_cast<int>(next->size()) >= room) break;
    if (taken[j]) continue;
    FoundFace face;
    bool sure = false, sure_ends = false;
    if (!take(frame, found[j], &face, &sure, &sure_ends)) return false;
    if (!sure) {
      if (sure_ends) cut_faces_.push_back(face);
      continue;
    }
    size_t same = 0;
    while (same < taken_from.size() &&
           !(Overlap((*next)[held + same], found[j]) > kSuppressionOverlap ||
             Overlap(face, found[taken_from[same]]) > kSuppressionOverlap)) {
      ++same;
    }
    if (same == taken_from.size()) {
      next->push_back(face);
      taken_from.push_back(j);
    } else if (face.presence > (*next)[held + same].presence) {
      (*next)[held + same] = face;
      taken_from[same] = j;
    }
  }
  return true;
}

// Of the looks still to come in a search's round, those taken on the frame on which it found its
// first faces: the letterboxes' turned and mirrored looks, which see the whole frame in a run each;
// the mirrored looks of the squares that reach past the frame's top or bottom, which see faces
// that those edges cut; and the largest squares of the close search, upright and turned, which
// cover the frame in a few runs. The smaller squares, upright and turned (most of a round's runs
// on a large frame), keep their turns at the detections while faces are held.
bool FaceFinder::takenOnFindingFrame(size_t look, const std::vector<Region>& squares) const {
  if (look >= turnedLooks(squares.size())) return true;
  return look / 2 < 2 || squares[look / 2 - 2].side >= squares.front().side;
}

// The faces of the looks still to come in the search's round, taken on the frame on which the
// search found its first faces: those faces are followed from here on and the detectors run again
// only every `held_interval`-th frame, one look at a time, so that a face beside them that only a
// later look sees (cut by the frame's edge, turned far, too small for the letterbox) would wait
// that many frames for each look before its own came round. Each look of the round that
// takenOnFindingFrame names is taken once, and the detectors run while faces are held as they
// did, on the same frames and looks.
bool FaceFinder::finishRound(const FrameView& frame, std::vector<FoundFace>* next) {
  const size_t room = static_cast<size_t>(std::max(1, options_.max_faces));
  if (next->size() >= room) {
    round_left_ = 0;
    return true;
  }
  const std::vector<Region> squares = closeSquares(frame);
  std::vector<Detection> found;
  tilts_.clear();
  near_.edge.clear();
  far_.edge.clear();
  // The squares come round more than once in a round where the turned and mirrored looks
  // outnumber them: each is looked at once here. The detections while faces are held then go on
  // with the looks in turn from where the search left off, as they did without this.
  const size_t square = next_square_, turn = next_turn_;
  const size_t done = lookRound(frame) - std::min(round_left_, lookRound(frame));
  const size_t squares_left = squares.size() > done ? squares.size() - done : 0;
  const size_t looks = turnedLooks(squares.size()) + mirroredLooks(frame, squares);
  for (size_t step = 0; round_left_ > 0; --round_left_, ++step) {
    if (step < squares_left && !squares.empty()) {
      const Region& region = squares[next_square_++ % squares.size()];
      if (region.side >= squares.front().side) {
        std::vector<Detection> far;
        if (!far_.detect(frame, region, &far)) return false;
        add(&far, &region, 0.0f, &found);
      }
    }
    const size_t at = next_turn_++ % looks;
    if (takenOnFindingFrame(at, squares) && !look(frame, at, squares, &found)) return false;
  }
  addEdgeBoxes(&found);
  next_square_ = square;
  next_turn_ = turn;
  // A face these looks see again, its eyes placed alike or its box over the one taken, is the
  // face taken: read again from another look's box, the mesh network may be surer of a worse fit,
  // which would then take the place of the face that the upright looks found. A box that
  // overlaps a face taken less, and whose face is refused as a new one, takes that face's place
  // only as retakeFurtherBelow has it.
  for (const Detection& d : found) {
    if (next->size() >= room) break;
    const bool held = std::any_of(next->begin(), next->end(), [&](const FoundFace& face) {
      return SameFace(face, d) || Overlap(face, d) > kSuppressionOverlap;
    });
    if (held) continue;
    FoundFace face;
    bool sure = false, sure_ends = false;
    if (!take(frame, d, &face, &sure, &sure_ends)) return false;
    if (sure) next->push_back(face);
    if (!sure && sure_ends) cut_faces_.push_back(face);
    if (sure || sure_ends) continue;
    const auto over = std::find_if(next->begin(), next->end(), [&](const FoundFace& taken) {
      return SameFace(taken, d) || Overlap(taken, d) > kOverlap;
    });
    if (over != next->end() && !retakeFurtherBelow(frame, d, face, &*over)) return false;
  }
  return true;
}

// The cut faces that the mesh network was sure of only on their detection's region and their
// last, taken after the faces it was sure of on every reading: one that lies where a face taken
// lies is that face read from a worse region (the detectors also see a cut face's reflection past
// the edge, upside down or aslant), and is left out.
void FaceFinder::addCutFaces(std::vector<FoundFace>* next) {
  const size_t room = static_cast<size_t>(std::max(1, options_.max_faces));
  for (const FoundFace& face : cut_faces_) {
    if (next->size() >= room) break;
    const bool taken = std::any_of(next->begin(), next->end(), [&](const FoundFace& other) {
      return OneFaceRegion(face, other);
    });
    if (!taken) next->push_back(face);
  }
  cut_faces_.clear();
}

// A held face that no detection agrees with but one overlaps is read again from that detection,
// in its own place (so that it keeps what follows it from frame to frame); when that reading is
// not sure of a face the held one stays, unless the detection's box reaches past the frame's
// bottom edge and the reading takes its place as retakeFurtherBelow has it.
bool FaceFinder::retake(const FrameView& frame, const std::vector<Detection>& found,
                        std::vector<bool>* taken, FoundFace* held) {
  size_t best = found.size();
  float most = kOverlap;
  for (size_t j = 0; j < found.size(); ++j) {
    const float overlap = (*taken)[j] ? 0.0f : Overlap(*held, found[j]);
    if (overlap > most) best = j, most = overlap;
  }
  if (best == found.size()) return true;
  (*taken)[best] = true;
  FoundFace face;
  bool sure = false;
  if (!take(frame, found[best], &face, &sure, nullptr)) return false;
  if (sure) {
    *held = face;
    return true;
  }
  return !PastTheBottom(frame, found[best]) || retakeFurtherBelow(frame, found[best], face, held);
}

// A face that the bottom edge cuts deep can be taken from a box of the part of it left in view,
// from which the mesh network reads that part as a whole smaller face and is sure of it: the
// band's man at the far left, cut halfway up his face, was boxed by the search's first detection
// at 41 pixels (scored 0.62) about his eyes and read at 0.80 to 0.98, the mesh's nose 27 pixels
// above his own and its chin 8 pixels past the edge, and followed so. The square centred on the
// bottom edge boxes his face at 58 pixels (0.84), going on past the edge, and its region settles
// on his whole face (the mesh's nose on his own, its chin 31 pixels past the edge, read at 0.95
// to 0.99); but its first reading, of a region centred below the edge, was unsure under a
// camera's noise (0.52 and 0.61), and a face new there is refused on that reading, since the
// detectors see faces in animals and things that start unsure there. A face already taken in
// that place passed that reading: the face read from such a box, scored higher than the box the
// taken face was found from, takes its place when the network is sure of it where it settled, the
// region its mesh gives still holds it (as a face read from another region than its detection's is
// checked), and its chin lies past the edge and further down than the taken face has it: of two
// readings of one face cut by the edge, the one that reads more of it past the edge. No face is
// added so.
bool FaceFinder::retakeFurtherBelow(const FrameView& frame, const Detection& d,
                                    const FoundFace& fresh, FoundFace* held) {
  const float edge = static_cast<float>(frame.height) - 0.5f;
  if (!PastTheBottom(frame, d) || !(d.score > held->score) ||
      !(fresh.presence >= options_.new_face_presence) || !(fresh.mesh[kChin].y > edge) ||
      !(fresh.mesh[kChin].y > held->mesh[kChin].y)) {
    return true;
  }
  if (!mesh(frame, regionFromMesh(fresh.mesh), &settling_)) return false;
  if (settling_.presence >= kPresence) *held = fresh;
  return true;
}

bool FaceFinder::process(const FrameView& frame, std::vector<FoundFace>* faces) {
  faces->clear();
  detected_ = false;
  if (!loaded() || !frame.valid()) return false;
  std::vector<FoundFace> next;
  bool lost = false;
  if (!follow(frame, &next, &lost)) return false;
  const bool searching = next.empty();
  if (detectionDue(searching, lost)) {
    detected_ = true;
    // A search's round of looks starts with its first detection.
    if (searching && round_left_ == 0) round_left_ = lookRound(frame);
    cut_faces_.clear();
    if (!takeDetections(frame, &next)) return false;
    if (round_left_ > 0) --round_left_;
    const bool found = !next.empty() || !cut_faces_.empty();
    if (searching && found && !finishRound(frame, &next)) return false;
    addCutFaces(&next);
  }
  KeepOneFaceARegion(&next);
  if (!next.empty()) waited_ = 0;
  held_ = next;
  *faces = std::move(next);
  return true;
}

}  // namespace nexo::networks
