/*
 * Adjusts face landmarks stored face after face in one list, and measures the eyes in the image
 * behind them. The mouth, stabilising and eyebrow functions work by geometry alone and return a
 * changed copy. The eye functions first divide the points by a scale to reach image pixels, then
 * read pixels along the line through the eye corners: BuildEyeRegionMask merges the limits
 * EstimateIrisThresholds finds for each eye, while RefineIris hands a given threshold to
 * FitIrisAlongAxis, which rewrites the iris points in place. Nothing is kept between calls, so the
 * caller supplies the previous points.
 */
#include "vision/makeup/makeup_landmarks.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "vision/makeup/face_mesh_fitter.h"

namespace bellis::algorithm {
namespace {

// Openness limits for CloseMouthContour: from the first upwards the lips stay as they are, below
// the second they meet, and in between they are drawn together in part.
constexpr float kMouthClosedRatio = 0.25f;
constexpr float kMouthFullyClosedRatio = 0.1f;
constexpr float kMouthAreaFactor = 0.3f;
constexpr int kStableFirst = 70;
constexpr int kStableLast = 86;
constexpr float kStableIou = 0.5f;
constexpr float kEyebrowStretch = 1.2f;
// The outline points of an iris are followed directly by its centre, so an iris starting at 240
// has its centre at 259.
constexpr int kIrisOutline = 19;
constexpr int kMinSamples = 5;
constexpr int kDarkRun = 3;
constexpr float kClosedEyeRatio = 6.0f;

// Truncates towards zero like a C conversion, kept inside a range where that is defined.
int Truncate(float v) {
  // The negated comparison is also true for NaN, which would otherwise slip past both limits and
  // reach a cast that is undefined for it.
  if (!(v > -1e8f)) return v != v ? 0 : -100000000;
  if (v > 1e8f) return 100000000;
  return static_cast<int>(v);
}

PixelPoint ToPixel(const Vec3& p) { return {Truncate(p.x), Truncate(p.y)}; }

float Distance(float ax, float ay, float bx, float by) { return std::hypot(ax - bx, ay - by); }

float Distance(const Vec3& a, const Vec3& b) { return Distance(a.x, a.y, b.x, b.y); }

float Distance(const Vec3& a, PixelPoint b) {
  return Distance(a.x, a.y, static_cast<float>(b.x), static_cast<float>(b.y));
}

struct Box {
  float x0, y0, x1, y1;
  float Area() const { return (x1 - x0) * (y1 - y0); }
};

// Bounds landmarks 0, 16 and 32 only, so other points of the face may lie outside the box.
Box FaceBox(const Vec3* face) {
  Box box{face[0].x, face[0].y, face[0].x, face[0].y};
  for (int k : {16, 32}) {
    box.x0 = std::min(box.x0, face[k].x);
    box.y0 = std::min(box.y0, face[k].y);
    box.x1 = std::max(box.x1, face[k].x);
    box.y1 = std::max(box.y1, face[k].y);
  }
  return box;
}

// The eye's axis through an iris centre: the direction from one corner to the other.
struct Axis {
  PixelPoint centre;
  float dx, dy, length;
};

// The first byte of the pixel at offset t along the axis.
uint8_t Sample(const uint8_t* image, int width, const Axis& axis, int t) {
  // Does no bounds check: callers must first rule out a zero axis length and use NearEdge with a
  // reach no smaller than the largest offset.
  const float ft = static_cast<float>(t);
  const int column =
      static_cast<int>(static_cast<float>(axis.centre.x) + ft * axis.dx / axis.length);
  const int row = static_cast<int>(static_cast<float>(axis.centre.y) + ft * axis.dy / axis.length);
  // Rows are taken as tightly packed with three bytes a pixel.
  return image[(static_cast<size_t>(row) * static_cast<size_t>(width) + column) * 3];
}

// Being false guarantees that every offset up to `reach` in any direction stays inside the image.
// With a width of 100 and a reach of 10, x must lie between 11 and 87.
bool NearEdge(PixelPoint centre, float reach, int width, int height) {
  const float x = static_cast<float>(centre.x);
  const float y = static_cast<float>(centre.y);
  return x - reach <= 0 || x + reach + 2 >= width || y - reach <= 0 || y + reach + 2 >= height;
}

// Leaves z as it is. Both parts of the scale must be nonzero.
std::vector<Vec3> Unscaled(const std::vector<Vec3>& points, Vec2 scale) {
  std::vector<Vec3> out(points);
  for (Vec3& p : out) {
    p.x /= scale.x;
    p.y /= scale.y;
  }
  return out;
}

}  // namespace

std::vector<Vec3> CloseMouthContour(std::vector<Vec3> points, bool flipped) {
  const size_t faces = points.size() / kMakeupFacePoints;
  for (size_t f = 0; f < faces; ++f) {
    Vec3* p = points.data() + f * kMakeupFacePoints;
    std::vector<Vec2> inner;
    // One lip edge is walked forwards and the other backwards, so that the points form a closed
    // outline that does not cross itself; the order matters to the shoelace area.
    for (int k = 193; k <= 209; ++k) inner.push_back({p[k].x, p[k].y});
    for (int k = 224; k >= 210; --k) inner.push_back({p[k].x, p[k].y});
    const float area = std::fabs(PolygonArea(inner));
    const float dx = p[193].x - p[209].x;
    const float dy = p[193].y - p[209].y;
    // Dividing by the squared corner distance makes the openness independent of the size of the
    // face. Coinciding corners give infinity or NaN, and the negated test below skips the face for
    // both.
    const float t = area / (kMouthAreaFactor * (dx * dx + dy * dy));
    if (!(t < kMouthClosedRatio)) continue;
    // This is twice the mean height of the corners. The sums below cover 17 and 15 points, so
    // dividing by 8.5 and 7.5 likewise gives twice their means, and the three values compare
    // directly.
    const float v = p[193].y + p[209].y;
    float upper = 0;
    float lower = 0;
    for (int k = 176; k <= 192; ++k) upper += p[k].y;
    for (int k = 225; k <= 239; ++k) lower += p[k].y;
    const bool between =
        flipped ? (v < upper / 8.5f && v > lower / 7.5f) : (v > upper / 8.5f && v < lower / 7.5f);
    if (!between) continue;
    // The weight falls linearly from 1 to 0 between the two limits, which avoids a jump as the
    // mouth opens. An openness of 0.175 gives 0.5, which halves the gap between the lips.
    const float w =
        t < kMouthFullyClosedRatio
            ? 1.0f
            : 1 - (t - kMouthFullyClosedRatio) / (kMouthClosedRatio - kMouthFullyClosedRatio);
    // Point 194 + k faces point 210 + k. The corners 193 and 209 are not moved, and both midpoints
    // are taken before either point changes.
    for (int k = 0; k < 15; ++k) {
      Vec3& top = p[194 + k];
      Vec3& bottom = p[210 + k];
      const float mx = (top.x + bottom.x) / 2;
      const float my = (top.y + bottom.y) / 2;
      top.x = (1 - w) * top.x + w * mx;
      top.y = (1 - w) * top.y + w * my;
      bottom.x = (1 - w) * bottom.x + w * mx;
      bottom.y = (1 - w) * bottom.y + w * my;
    }
  }
  return points;
}

std::vector<Vec3> StabilizeFacePoints(std::vector<Vec3> current,
                                      const std::vector<Vec3>& previous) {
  if (previous.empty()) return current;
  const size_t previous_faces = previous.size() / kMakeupFacePoints;
  const size_t faces = current.size() / kMakeupFacePoints;
  for (size_t f = 0; f < faces; ++f) {
    Vec3* p = current.data() + f * kMakeupFacePoints;
    const Box box = FaceBox(p);
    const float area = box.Area();
    // A tenth of the face box's width is the movement from which a point is taken over undamped.
    // It cannot be 0 for a matched face, since a match needs an overlap of positive width.
    const float threshold = 0.1f * (box.x1 - box.x0);
    const Vec3* match = nullptr;
    // The first previous face that overlaps enough wins, even if a later one overlaps more.
    for (size_t g = 0; g < previous_faces && match == nullptr; ++g) {
      const Vec3* q = previous.data() + g * kMakeupFacePoints;
      const Box other = FaceBox(q);
      const float w = std::min(box.x1, other.x1) - std::max(box.x0, other.x0);
      const float h = std::min(box.y1, other.y1) - std::max(box.y0, other.y0);
      if (!(w > 0 && h > 0)) continue;
      const float i = w * h;
      // Overlap divided by union. Two boxes of 100 by 100 shifted sideways by 20 share 8000 of
      // 12000, about 0.67, and match; shifted by 40 they give about 0.43 and do not.
      const float iou = i / (other.Area() + area - i + 0.0001f);
      if (iou >= kStableIou) match = q;
    }
    if (match == nullptr) continue;
    for (int k = kStableFirst; k <= kStableLast; ++k) {
      const float d = Distance(p[k], match[k]);
      // Small movements are damped more than large ones, which calms jitter without lagging behind
      // real motion. With a threshold of 20, a point that moved 5 gets weight 0.25 and ends 1.25
      // from its previous place.
      const float weight = d >= threshold ? 1.0f : d / threshold;
      p[k].x = (1 - weight) * match[k].x + weight * p[k].x;
      p[k].y = (1 - weight) * match[k].y + weight * p[k].y;
    }
  }
  return current;
}

std::vector<Vec3> WidenEyebrowContours(std::vector<Vec3> points) {
  if (points.size() < static_cast<size_t>(kFacePoints240)) return points;
  const auto widen = [&points](int first, int last, int a, int b) {
    // The centre is computed before the loop because landmarks a and b lie inside the range being
    // moved. With the centre at y 100, a point at 90 goes to 88.
    const float cx = (points[a].x + points[b].x) / 2;
    const float cy = (points[a].y + points[b].y) / 2;
    for (int k = first; k <= last; ++k) {
      points[k].x = cx + (points[k].x - cx) * 1.0f;
      points[k].y = cy + (points[k].y - cy) * kEyebrowStretch;
    }
  };
  widen(150, 162, 153, 159);
  widen(163, 175, 166, 172);
  return points;
}

void BuildEyeRegionMask(const std::vector<Vec3>& points, Vec2 scale, int height, int width,
                        const uint8_t* image, uint8_t* mask, int* lower, int* upper,
                        int face_count) {
  // A size that is not positive counts as 0 pixels, so the fallback below clears nothing instead
  // of running over a huge range.
  const size_t pixels = width > 0 && height > 0 ? static_cast<size_t>(width) * height : 0;
  if (face_count < 1 || points.size() != static_cast<size_t>(face_count) * kMakeupFacePoints ||
      pixels == 0 || image == nullptr) {
    *lower = kIrisLowerDefault;
    *upper = kIrisUpperDefault;
    if (mask != nullptr) std::fill(mask, mask + pixels, uint8_t{0});
    return;
  }
  const std::vector<Vec3> work = Unscaled(points, scale);
  // Drawn straight into the caller's mask when there is one.
  cv::Mat region =
      mask != nullptr ? cv::Mat(height, width, CV_8UC1, mask) : cv::Mat(height, width, CV_8UC1);
  // The mask may be the caller's own memory with old contents, and the polygons only ever add 255.
  region.setTo(cv::Scalar(0));
  *lower = 255;
  *upper = 0;
  // Each eye's outline runs along one lid and back along the other, as fillConvexPoly needs its
  // points in order around the shape.
  for (int f = 0; f < face_count; ++f) {
    const Vec3* p = work.data() + static_cast<size_t>(f) * kMakeupFacePoints;
    std::vector<cv::Point> first;
    std::vector<cv::Point> second;
    for (int k = 106; k <= 116; ++k) first.emplace_back(Truncate(p[k].x), Truncate(p[k].y));
    for (int k = 127; k >= 117; --k) first.emplace_back(Truncate(p[k].x), Truncate(p[k].y));
    for (int k = 138; k >= 128; --k) second.emplace_back(Truncate(p[k].x), Truncate(p[k].y));
    for (int k = 139; k <= 149; ++k) second.emplace_back(Truncate(p[k].x), Truncate(p[k].y));
    cv::fillConvexPoly(region, first, cv::Scalar(255), cv::LINE_8, 0);
    cv::fillConvexPoly(region, second, cv::Scalar(255), cv::LINE_8, 0);
  }
  for (int f = 0; f < face_count; ++f) {
    const Vec3* p = work.data() + static_cast<size_t>(f) * kMakeupFacePoints;
    int lo1, hi1, lo2, hi2;
    const PixelPoint c1 = ToPixel(p[259]);
    // The distance from the first outline point to the centre pixel serves as the iris radius. The
    // results are merged into the smallest lower and largest upper limit over all eyes.
    EstimateIrisThresholds(ToPixel(p[117]), ToPixel(p[116]), c1, height, width, image,
                           Distance(p[240], c1), &lo1, &hi1);
    const PixelPoint c2 = ToPixel(p[279]);
    EstimateIrisThresholds(ToPixel(p[138]), ToPixel(p[139]), c2, height, width, image,
                           Distance(p[260], c2), &lo2, &hi2);
    *lower = std::min({*lower, lo1, lo2});
    *upper = std::max({*upper, hi1, hi2});
  }
}

void EstimateIrisThresholds(PixelPoint corner_a, PixelPoint corner_b, PixelPoint centre, int height,
                            int width, const uint8_t* image, float radius, int* lower, int* upper) {
  *lower = kIrisLowerDefault;
  *upper = kIrisUpperDefault;
  const float dx = static_cast<float>(corner_b.x - corner_a.x);
  const float dy = static_cast<float>(corner_b.y - corner_a.y);
  const float length = std::sqrt(dx * dx + dy * dy);
  // The defaults are already stored, so each early return leaves usable limits.
  if (image == nullptr || !(radius > 0) || !std::isfinite(radius) || length == 0 ||
      NearEdge(centre, radius, width, height)) {
    return;
  }
  const Axis axis{centre, dx, dy, length};
  // Samples come from a band on both sides of the centre, leaving out the middle and the rim. A
  // radius of 30 gives offsets 13 to 24 in steps of 2, so six samples a side.
  const int outer = static_cast<int>(0.8f * radius);
  const int inner = static_cast<int>(0.45f * radius);
  const int step = (outer - inner + 1) / 8 + 1;
  std::vector<int> samples;
  for (int t = inner; t <= outer; t += step) samples.push_back(Sample(image, width, axis, t));
  for (int t = -inner; t >= -outer; t -= step) {
    samples.push_back(Sample(image, width, axis, t));
  }
  // A radius of 3 yields only four samples and keeps the defaults. The check also keeps count - 1
  // above 0 in the division below.
  if (samples.size() < static_cast<size_t>(kMinSamples)) return;
  int64_t sum = 0;
  for (int s : samples) sum += s;
  const int count = static_cast<int>(samples.size());
  const int mean = static_cast<int>(sum / count);
  float squares = 0;
  for (int s : samples) squares += static_cast<float>((s - mean) * (s - mean));
  // The clamped ranges, 20 to 60 and 80 to 110, keep the lower limit below the upper. A mean of 30
  // with a sigma of 8 gives 46, and 70 raised to 80.
  const float sigma = std::sqrt(squares / static_cast<float>(count - 1));
  *lower = std::clamp(static_cast<int>(2 * sigma + static_cast<float>(mean)), 20, 60);
  *upper = std::clamp(static_cast<int>(4 * std::max(static_cast<int>(sigma), 10) + mean), 80, 110);
}

void RefineIris(std::vector<Vec3>& points, Vec2 scale, int height, int width, const uint8_t* image,
                int threshold, int face_count) {
  if (face_count < 1 || points.size() != static_cast<size_t>(face_count) * kMakeupFacePoints ||
      image == nullptr) {
    return;
  }
  std::vector<Vec3> work = Unscaled(points, scale);
  for (int f = 0; f < face_count; ++f) {
    const int base = f * kMakeupFacePoints;
    // This pointer stays valid while FitIrisAlongAxis writes to the same vector, because that
    // function never changes its size.
    const Vec3* p = work.data() + base;
    const PixelPoint c1 = ToPixel(p[259]);
    FitIrisAlongAxis(work, ToPixel(p[117]), ToPixel(p[116]), c1, height, width,
                     Distance(p[240], c1), threshold, image, base + 240);
    const PixelPoint c2 = ToPixel(work[base + 279]);
    FitIrisAlongAxis(work, ToPixel(work[base + 138]), ToPixel(work[base + 139]), c2, height, width,
                     Distance(work[base + 260], c2), threshold, image, base + 260);
    Vec3* q = work.data() + base;
    // An eye counts as closed when its corners are more than six times as far apart as its lids:
    // with corners 60 apart, a lid gap of 8 is closed and one of 12 is open.
    const auto closed = [q](int a, int b, int c, int d) {
      const PixelPoint pa = ToPixel(q[a]);
      const PixelPoint pb = ToPixel(q[b]);
      const float corners = Distance(static_cast<float>(pa.x), static_cast<float>(pa.y),
                                     static_cast<float>(pb.x), static_cast<float>(pb.y));
      return corners > kClosedEyeRatio * Distance(q[c], q[d]);
    };
    const auto collapse = [q](int first) {
      for (int k = first; k < first + kIrisOutline; ++k) {
        q[k].x = q[first + kIrisOutline].x;
        q[k].y = q[first + kIrisOutline].y;
      }
    };
    // This must follow the fitting, which moves the centre the outline collapses onto and would
    // rewrite the outline.
    if (closed(117, 116, 111, 122)) collapse(240);
    if (closed(138, 139, 133, 144)) collapse(260);
  }
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].x = work[i].x * scale.x;
    points[i].y = work[i].y * scale.y;
  }
}

void FitIrisAlongAxis(std::vector<Vec3>& points, PixelPoint corner_a, PixelPoint corner_b,
                      PixelPoint centre, int height, int width, float radius, int threshold,
                      const uint8_t* image, int first) {
  // The centre at first + 19 is the highest index written, so it must exist.
  if (image == nullptr || first < 0 || static_cast<size_t>(first) + kIrisOutline >= points.size() ||
      !(radius > 0) || !std::isfinite(radius)) {
    return;
  }
  const float dx = static_cast<float>(corner_b.x - corner_a.x);
  const float dy = static_cast<float>(corner_b.y - corner_a.y);
  const float length = std::sqrt(dx * dx + dy * dy);
  const int reach = static_cast<int>(1.1f * radius);
  // Every sample lies within `reach` of the centre, which may exceed the radius.
  if (length == 0 || NearEdge(centre, std::max(radius, static_cast<float>(reach)), width, height)) {
    return;
  }
  const Axis axis{centre, dx, dy, length};
  const auto dark = [&](int t) { return threshold > Sample(image, width, axis, t); };
  // Scans inwards from beyond the rim and stops at the third dark sample, adjacent or not, so one
  // or two dark specks do not set the edge. The 2 steps back to the first of three adjacent ones:
  // dark from 18 inwards stops at 16 and gives 18. Without three, the edge stays at `reach`.
  int upper = reach;
  for (int t = reach, count = 0; t >= 1; --t) {
    if (dark(t) && ++count == kDarkRun) {
      upper = t + 2;
      break;
    }
  }
  int lower = -reach;
  for (int t = -reach, count = 0; t <= -1; ++t) {
    if (dark(t) && ++count == kDarkRun) {
      lower = t - 2;
      break;
    }
  }
  // Edges at 18 and -14 with a radius of 20 move the centre 2 along the axis and scale the outline
  // by 16 / 20 = 0.8.
  const int middle = (upper + lower) / 2;
  const int half = (upper - lower) / 2;
  const float k = static_cast<float>(half) / radius;
  const float nx = static_cast<float>(
      static_cast<int>(static_cast<float>(centre.x) + static_cast<float>(middle) * dx / length));
  const float ny = static_cast<float>(
      static_cast<int>(static_cast<float>(centre.y) + static_cast<float>(middle) * dy / length));
  points[first + kIrisOutline].x = nx;
  points[first + kIrisOutline].y = ny;
  // Scales about the old centre pixel and then shifts to the new centre, which the loop leaves out
  // because it is already in place.
  for (int i = first; i < first + kIrisOutline; ++i) {
    points[i].x = (points[i].x - static_cast<float>(centre.x)) * k + nx;
    points[i].y = (points[i].y - static_cast<float>(centre.y)) * k + ny;
  }
}

}  // namespace bellis::algorithm
