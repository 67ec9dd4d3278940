/*
 * Fits a textured triangle mesh over each face from its landmarks and a set of resource files.
 * Setup reads the files of every mesh kind into working_, checks them and keeps a copy of the
 * chosen kind; Fit then trusts those checks and indexes without testing again. For each face it
 * appends the contour points, with rings around the eyes for some kinds, then rectangular patches
 * turned by the face's roll, then the triangles. The triangles refer to vertices by number, so the
 * order of appending must match the files. The steps of Fit pass their data through scratch_.
 */
#include "vision/makeup/face_mesh_fitter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "effects/base/file_util.h"
#include "effects/base/log.h"
#include "vision/makeup/makeup_text.h"

namespace bellis::algorithm {
namespace {

// Texture coordinates of contour points are (standard - origin) * kTextureFactor / scale.
constexpr float kTextureFactor = 1027.0f;
constexpr int kRingBaseFirst = 106;
constexpr int kRingBaseSecond = 128;
// A ring runs over base + 8 down to base, then base + 13 up to base + 20.
constexpr int kRingPoints = 9 + 8;
// Each factor adds one ring of 17 vertices, so a ringed element gets 51. CheckElementSet counts
// them from this array, and the triangle files number their vertices to match.
constexpr std::array<float, 3> kRingFactors = {1.8f, 2.1f, 2.4f};
// The rings' scale along and across the face's upright axis, blended by its roll.
constexpr float kRingScaleAlong = 0.7f;
// On an upright face (a = 1) x is scaled by 0.7 and y by 0.8; at a quarter turn (a = 0) the two
// change places.
constexpr float kRingScaleAcross = 0.8f;
constexpr int kPatchVertices = 8;
constexpr int kPatchAnchor = 44;  // The patches around the eyes lean towards this point.
constexpr int kMouthVisibleVertices = 64;
constexpr int kRectValues = 4;

// Vertex number ranges of the mouth mesh whose depth becomes the lowest score of some landmarks.
struct Visibility {
  int first, last;  // Inclusive.
  std::array<int, 3> landmarks;
  int landmark_count;
};
// The ranges cover vertices 0 to 63 without gaps. Where landmark_count is 2, the third landmark is
// filler and is not read.
constexpr Visibility kMouthVisibility[] = {
    {0, 5, {84, 85, 0}, 2},    {17, 22, {84, 85, 0}, 2},  {6, 10, {86, 87, 88}, 3},
    {23, 27, {86, 87, 88}, 3}, {11, 16, {88, 89, 90}, 3}, {28, 33, {88, 89, 90}, 3},
    {34, 38, {84, 95, 0}, 2},  {49, 53, {84, 95, 0}, 2},  {39, 43, {92, 93, 94}, 3},
    {54, 57, {92, 93, 94}, 3}, {44, 48, {90, 91, 92}, 3}, {58, 63, {90, 91, 92}, 3},
};
// The highest landmark in the table above. CheckElementSet uses it to demand enough points, so it
// must grow with the table.
constexpr int kMouthVisibilityTopLandmark = 95;

// Rings surround the two eyes, after the first two contour elements of the whole face and the
// eyebrows.
bool HasRings(int32_t kind, int element) {
  return element < 2 && (kind == kMeshKindWhole || kind == kMeshKindEyebrow);
}

int RingBase(int element) { return element == 0 ? kRingBaseFirst : kRingBaseSecond; }

// The ring polygon's landmarks, counted from the ring's base: the upper lid backwards, then the
// middle of the lower lid.
constexpr std::array<int, kRingPoints> kRingOffsets = {8,  7,  6,  5,  4,  3,  2,  1, 0,
                                                       13, 14, 15, 16, 17, 18, 19, 20};

// Ranges come pairwise; an odd count, a negative start or an end before its start is broken.
bool CheckRanges(const std::vector<std::vector<int32_t>>& elements, int32_t* highest,
                 int64_t* points) {
  // The end of a range is exclusive: 106,115 covers points 106 to 114. That is why an end of 280
  // is allowed and why `highest` works directly as the number of landmarks needed. An empty range
  // passes and adds no points.
  for (const auto& ranges : elements) {
    if (ranges.size() % 2 != 0) return false;
    for (size_t i = 0; i < ranges.size(); i += 2) {
      const int32_t a = ranges[i];
      const int32_t b = ranges[i + 1];
      if (a < 0 || b < a || b > kFacePoints280) return false;
      *highest = std::max(*highest, b);
      if (points != nullptr) *points += b - a;
    }
  }
  return true;
}

// The count on the first line, then up to that many lines handed to `on_line`; false for a line
// that is too long.
bool ReadCountedLines(std::istream& stream,
                      const std::function<void(const std::string&)>& on_line) {
  std::string line;
  const LineRead first = ReadResourceLine(stream, line);
  if (first == LineRead::kTooLong) return false;
  // An empty file is no error here, nor are fewer lines than promised; CheckElementSet decides
  // later whether the data suffices.
  if (first == LineRead::kEnd) return true;
  const int64_t count = TextToInteger(line);
  for (int64_t n = 0; n < count; ++n) {
    const LineRead read = ReadResourceLine(stream, line);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kTooLong) return false;
    on_line(line);
  }
  return true;
}

// The five lines of an element file, in order: "count:item:item..." each.
enum ElementLine : int {
  kScaleLine = 0,    // texture scales, "x,y"
  kContourLine = 1,  // contours, index ranges "a,b,..."
  kPatchLine = 2,    // patches, index ranges
  kRectLine = 3,     // patch rectangles, floats
  kOriginLine = 4,   // texture origins, "x,y"
  kElementLineCount = 5,
};

// Saturates instead of wrapping, so that a huge index cannot turn into a valid one: 4294967301
// would wrap to 5, but becomes 2147483647, which CheckRanges refuses.
int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Adds one item of element line `line` to `set`; false for a pair with fewer than two numbers.
bool AppendElementItem(MakeupElementSet& set, int line, std::string_view item) {
  // An item such as "106,115,119,127" on the contour line becomes one element with two ranges.
  // Range pairing and rectangle length are not checked here but in CheckElementSet, once the whole
  // set is read.
  const std::vector<std::string_view> numbers = SplitText(item, ',');
  switch (line) {
    case kScaleLine:
    case kOriginLine: {
      if (numbers.size() < 2) return false;
      const Vec2 pair{TextToFloat(numbers[0]), TextToFloat(numbers[1])};
      (line == kScaleLine ? set.texture_scales : set.texture_origins).push_back(pair);
      return true;
    }
    case kContourLine:
    case kPatchLine: {
      std::vector<int32_t> ranges;
      for (std::string_view n : numbers) ranges.push_back(ClampToInt32(TextToInteger(n)));
      (line == kContourLine ? set.contours : set.patches).push_back(std::move(ranges));
      return true;
    }
    default: {
      std::vector<float> rect;
      for (std::string_view n : numbers) rect.push_back(TextToFloat(n));
      set.patch_rects.push_back(std::move(rect));
      return true;
    }
  }
}

// The standard face holds x and y in turn, so point k sits at 2k and 2k + 1. With x = 0.7, an
// origin of 0.2 and a scale of 1027 the result is 0.5. The scale must not be 0, which
// CheckElementSet ensures.
Vec2 TexturePoint(const std::vector<float>& standard, int k, Vec2 origin, Vec2 scale) {
  return {(standard[2 * k] - origin.x) * kTextureFactor / scale.x,
          (standard[2 * k + 1] - origin.y) * kTextureFactor / scale.y};
}

// A patch's eight vertices on a rectangle: the four corners, then the middles of the top, left,
// right and bottom sides.
std::array<Vec2, kPatchVertices> RectVertices(float x, float y, float w, float h) {
  // The order is fixed: patch triangles use these numbers, AppendPatches swaps them by number for
  // flipped frames, and positions and texture coordinates are paired by them.
  return {{{x, y},
           {x + w, y},
           {x, y + h},
           {x + w, y + h},
           {x + w / 2, y},
           {x, y + h / 2},
           {x + w, y + h / 2},
           {x + w / 2, y + h}}};
}

void Append(std::vector<float>& list, float x, float y, float z) {
  list.push_back(x);
  list.push_back(y);
  list.push_back(z);
}

// The fractions (fy, fx) that widen patch element `e` of a set with `patches` elements.
std::pair<float, float> PatchFractions(int32_t kind, int e, int patches) {
  switch (kind) {
    case kMeshKindHighlight:
      return {1.0f / 3, 0.1f};
    case kMeshKindEyeball:
      return {0.0f, 0.0f};
    case kMeshKindWhole:
    case kMeshKindEyebrow:
      if (e < 2) return {1.0f / 3, 1.0f / 15};
      if (e == 2) return {0.125f, 0.1f};
      return {e == patches - 1 ? 1.0f / 3 : 0.1f, 0.1f};
    default:
      return {0.1f, 0.1f};
  }
}

}  // namespace

const char* FaceMeshFitter::TriangleFile(int kind) {
  static constexpr const char* kFiles[kMeshKindCount] = {
      "/mask/stdface_element_whole.txt", "/mask/stdface_element_highlight.txt",
      "/mask/stdface_element_eyeball.txt", "/mask/stdface_element_mouth.txt",
      "/mask/stdface_element_eye_brow.txt"};
  return kind >= 0 && kind < kMeshKindCount ? kFiles[kind] : "";
}

const char* FaceMeshFitter::ElementFile(int kind) {
  static constexpr const char* kFiles[kMeshKindCount] = {
      "/res/resource_std/whole.txt", "/res/resource_std/highlight.txt",
      "/res/resource_std/eyeball.txt", "/res/resource_std/mouth.txt",
      "/res/resource_std/eye_brow.txt"};
  return kind >= 0 && kind < kMeshKindCount ? kFiles[kind] : "";
}

// Returns true even when kinds fail to load. If the requested kind is among them or does not
// exist, selected_ stays empty and Fit yields empty lists.
bool FaceMeshFitter::Setup(int32_t kind, const std::string& folder, ResourceOpener opener) {
  const std::string root = folder.empty() ? std::string(kDefaultFolder) : folder;
  opener_ = std::move(opener);
  kind_ = kind;
  sets_.assign(kMeshKindCount, std::nullopt);
  for (int k = 0; k < kMeshKindCount; ++k) {
    // All kinds are read through the one working_ set. Each pass loads all three of its parts
    // again, so what a failed kind left behind cannot reach the next kind that succeeds.
    if (!LoadElementSet(root + kStandardFaceFile, root + TriangleFile(k), root + ElementFile(k))) {
      BELLIS_LOGW("FaceMeshFitter::Setup mesh kind %d not loaded", k);
      continue;
    }
    int32_t vertices = 0;
    int32_t needed = 0;
    if (!CheckElementSet(working_, k, &vertices, &needed)) {
      BELLIS_LOGW("FaceMeshFitter::Setup mesh kind %d is inconsistent", k);
      continue;
    }
    sets_[k] = working_;
  }
  selected_.reset();
  face_vertices_ = 0;
  landmarks_needed_ = 0;
  if (kind >= 0 && kind < kMeshKindCount && sets_[kind]) {
    selected_ = sets_[kind];
    // Run again for the selected kind because the loop discards the counts; Fit needs
    // landmarks_needed_ before it may read any point.
    CheckElementSet(*selected_, kind, &face_vertices_, &landmarks_needed_);
  }
  return true;
}

std::unique_ptr<std::istream> FaceMeshFitter::Open(const std::string& path) const {
  return opener_ ? opener_(path, FileUtil::kModeRead) : nullptr;
}

bool FaceMeshFitter::LoadElementSet(const std::string& standard_face_path,
                                    const std::string& triangle_path,
                                    const std::string& element_path) {
  // An empty path skips its part and leaves in working_ what was there before.
  if (!standard_face_path.empty() && !LoadStandardFace(standard_face_path)) return false;
  if (!triangle_path.empty() && !LoadTriangles(triangle_path)) return false;
  if (!element_path.empty() && !LoadElements(element_path)) return false;
  return true;
}

bool FaceMeshFitter::LoadStandardFace(const std::string& path) {
  const auto stream = Open(path);
  if (!stream) return false;
  // Cleared after the file has opened, so a file that does not open leaves the earlier values in
  // place.
  working_.standard_face.clear();
  return ReadCountedLines(*stream, [this](const std::string& line) {
    for (std::string_view field : SplitText(line, ' ')) {
      working_.standard_face.push_back(TextToFloat(field));
    }
  });
}

bool FaceMeshFitter::LoadTriangles(const std::string& path) {
  const auto stream = Open(path);
  if (!stream) return false;
  working_.triangles.clear();
  return ReadCountedLines(*stream, [this](const std::string& line) {
    for (std::string_view field : SplitText(line, ' ')) {
      working_.triangles.push_back(TextToUint16(field));
    }
  });
}

bool FaceMeshFitter::LoadElements(const std::string& path) {
  const auto stream = Open(path);
  if (!stream) return false;
  MakeupElementSet& set = working_;
  set.texture_scales.clear();
  set.texture_origins.clear();
  set.contours.clear();
  set.patches.clear();
  set.patch_rects.clear();
  set.scale_count = set.contour_count = set.patch_count = 0;
  std::string line;
  for (int number = 0; number < kElementLineCount; ++number) {
    const LineRead read = ReadResourceLine(*stream, line);
    if (read == LineRead::kTooLong) return false;
    if (read == LineRead::kEnd) line.clear();  // A missing line counts as empty.
    const size_t colon = line.find(':');
    // A line "2:0,33:33,52" has the count 2 and two items. Items beyond the count are ignored.
    // Without a colon the whole line is read as the count and there are no items, so a count above
    // 0 is refused below.
    const int64_t count = TextToInteger(std::string_view(line).substr(0, colon));
    std::vector<std::string_view> items;
    if (colon != std::string::npos)
      items = SplitText(std::string_view(line).substr(colon + 1), ':');
    // The count may not promise more items than the line holds.
    if (count < 0 || count > static_cast<int64_t>(items.size())) return false;
    if (number == kScaleLine) set.scale_count = static_cast<int32_t>(count);
    if (number == kContourLine) set.contour_count = static_cast<int32_t>(count);
    if (number == kPatchLine) set.patch_count = static_cast<int32_t>(count);
    for (int64_t i = 0; i < count; ++i) {
      if (!AppendElementItem(set, number, items[i])) return false;
    }
  }
  return true;
}

// Holds every condition that lets Fit index without checks, and works out the vertices per face
// and the number of landmarks needed. The two results are written only on success.
bool FaceMeshFitter::CheckElementSet(const MakeupElementSet& set, int32_t kind,
                                     int32_t* vertex_count, int32_t* landmarks_needed) {
  if (kind < 0 || kind >= kMeshKindCount) return false;
  // Two floats for each of the 280 points, since TexturePoint may be asked for any point a range
  // allows.
  if (set.standard_face.size() < 2 * static_cast<size_t>(kFacePoints280)) return false;
  const size_t nc = static_cast<size_t>(set.contour_count);
  const size_t np = static_cast<size_t>(set.patch_count);
  if (set.contours.size() != nc || set.patches.size() != np) return false;
  if (set.texture_scales.size() < nc || set.texture_origins.size() < nc ||
      set.patch_rects.size() < np) {
    return false;
  }
  for (size_t e = 0; e < nc; ++e) {
    const Vec2 scale = set.texture_scales[e];
    // A scale is a divisor.
    if (!std::isfinite(scale.x) || !std::isfinite(scale.y) || scale.x == 0 || scale.y == 0) {
      return false;
    }
  }
  for (const auto& rect : set.patch_rects) {
    if (rect.size() < static_cast<size_t>(kRectValues)) return false;
  }
  int32_t highest = 0;
  int64_t contour_points = 0;
  if (!CheckRanges(set.contours, &highest, &contour_points)) return false;
  if (!CheckRanges(set.patches, &highest, nullptr)) return false;
  int64_t vertices = contour_points;
  for (size_t e = 0; e < nc; ++e) {
    if (HasRings(kind, static_cast<int>(e))) {
      vertices += static_cast<int64_t>(kRingPoints) * kRingFactors.size();
      // The last ring point is base + 20, so base + 21 landmarks are needed: 127 for the first eye
      // and 149 for the second.
      highest = std::max(highest, RingBase(static_cast<int>(e)) + 21);
    }
  }
  // Must count as Fit appends. Eyeball patches are placed but not appended, so they add no
  // vertices.
  if (kind != kMeshKindEyeball) vertices += static_cast<int64_t>(kPatchVertices) * np;
  if ((kind == kMeshKindWhole || kind == kMeshKindEyebrow) && np > 0) {
    highest = std::max(highest, kPatchAnchor + 1);
  }
  if (kind == kMeshKindMouth) highest = std::max(highest, kMouthVisibilityTopLandmark + 1);
  if (vertices > std::numeric_limits<uint16_t>::max()) return false;
  if (set.triangles.size() % 3 != 0) return false;
  // Every triangle corner has to name a vertex of a single face; Fit adds the offset of later
  // faces itself.
  for (uint16_t t : set.triangles) {
    if (t >= vertices) return false;
  }
  *vertex_count = static_cast<int32_t>(vertices);
  *landmarks_needed = highest;
  return true;
}

void FaceMeshFitter::Fit(const std::vector<Vec3>& landmarks,
                         const std::vector<std::vector<float>>& angles,
                         std::vector<float>& positions, std::vector<float>& texcoords,
                         std::vector<uint16_t>& indices, int32_t face_count, bool flipped) const {
  positions.clear();
  texcoords.clear();
  indices.clear();
  if (face_count < 1) return;
  // The number of points per face follows from the list, so 560 points are two faces of 280 but
  // fit no format as three, since 560 / 3 gives 186.
  const size_t per_face = landmarks.size() / static_cast<size_t>(face_count);
  if (per_face != kFacePoints240 && per_face != kFacePoints280) {
    std::fprintf(stderr, "Invalid input landmarks!\n");
    return;
  }
  // A list of 240 points per face is refused when the selected set reaches beyond it, for instance
  // with a range ending at 260.
  if (!selected_ || static_cast<size_t>(landmarks_needed_) > per_face) return;
  size_t face_zero_vertices = 0;

  for (int32_t f = 0; f < face_count; ++f) {
    const size_t face_start = positions.size() / 3;
    const Vec3* p = landmarks.data() + per_face * static_cast<size_t>(f);
    // The roll is the third angle, in radians. A face without angles is taken as upright.
    const float roll =
        f < static_cast<int32_t>(angles.size()) && angles[f].size() > 2 ? angles[f][2] : 0.0f;
    FaceTurn turn;
    turn.c = std::cos(roll);
    turn.s = std::sin(roll);
    turn.a = std::fabs(turn.c);

    // Fit is const but works in scratch_, which spares allocations from frame to frame. One fitter
    // must therefore not run Fit on two threads at once. These points and the box must be filled
    // in before the steps below read them.
    std::vector<Vec2>& xy = scratch_.xy;
    xy.resize(per_face);
    for (size_t k = 0; k < per_face; ++k) xy[k] = {p[k].x, p[k].y};
    std::vector<Vec2>& face_box = scratch_.face_box;
    face_box.clear();
    PointsBoundingBox(xy, xy.size(), face_box);

    AppendContours(p, turn, flipped, positions, texcoords);
    // An element of fewer than three points ends the frame's fitting here.
    if (!PlacePatches(turn, flipped)) return;
    if (kind_ != kMeshKindEyeball) AppendPatches(turn, flipped, positions, texcoords);
    if (kind_ == kMeshKindMouth) LowerMouthVertices(p, face_start, positions);

    // Every face has as many vertices as the first, so its count times f is where face f starts.
    // With 300 vertices per face, corner 5 of a triangle becomes 605 for the third face.
    if (f == 0) face_zero_vertices = texcoords.size() / 3;
    const uint32_t offset = static_cast<uint32_t>(face_zero_vertices * static_cast<size_t>(f));
    for (uint16_t t : selected_->triangles) indices.push_back(static_cast<uint16_t>(offset + t));
  }
}

void FaceMeshFitter::AppendContours(const Vec3* p, FaceTurn turn, bool flipped,
                                    std::vector<float>& positions,
                                    std::vector<float>& texcoords) const {
  const MakeupElementSet& set = *selected_;
  const int32_t kind = kind_;
  const std::vector<Vec2>& xy = scratch_.xy;
  const float a = turn.a;
  // Blends the two scales by how upright the face is: at a roll of 60 degrees a is 0.5 and both
  // come to 0.75.
  const float ring_sx = kRingScaleAcross * (1 - a) + kRingScaleAlong * a;
  const float ring_sy = kRingScaleAlong * (1 - a) + kRingScaleAcross * a;
  for (int e = 0; e < set.contour_count; ++e) {
    const Vec2 origin = set.texture_origins[e];
    const Vec2 scale = set.texture_scales[e];
    const auto& ranges = set.contours[e];
    for (size_t r = 0; r + 1 < ranges.size(); r += 2) {
      const int first = ranges[r];
      const int end = ranges[r + 1];
      // For eyeballs in a flipped frame each range is walked from its end: 10,15 gives 14, 13, 12,
      // 11, 10. The triangles keep their vertex numbers and so connect the points in the opposite
      // order. The texture coordinates use the same k and stay with their point.
      const bool backwards = kind == kMeshKindEyeball && flipped;
      for (int n = 0; n < end - first; ++n) {
        const int k = backwards ? end - 1 - n : first + n;
        Append(positions, p[k].x, p[k].y, p[k].z);
        const Vec2 t = TexturePoint(set.standard_face, k, origin, scale);
        Append(texcoords, t.x, t.y, 1);
      }
    }
    // The rings follow the contour points of their own element, before the next element starts;
    // the vertex numbers in the triangle file depend on that.
    if (!HasRings(kind, e)) continue;
    std::vector<Vec2>& ring = scratch_.ring;
    std::vector<Vec2>& texture_ring = scratch_.texture_ring;
    ring.clear();
    texture_ring.clear();
    for (int offset : kRingOffsets) {
      const int k = RingBase(e) + offset;
      ring.push_back(xy[k]);
      texture_ring.push_back(TexturePoint(set.standard_face, k, origin, scale));
    }
    // The polygon grows around its centroid. On an upright face the factor 1.8 gives 1.26 in x and
    // 1.44 in y, and 2.4 gives 1.68 and 1.92. Position and texture rings take the same scales, so
    // the picture stays aligned with the face.
    for (float m : kRingFactors) {
      std::vector<Vec2>& scaled = scratch_.scaled;
      std::vector<Vec2>& scaled_texture = scratch_.scaled_texture;
      scaled.clear();
      scaled_texture.clear();
      ScalePolygon(ring, scaled, m * ring_sx, m * ring_sy);
      ScalePolygon(texture_ring, scaled_texture, m * ring_sx, m * ring_sy);
      for (size_t i = 0; i < scaled.size(); ++i) {
        Append(positions, scaled[i].x, scaled[i].y, 1);
        Append(texcoords, scaled_texture[i].x, scaled_texture[i].y, 1);
      }
    }
  }
}

bool FaceMeshFitter::PlacePatches(FaceTurn turn, bool flipped) const {
  const MakeupElementSet& set = *selected_;
  const int32_t kind = kind_;
  const std::vector<Vec2>& xy = scratch_.xy;
  const std::vector<Vec2>& face_box = scratch_.face_box;
  const float c = turn.c;
  const float s = turn.s;
  const float a = turn.a;
  auto& patches = scratch_.patches;
  patches.clear();
  for (int e = 0; e < set.patch_count; ++e) {
    std::vector<Vec2>& gathered = scratch_.gathered;
    gathered.clear();
    const auto& ranges = set.patches[e];
    for (size_t r = 0; r + 1 < ranges.size(); r += 2) {
      for (int k = ranges[r]; k < ranges[r + 1]; ++k) gathered.push_back(xy[k]);
    }
    // Also protects box, which PointsBoundingBox leaves empty for fewer than three points.
    if (gathered.size() < 3) return false;
    std::vector<Vec2>& box = scratch_.box;
    box.clear();
    PointsBoundingBox(gathered, gathered.size(), box);
    const float w = box[1].x - box[0].x;
    const float h = box[1].y - box[0].y;
    // The box is parallel to the frame, so at a quarter turn its width is the height of the
    // feature. The blend recovers the upright size: with w = 40, h = 100 and a = 0 the patch is
    // 100 wide and 40 high before it is turned.
    const float ww = a * w + (1 - a) * h;
    const float hh = a * h + (1 - a) * w;
    const auto [fy, fx] = PatchFractions(kind, e, set.patch_count);
    Vec2 centre{(box[0].x + box[1].x) / 2, (box[0].y + box[1].y) / 2};
    // The last patch of the whole face is centred on the box of all landmarks, though its size
    // still comes from its own points.
    if (kind == kMeshKindWhole && e == set.patch_count - 1) {
      centre = {(face_box[0].x + face_box[1].x) / 2, (face_box[0].y + face_box[1].y) / 2};
    }
    float x = centre.x - ww / 2;
    float y = centre.y - hh / 2;
    // Moving the corner by exactly fy * hh would keep the widened patch centred, as the last
    // branch does. The other factors shift it: with hh = 30 and fy = 1/3 the centred move is 10,
    // while 1.8 moves 18 and so puts the patch 8 pixels towards smaller y. A flipped frame moves
    // 2, which is the same shift the other way.
    if (kind == kMeshKindHighlight) {
      y -= hh * fy * (flipped ? 0.2f : 1.8f);
    } else if ((kind == kMeshKindWhole || kind == kMeshKindEyebrow) && e < 2) {
      y -= hh * fy * (flipped ? 1.4f : 0.6f);
    } else {
      y -= fy * hh;
    }
    // The first two patches shift sideways in opposite directions. With ww = 150 and fx = 1/15 the
    // centred move is 10; patch 0 moves 12 and patch 1 moves 8, so each ends 2 pixels off centre.
    if (kind == kMeshKindWhole && e == 0) {
      x -= 1.2f * fx * ww;
    } else if (kind == kMeshKindWhole && e == 1) {
      x -= 0.8f * fx * ww;
    } else {
      x -= fx * ww;
    }
    const float pw = ww * (1 + 2 * fx);
    const float ph = hh * (1 + 2 * fy);
    std::array<Vec2, kPatchVertices> v = RectVertices(x, y, pw, ph);
    // Turns the upright rectangle by the roll around the centre of the box, not of the shifted
    // patch, so the shifts above turn with the face.
    for (Vec2& q : v) {
      const float dx = q.x - centre.x;
      const float dy = q.y - centre.y;
      q = {c * dx - s * dy + centre.x, s * dx + c * dy + centre.y};
    }
    patches.push_back(v);
  }
  return true;
}

void FaceMeshFitter::AppendPatches(FaceTurn turn, bool flipped, std::vector<float>& positions,
                                   std::vector<float>& texcoords) const {
  const MakeupElementSet& set = *selected_;
  const int32_t kind = kind_;
  const std::vector<Vec2>& xy = scratch_.xy;
  const float a = turn.a;
  auto& patches = scratch_.patches;
  for (size_t o = 0; o < patches.size(); ++o) {
    auto& v = patches[o];
    // Exchanges the top and bottom corners and side middles in place, while the texture order
    // below stays, so the picture follows the flipped face. The left and right middles, 5 and 6,
    // need no exchange.
    if (flipped) {
      std::swap(v[0], v[2]);
      std::swap(v[1], v[3]);
      std::swap(v[4], v[7]);
    }
    if ((kind == kMeshKindWhole || kind == kMeshKindEyebrow) && o < 2) {
      // Corner 3 of the first patch and corner 2 of the second move towards the anchor as the face
      // rolls: not at all when upright, halfway at 60 degrees, fully at 90. This comes after the
      // exchange, so it picks the corner by its place in the texture.
      Vec2& q = v[o == 0 ? 3 : 2];
      q = {a * q.x + (1 - a) * xy[kPatchAnchor].x, a * q.y + (1 - a) * xy[kPatchAnchor].y};
    }
    const std::vector<float>& rect = set.patch_rects[o];
    const std::array<Vec2, kPatchVertices> t = RectVertices(rect[0], rect[1], rect[2], rect[3]);
    for (int i = 0; i < kPatchVertices; ++i) {
      Append(positions, v[i].x, v[i].y, 1);
      Append(texcoords, t[i].x, t[i].y, 1);
    }
  }
}

void FaceMeshFitter::LowerMouthVertices(const Vec3* p, size_t face_start,
                                        std::vector<float>& positions) {
  // Taken from the list itself, so the mouth's contours and patches must be appended before this
  // runs.
  const size_t face_vertices = positions.size() / 3 - face_start;
  for (const Visibility& rule : kMouthVisibility) {
    // Replaces the z copied from the landmarks by the minimum of the stretch, so one low landmark
    // marks all of it: values of 0.9, 0.2 and 0.8 at points 86 to 88 give vertices 6 to 10 and 23
    // to 27 a z of 0.2.
    float lowest = p[rule.landmarks[0]].z;
    for (int i = 1; i < rule.landmark_count; ++i) lowest = std::min(lowest, p[rule.landmarks[i]].z);
    for (int v = rule.first; v <= rule.last; ++v) {
      if (static_cast<size_t>(v) >= face_vertices || v >= kMouthVisibleVertices) break;
      positions[(face_start + v) * 3 + 2] = lowest;
    }
  }
}

// The shoelace sum, with the last point joined to the first. The result is signed: the unit square
// (0,0), (1,0), (1,1), (0,1) gives 1, and the same points in reverse give -1.
float PolygonArea(const std::vector<Vec2>& points) {
  if (points.empty()) return 0;
  float sum = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Vec2& p = points[i];
    const Vec2& q = points[(i + 1) % points.size()];
    sum += p.x * q.y - q.x * p.y;
  }
  return sum / 2;
}

// Weights each edge by its cross product; the sign of the area cancels, so the direction of the
// points does not matter. For the square from (0,0) to (2,2) the x sum is 24 and the area 4,
// giving 24 / 24 = 1. An area of exactly 0 returns (-1, -1) instead of dividing by it.
Vec2 PolygonCentroid(const std::vector<Vec2>& points) {
  const float area = PolygonArea(points);
  if (area == 0) return {-1, -1};
  float cx = 0;
  float cy = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Vec2& p = points[i];
    const Vec2& q = points[(i + 1) % points.size()];
    const float cross = p.x * q.y - q.x * p.y;
    cx += (p.x + q.x) * cross;
    cy += (p.y + q.y) * cross;
  }
  return {cx / (6 * area), cy / (6 * area)};
}

// Appends to `out` without clearing it, so callers that reuse a list clear it first. `out` must
// not be `points`, which is being walked while `out` grows.
void ScalePolygon(const std::vector<Vec2>& points, std::vector<Vec2>& out, float sx, float sy) {
  if (points.empty()) return;
  const Vec2 c = PolygonCentroid(points);
  for (const Vec2& p : points) out.push_back({c.x + (p.x - c.x) * sx, c.y + (p.y - c.y) * sy});
}

void PointsBoundingBox(const std::vector<Vec2>& points, size_t count, std::vector<Vec2>& out) {
  count = std::min(count, points.size());
  // Two points or fewer append nothing, so a caller may read out[0] and out[1] only after making
  // sure there are at least three.
  if (count <= 2) return;
  Vec2 low = points[0];
  Vec2 high = points[0];
  for (size_t i = 1; i < count; ++i) {
    low = {std::min(low.x, points[i].x), std::min(low.y, points[i].y)};
    high = {std::max(high.x, points[i].x), std::max(high.y, points[i].y)};
  }
  out.push_back(low);
  out.push_back(high);
}

}  // namespace bellis::algorithm
