#include "effects/components/face_skin_mask.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "effects/components/render_component.h"
#include "effects/rhi/rhi_device.h"

namespace bellis {
namespace {

// Landmarks of the 106-point layout.
constexpr int kContour[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr int kUpperBrows[] = {42, 41, 40, 39, 38, 37, 36, 35, 34, 33};  // right to left
constexpr int kRightEye[] = {52, 53, 54, 55, 56, 57};
constexpr int kLeftEye[] = {58, 59, 60, 61, 62, 63};
constexpr int kRightBrow[] = {33, 34, 35, 36, 37, 64, 65, 66, 67};
constexpr int kLeftBrow[] = {38, 39, 40, 41, 42, 68, 69, 70, 71};
constexpr int kLips[] = {84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95};
constexpr int kNose[] = {46, 47, 48, 49, 50, 51, 80, 81, 82, 83};
constexpr int kRightEyeCentre = 74, kLeftEyeCentre = 77, kNoseTop = 43, kNoseFoot = 49;
// The forehead reaches this share of the nose's length above the brows.
constexpr float kForehead = 0.6f;
// How far each hole reaches past its own outline: grown about its centre, then pushed out by a
// share of its width.
constexpr float kEyeGrowth = 1.2f, kEyeMargin = 0.1f;
constexpr float kBrowGrowth = 1.2f, kBrowMargin = 0.1f;
constexpr float kLipsGrowth = 1.15f, kLipsMargin = 0.08f;
// An eye narrower than this share of the other is hidden by the turned face.
constexpr float kHiddenEye = 0.5f;
// The soft edge, as a share of the eye distance.
constexpr float kSoftness = 0.08f;

using Polygon = std::vector<Vec2>;

float Distance(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

template <size_t n>
Polygon Pick(const FaceLandmarks& p, const int (&indices)[n]) {
  Polygon out;
  for (int i : indices) out.push_back(p[i]);
  return out;
}

// The polygon grown about its centre and pushed out by `margin` of its widest span.
Polygon Grown(Polygon poly, float growth, float margin) {
  Vec2 c{0, 0};
  for (const Vec2& v : poly) c = {c.x + v.x, c.y + v.y};
  c = {c.x / poly.size(), c.y / poly.size()};
  float span = 0;
  for (const Vec2& a : poly) {
    for (const Vec2& b : poly) span = std::max(span, Distance(a, b));
  }
  for (Vec2& v : poly) {
    const float d = Distance(v, c);
    const float k = d > 0 ? growth + margin * span / d : 1.0f;
    v = {c.x + (v.x - c.x) * k, c.y + (v.y - c.y) * k};
  }
  return poly;
}

// The convex hull of the points, anticlockwise in a y-up frame (monotone chain).
Polygon Hull(Polygon points) {
  std::sort(points.begin(), points.end(),
            [](Vec2 a, Vec2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  if (points.size() < 3) return points;
  const auto cross = [](Vec2 o, Vec2 a, Vec2 b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
  };
  Polygon hull(2 * points.size());
  size_t k = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  for (size_t i = points.size() - 1, lower = k + 1; i > 0; --i) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i - 1]) <= 0) --k;
    hull[k++] = points[i - 1];
  }
  hull.resize(k - 1);
  return hull;
}

// Sets `value` at every pixel whose centre the polygon winds round (the non-zero rule, so that an
// outline folded over itself, as a face's is when it turns aside, still covers its inside).
void Fill(const Polygon& poly, int width, int height, uint8_t value, std::vector<uint8_t>& mask) {
  float top = INFINITY, bottom = -INFINITY;
  for (const Vec2& v : poly) {
    top = std::min(top, v.y);
    bottom = std::max(bottom, v.y);
  }
  const int y0 = std::max(0, static_cast<int>(std::floor(top)));
  const int y1 = std::min(height - 1, static_cast<int>(std::ceil(bottom)));
  std::vector<std::pair<float, int>> crossings;  // x and the edge's direction
  for (int y = y0; y <= y1; ++y) {
    const float yc = static_cast<float>(y) + 0.5f;
    crossings.clear();
    for (size_t i = 0; i < poly.size(); ++i) {
      const Vec2 a = poly[i], b = poly[(i + 1) % poly.size()];
      if ((a.y <= yc) == (b.y <= yc)) continue;
      crossings.emplace_back(a.x + (yc - a.y) / (b.y - a.y) * (b.x - a.x), a.y < b.y ? 1 : -1);
    }
    std::sort(crossings.begin(), crossings.end());
    int winding = 0;
    for (size_t i = 0; i + 1 < crossings.size(); ++i) {
      winding += crossings[i].second;
      if (winding == 0) continue;
      const int x0 = std::max(0, static_cast<int>(std::ceil(crossings[i].first - 0.5f)));
      const int x1 =
          std::min(width - 1, static_cast<int>(std::ceil(crossings[i + 1].first - 0.5f)) - 1);
      for (int x = x0; x <= x1; ++x) mask[static_cast<size_t>(y) * width + x] = value;
    }
  }
}

// A box blur of `radius` along rows then columns, in place, over `box` of the `width` x `height`
// values alone. The values round the box are 0 and stay so when the box reaches further than the
// blur carries a value (or to the edge): then the running sums meet the same values in the same
// order as over the whole, which gives each value as a blur of the whole would.
void Blur(std::vector<float>& v, int width, const PixelBox& box, int radius) {
  std::vector<float> line;
  const auto pass = [&](int count, int length, size_t step, size_t stride, float* first) {
    line.resize(static_cast<size_t>(length));
    for (int k = 0; k < count; ++k) {
      float* base = first + static_cast<size_t>(k) * stride;
      for (int i = 0; i < length; ++i) line[i] = base[i * step];
      float sum = 0;
      for (int i = -radius; i <= radius; ++i) sum += line[std::clamp(i, 0, length - 1)];
      for (int i = 0; i < length; ++i) {
        base[i * step] = sum / static_cast<float>(2 * radius + 1);
        sum += line[std::min(i + radius + 1, length - 1)] - line[std::max(i - radius, 0)];
      }
    }
  };
  float* const corner = v.data() + static_cast<size_t>(box.y0) * width + box.x0;
  pass(box.y1 - box.y0, box.x1 - box.x0, 1, static_cast<size_t>(width), corner);
  pass(box.x1 - box.x0, box.y1 - box.y0, static_cast<size_t>(width), 1, corner);
}

}  // namespace

namespace {

// A face's landmarks in mask pixels, with its eye distance and the way up it.
struct FacePixels {
  FaceLandmarks p;
  float eyes = 0;
  Vec2 up;
};

// False for a face without its landmarks or with its eyes on one pixel.
bool ToPixels(const FaceLandmarks& face, int width, int height, FacePixels& out) {
  if (face.size() < static_cast<size_t>(algorithm::kLandmarkCount)) return false;
  out.p.resize(face.size());
  for (size_t i = 0; i < face.size(); ++i) {
    out.p[i] = {face[i].x * static_cast<float>(width), face[i].y * static_cast<float>(height)};
  }
  const FaceLandmarks& p = out.p;
  out.eyes = Distance(p[kRightEyeCentre], p[kLeftEyeCentre]);
  if (!(out.eyes > 0.5f) || !std::isfinite(out.eyes)) return false;
  // Up the face: a quarter turn from the eye line.
  const Vec2 across{(p[kLeftEyeCentre].x - p[kRightEyeCentre].x) / out.eyes,
                    (p[kLeftEyeCentre].y - p[kRightEyeCentre].y) / out.eyes};
  out.up = {across.y, -across.x};
  return true;
}

// The hull of the contour, the forehead above the brows and the nose: a face turned aside shows
// the side of its nose beyond its contour.
Polygon Outline(const FacePixels& face) {
  const FaceLandmarks& p = face.p;
  const float lift = kForehead * Distance(p[kNoseTop], p[kNoseFoot]);
  Polygon outline = Pick(p, kContour);
  for (int i : kUpperBrows) {
    outline.push_back({p[i].x + face.up.x * lift, p[i].y + face.up.y * lift});
  }
  for (int i : kNose) outline.push_back(p[i]);
  return Hull(std::move(outline));
}

// Softens one face's hard mask inwards only (the blur's upper half is stretched to the whole
// range, so it fades out before each outline and is 0 past it) and lays it on `mask`. Only the
// box round the face's pixels, as far as the two blurs carry them and a pixel more, is blurred:
// everything beyond stays 0.
void Soften(const std::vector<uint8_t>& face_mask, float eyes, int width, int height,
            std::vector<uint8_t>& mask) {
  int x0 = width, y0 = height, x1 = 0, y1 = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = face_mask.data() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      if (row[x] == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x + 1);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y + 1);
    }
  }
  if (x1 <= x0) return;
  const int radius = std::max(1, static_cast<int>(std::lround(kSoftness * eyes)));
  const int reach = 2 * radius + 2;
  const PixelBox box{std::max(0, x0 - reach), std::max(0, y0 - reach), std::min(width, x1 + reach),
                     std::min(height, y1 + reach)};
  std::vector<float> soft(face_mask.begin(), face_mask.end());
  Blur(soft, width, box, radius);
  Blur(soft, width, box, radius);
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      const float t = std::clamp((soft[i] / 255.0f - 0.5f) * 2.0f, 0.0f, 1.0f);
      const float s = t * t * (3.0f - 2.0f * t);
      mask[i] = std::max(mask[i], static_cast<uint8_t>(std::lround(255.0f * s)));
    }
  }
}

}  // namespace

std::vector<uint8_t> DrawFaceSkinMask(const std::vector<FaceLandmarks>& faces, int width,
                                      int height) {
  std::vector<uint8_t> mask(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0), 0);
  if (width < 1 || height < 1) return mask;
  FacePixels face;
  for (const FaceLandmarks& landmarks : faces) {
    if (!ToPixels(landmarks, width, height, face)) continue;
    const FaceLandmarks& p = face.p;
    std::vector<uint8_t> face_mask(mask.size(), 0);
    Fill(Outline(face), width, height, 255, face_mask);
    // A face turned aside hides its far eye, whose outline the landmarks then lay on the skin
    // beside the nose: an eye less than half as wide as the other is not cut out.
    const float right_eye = Distance(p[kRightEye[0]], p[kRightEye[3]]);
    const float left_eye = Distance(p[kLeftEye[0]], p[kLeftEye[3]]);
    if (right_eye >= kHiddenEye * left_eye) {
      Fill(Grown(Pick(p, kRightEye), kEyeGrowth, kEyeMargin), width, height, 0, face_mask);
    }
    if (left_eye >= kHiddenEye * right_eye) {
      Fill(Grown(Pick(p, kLeftEye), kEyeGrowth, kEyeMargin), width, height, 0, face_mask);
    }
    Fill(Grown(Pick(p, kRightBrow), kBrowGrowth, kBrowMargin), width, height, 0, face_mask);
    Fill(Grown(Pick(p, kLeftBrow), kBrowGrowth, kBrowMargin), width, height, 0, face_mask);
    Fill(Grown(Pick(p, kLips), kLipsGrowth, kLipsMargin), width, height, 0, face_mask);
    Soften(face_mask, face.eyes, width, height, mask);
  }
  return mask;
}

std::vector<uint8_t> DrawBeardZone(const std::vector<FaceLandmarks>& faces, int width, int height) {
  std::vector<uint8_t> mask(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0), 0);
  if (width < 1 || height < 1) return mask;
  FacePixels face;
  for (const FaceLandmarks& landmarks : faces) {
    if (!ToPixels(landmarks, width, height, face)) continue;
    std::vector<uint8_t> face_mask(mask.size(), 0);
    Fill(Outline(face), width, height, 255, face_mask);
    // A beard grows below the foot of the nose: the face's outline on that side of the line
    // across the face through it.
    const Vec2 foot = face.p[kNoseFoot];
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const float dx = static_cast<float>(x) + 0.5f - foot.x;
        const float dy = static_cast<float>(y) + 0.5f - foot.y;
        if (dx * face.up.x + dy * face.up.y > 0) face_mask[static_cast<size_t>(y) * width + x] = 0;
      }
    }
    Soften(face_mask, face.eyes, width, height, mask);
  }
  return mask;
}

void FaceSkinMask::OnFaceInfos(const algorithm::TFaceInfos* infos) {
  std::vector<FaceLandmarks> faces;
  if (infos != nullptr && !infos->frame.IsEmpty()) {
    const float w = static_cast<float>(infos->frame.width);
    const float h = static_cast<float>(infos->frame.height);
    const int count = std::min<int>(infos->GetFaceCount(), kMaxFaces);
    for (int f = 0; f < count; ++f) {
      const float* xy = infos->GetLandmarks(f);
      if (xy == nullptr) continue;
      FaceLandmarks face(algorithm::kLandmarkCount);
      for (int i = 0; i < algorithm::kLandmarkCount; ++i)
        face[i] = {xy[2 * i] / w, xy[2 * i + 1] / h};
      faces.push_back(std::move(face));
    }
  }
  std::lock_guard lock(mutex_);
  faces_ = std::move(faces);
}

bool FaceSkinMask::HasFaces() const {
  std::lock_guard lock(mutex_);
  return !faces_.empty();
}

namespace {

// The picture's pixels whose reading of `mask` (of `size`, stretched over the picture) may be
// above 0: a texel's value reaches a texel's width beyond it under linear filtering.
PixelBox MaskReach(const std::vector<uint8_t>& mask, SSize size, SSize picture) {
  int x0 = size.width, y0 = size.height, x1 = -1, y1 = -1;
  for (int y = 0; y < size.height; ++y) {
    const uint8_t* row = mask.data() + static_cast<size_t>(y) * size.width;
    for (int x = 0; x < size.width; ++x) {
      if (row[x] == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return {};
  const float sx = static_cast<float>(picture.width) / size.width;
  const float sy = static_cast<float>(picture.height) / size.height;
  const Vec2 corners[] = {{(x0 - 1) * sx, (y0 - 1) * sy}, {(x1 + 2) * sx, (y1 + 2) * sy}};
  return BoundingPixels(corners, 1.0f, picture);
}

}  // namespace

namespace {

// The mask's size for a picture of `picture` size.
SSize MaskSize(SSize picture) {
  constexpr int kScale = FaceSkinMask::kScale;
  return {(picture.width + kScale - 1) / kScale, (picture.height + kScale - 1) / kScale};
}

// A texture of the mask's format and `size` holding `skin_and_beard`, two bytes a pixel.
SharedRef<RHITexture2D> MakeMaskTexture(RenderComponent& step, GLDevice& device, SSize size,
                                        const uint8_t* skin_and_beard) {
  auto descriptor = RHITextureDescriptor::Create(step.GetEngine(), PixelFormat::kRg8, size);
  descriptor->usage = static_cast<uint16_t>(size.width);
  return device.CreateTexture2DFromData(*descriptor, skin_and_beard);
}

}  // namespace

bool FaceSkinMask::SendEmpty(RenderComponent& step, GLDevice* device, SSize picture) {
  if (device == nullptr || picture.IsEmpty()) return false;
  const SSize size = MaskSize(picture);
  if (!empty_ || !(empty_->GetSize() == size)) {
    const std::vector<uint8_t> nothing(2 * static_cast<size_t>(size.width) * size.height);
    empty_ = MakeMaskTexture(step, *device, size, nothing.data());
    // The texture of the faces' mask too, which the first face's picture then fills as later
    // ones do rather than making it.
    if (!texture_ || !(texture_->GetSize() == size)) {
      drawn_faces_.clear();
      texture_ = MakeMaskTexture(step, *device, size, nothing.data());
    }
  }
  if (!empty_) return false;
  step.SetUniformTexture("u_faceMask", empty_);
  return true;
}

bool FaceSkinMask::Send(RenderComponent& step, GLDevice* device, SSize picture, PixelBox* reach) {
  std::vector<FaceLandmarks> faces;
  {
    std::lock_guard lock(mutex_);
    faces = faces_;
  }
  if (reach != nullptr) *reach = {};
  if (faces.empty() || device == nullptr || picture.IsEmpty()) return false;
  const SSize size = MaskSize(picture);
  // The faces often hold still from one picture to the next, between the detector's results:
  // the mask they gave is sent again.
  if (texture_ && faces == drawn_faces_ && picture == drawn_picture_) {
    step.SetUniformTexture("u_faceMask", texture_);
    if (reach != nullptr) *reach = drawn_reach_;
    return true;
  }
  drawn_faces_.clear();
  const std::vector<uint8_t> mask = DrawFaceSkinMask(faces, size.width, size.height);
  const std::vector<uint8_t> beard = DrawBeardZone(faces, size.width, size.height);
  std::vector<uint8_t> both(2 * mask.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    both[2 * i] = mask[i];
    both[2 * i + 1] = beard[i];
  }
  if (!texture_ || !(texture_->GetSize() == size)) {
    texture_ = MakeMaskTexture(step, *device, size, both.data());
  } else if (!texture_->Upload(both.data(), size.width)) {
    texture_ = nullptr;
  }
  if (!texture_) return false;
  step.SetUniformTexture("u_faceMask", texture_);
  drawn_reach_ = MaskReach(mask, size, picture);
  drawn_picture_ = picture;
  drawn_faces_ = std::move(faces);
  if (reach != nullptr) *reach = drawn_reach_;
  return true;
}

void FaceSkinMask::Clear(RenderComponent& step) { step.SetUniformTexture("u_faceMask", nullptr); }

}  // namespace bellis
